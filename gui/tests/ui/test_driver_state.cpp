// The driver's state from sequences of news, as the window takes them: each row is one piece of news, with the
// notices it must give and the state shown after it. Time is the test's own clock: nothing waits.

#include "app/driver_state.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

using namespace std::chrono_literals;

namespace {

using Clock = DriverState::Clock;
using Phase = DriverState::Phase;

// kAddress names kPort, so probes built with the default port probe the address the state starts
// with; kNewPort stands for an address the driver moves to during a case.
constexpr std::uint16_t kPort = 38917;
constexpr std::uint16_t kNewPort = 40001;
const std::string kAddress = "http://127.0.0.1:38917";

// A probe that started `started_ago` before it is taken (a probe in flight while other news arrives).
struct Probe {
    bool up;
    // Subtracted from the step's clock to give the probe's started_at; a probe started before a
    // later end, stop or address change is expected to leave the phase as it was, e.g. Probe{true,
    // 200ms} after Ended stays Failed.
    Clock::duration started_ago = 0s;
    std::uint16_t port = kPort;
    // Left empty with listener_is_driver false, a probe's answer is taken as the driver's; a set
    // listener with listener_is_driver false is expected to count as another program, as the
    // foreign probe's case shows.
    PortListener listener = {};
    bool listener_is_driver = false;
};
struct Ended {
    // Passed to driver_ended unchanged; the notice's body and the message bar's text are expected
    // to carry it.
    const char* reason;
};
// The panel's own start and stop requests; they carry nothing, the step's clock gives their time.
struct OwnStart {};
struct OwnStop {};
struct StopDone {
    // Passed to stop_done: true means the driver is still up after the stop, so the phase goes
    // back to Running and a later down probe is an outage with its kDown notice.
    bool remains = false;
};
struct NewAddress {
    // Only the port varies: run_step builds the address as the loopback URL with this port.
    std::uint16_t port;
};
struct Unit {
    // Positional order matters for the brace forms in the cases: Unit{"activating",
    // "auto-restart", 0, 2, 9} is restarts 0, code 2, status 9.
    const char* active;
    const char* sub = "";
    std::uint32_t restarts = 0;
    int code = 0;
    int status = 0;
    const char* file_state = ""; // UnitFileState: "enabled" when it starts with the session
};
// Time passes (the window's frames tick the state meanwhile).
struct Wait {
    // Split by run_step into ticks of at most 3 s, so a long wait still sees the frames' ticks on
    // the way.
    Clock::duration time;
};
using News = std::variant<Probe, Ended, OwnStart, OwnStop, StopDone, NewAddress, Unit, Wait>;

// One row of a case: the news, the summaries of the notices taken right after it, in order, and
// the phase expected then.
struct Step {
    News news;
    std::vector<std::string> notices; // summaries, in order
    Phase phase;
};

struct Case {
    const char* name;
    std::vector<Step> steps;
    // Given to the state before the first step; only the start-up cases set it.
    bool previous_panel_saw_running = false;
};

// Compared as whole strings against each notice's summary, so any change to the state's wording
// must follow here.
const char* const kDown = "Driver Vexora arrêté";
const char* const kBack = "Driver de nouveau en cours";

// Applies one piece of news at now, then moves the clock on 10 ms and ticks once, drains the
// state's notices, returns their summaries and moves the full notices into all for the tests that
// read bodies.
std::vector<std::string> run_step(DriverState& state, const News& news, Clock::time_point& now,
                                  std::vector<DesktopNotice>& all) {
    // The generic lambda with if constexpr picks one state call per alternative of News; an
    // alternative with no branch does nothing.
    std::visit(
        [&](const auto& n) {
            using T = std::decay_t<decltype(n)>;
            if constexpr (std::is_same_v<T, Probe>) {
                ProbeResult result{.status = {.running = n.up},
                                   .started_at = now - n.started_ago,
                                   .address = {"127.0.0.1", n.port},
                                   .listener = n.listener,
                                   .listener_is_driver = n.listener_is_driver};
                state.probe(result, now);
            } else if constexpr (std::is_same_v<T, Ended>) {
                state.driver_ended(n.reason, now);
            } else if constexpr (std::is_same_v<T, OwnStart>) {
                state.own_start(now);
            } else if constexpr (std::is_same_v<T, OwnStop>) {
                state.own_stop(now);
            } else if constexpr (std::is_same_v<T, StopDone>) {
                state.stop_done(n.remains, now);
            } else if constexpr (std::is_same_v<T, NewAddress>) {
                state.address_changed("http://127.0.0.1:" + std::to_string(n.port), now);
            } else if constexpr (std::is_same_v<T, Unit>) {
                // Every Unit is reported as installed and loaded; result is "signal" when code is
                // nonzero and "success" otherwise.
                UnitState unit{.installed = true,
                               .load_state = "loaded",
                               .active_state = n.active,
                               .sub_state = n.sub,
                               .result = n.code ? "signal" : "success",
                               .n_restarts = n.restarts,
                               .exec_main_code = n.code,
                               .exec_main_status = n.status};
                unit.unit_file_state = n.file_state;
                state.unit(unit, now);
            } else if constexpr (std::is_same_v<T, Wait>) {
                // Frames at least every 3 seconds, as the window draws them.
                for (auto left = n.time; left > 0s; left -= std::min<Clock::duration>(left, 3s)) {
                    // A Wait{30s} is ten ticks of 3 s; a Wait{7s} is ticks of 3 s, 3 s and 1 s.
                    now += std::min<Clock::duration>(left, 3s);
                    state.tick(now);
                }
            }
        },
        news);
    // Every step ends with this tick, so time always moves forward: after Probe{true} at t, two
    // Wait{6s} steps end near t + 12.03 s, the first step where the cases expect kBack.
    now += 10ms;
    state.tick(now);
    std::vector<std::string> summaries;
    // take_notices drains, so notices given by the Wait ticks and by the closing tick of the same
    // step land in this step's list.
    for (DesktopNotice& notice : state.take_notices()) {
        summaries.push_back(notice.summary);
        all.push_back(std::move(notice));
    }
    return summaries;
}

// Each case runs on a fresh DriverState with its own clock origin, so no case sees another's
// history.
void run(const Case& c, std::vector<DesktopNotice>* notices_out = nullptr) {
    SCOPED_TRACE(c.name);
    DriverState state;
    Clock::time_point now = Clock::now();
    // Set an hour back so the address change predates every probe the case makes, and no probe is
    // dropped as one of an older address.
    state.address_changed(kAddress, now - 1h);
    // Set before any news, as the state learns it at start-up, before its first probe.
    state.previous_panel_saw_running(c.previous_panel_saw_running);
    std::vector<DesktopNotice> all;
    int index = 0;
    for (const Step& step : c.steps) {
        // SCOPED_TRACE pairs with EXPECT rather than ASSERT, so a wrong step names itself and the
        // later steps still run.
        SCOPED_TRACE("step " + std::to_string(index++));
        EXPECT_EQ(run_step(state, step.news, now, all), step.notices);
        EXPECT_EQ(state.phase(), step.phase);
    }
    // Copied out only when asked; the copy holds every notice of the case in order.
    if (notices_out)
        *notices_out = all;
}

} // namespace

TEST(DriverState, OneNoticePerOutageWithItsReasonAndNoneForWhatTheUserAsked) {
    // Each case checks one outage gives one kDown at most, and that what the user asked gives
    // none; a case where the driver comes back briefly and falls again stays at the one notice.
    const Case cases[] = {
        {"the panel's own child killed while a probe that found it running is in flight",
         {{Probe{true}, {}, Phase::Running},
          {Wait{30s}, {}, Phase::Running},
          {Ended{"tué par le signal 9 (Killed)"}, {kDown}, Phase::Failed},
          {Probe{true, 200ms}, {}, Phase::Failed}, // started before the end: dropped
          {Probe{false}, {}, Phase::Failed},
          {Wait{60s}, {}, Phase::Failed}}},
        {"the driver stops answering, then answers again for long enough",
         {{Probe{true}, {}, Phase::Running},
          {Probe{false}, {kDown}, Phase::Failed},
          {Probe{false}, {}, Phase::Failed},
          {Probe{true}, {}, Phase::Running},
          {Wait{6s}, {}, Phase::Running},
          {Wait{6s}, {kBack}, Phase::Running},
          {Wait{60s}, {}, Phase::Running}}},
        {"back for a moment, then down again: still the one notice",
         {{Probe{true}, {}, Phase::Running},
          {Probe{false}, {kDown}, Phase::Failed},
          {Probe{true}, {}, Phase::Running},
          {Probe{false}, {}, Phase::Failed}}},
        {"the user's stop",
         {{Probe{true}, {}, Phase::Running},
          {OwnStop{}, {}, Phase::Stopping},
          {Probe{true, 1s}, {}, Phase::Stopping},
          {StopDone{}, {}, Phase::Stopped},
          {Probe{false}, {}, Phase::Stopped},
          {Wait{30s}, {}, Phase::Stopped}}},
        {"a stop that leaves the driver running",
         {{Probe{true}, {}, Phase::Running},
          {OwnStop{}, {}, Phase::Stopping},
          {StopDone{true}, {}, Phase::Running},
          {Probe{false}, {kDown}, Phase::Failed}}},
        {"a save restarting the driver on a new port on a loaded machine",
         {{Probe{true}, {}, Phase::Running},
          {OwnStop{}, {}, Phase::Stopping},
          {StopDone{}, {}, Phase::Stopped},
          {OwnStart{}, {}, Phase::Starting},
          {NewAddress{kNewPort}, {}, Phase::Starting},
          {Probe{true, 5s}, {}, Phase::Starting},            // the old address, long in flight
          {Probe{false, 0s}, {}, Phase::Starting},           // the old address, after the change
          {Probe{false, 0s, kNewPort}, {}, Phase::Starting}, // the new driver not listening yet
          {Probe{true, 0s, kNewPort}, {}, Phase::Running},
          {Wait{30s}, {}, Phase::Running}}},
        {"a driver the panel did not start ends between two probes",
         {{Probe{true, 0s, kPort, {PortListener::OwnProcess, 4242}, true}, {}, Phase::Running},
          {Ended{"le processus 4242 s'est terminé"}, {kDown}, Phase::Failed},
          {Probe{false}, {}, Phase::Failed}}},
    };
    // Each case runs with the default previous_panel_saw_running of false.
    for (const Case& c : cases)
        run(c);
}

TEST(DriverState, TheOutageNoticeSaysWhyAndTheMessageBarHearsOfEveryUnaskedEnd) {
    DriverState state;
    auto now = Clock::now();
    // The address is set before the probe, as run does, so the probe is not one of an older
    // address.
    state.address_changed(kAddress, now - 1h);
    state.probe({.status = {.running = true}, .started_at = now, .address = {"127.0.0.1", kPort}}, now);
    // An end one second after a probe that saw the driver up, with no stop asked, is an outage.
    state.driver_ended("terminé avec le code 3", now + 1s);
    const auto notices = state.take_notices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_TRUE(notices[0].critical);
    EXPECT_TRUE(notices[0].body.starts_with("Le driver s'est arrêté : terminé avec le code 3.")) << notices[0].body;
    // The message bar's text is the first sentence of the notice body, and take_unasked_ends
    // drains it like take_notices.
    EXPECT_EQ(state.take_unasked_ends(), std::vector<std::string>{"Le driver s'est arrêté : terminé avec le code 3."});
    EXPECT_EQ(driver_state_look(state).tone, DriverStateLook::Alarm);

    // The user's stop: no word at all.
    DriverState stopped;
    // This state gets no address_changed before its probe; the test still expects the probe to
    // count.
    stopped.probe({.status = {.running = true}, .started_at = now, .address = {"127.0.0.1", kPort}}, now);
    // The stop comes before the end, so the later kill is the user's own and gives neither a
    // notice nor a message bar text.
    stopped.own_stop(now + 1s);
    stopped.driver_ended("tué par le signal 9 (Killed)", now + 2s);
    EXPECT_TRUE(stopped.take_notices().empty());
    EXPECT_TRUE(stopped.take_unasked_ends().empty());
    EXPECT_EQ(driver_state_look(stopped).label, "○ Arrêté");
}

TEST(DriverState, TheServiceIsFollowedFromItsUnit) {
    std::vector<DesktopNotice> notices;
    // Code 2 is nonzero, so the unit's result is "signal"; with status 9 the expected body names
    // signal 9 and the restart delay given by systemd.
    run({"the service's driver killed, restarted by systemd, then up for long enough",
         {{Unit{"active", "running"}, {}, Phase::Starting},
          {Probe{true}, {}, Phase::Running},
          {Wait{30s}, {}, Phase::Running},
          {Unit{"activating", "auto-restart", 0, 2, 9}, {kDown}, Phase::Restarting},
          {Probe{false}, {}, Phase::Restarting},
          {Unit{"activating", "start", 1}, {}, Phase::Restarting},
          {Unit{"active", "running", 1}, {}, Phase::Starting},
          {Probe{true}, {}, Phase::Running},
          {Wait{6s}, {}, Phase::Running},
          {Wait{6s}, {kBack}, Phase::Running}}},
        &notices);
    ASSERT_FALSE(notices.empty());
    EXPECT_NE(notices[0].body.find("tué par le signal 9 (Killed)"), std::string::npos) << notices[0].body;
    EXPECT_NE(notices[0].body.find("systemd le relance dans 5 s"), std::string::npos) << notices[0].body;

    // Under the service StopDone does not end the stop: the phase stays Stopping, through a down
    // probe and 20 s of ticks, until the unit reports inactive; a stop not asked by the panel
    // gives kDown.
    const Case cases[] = {
        {"the user's stop through the service, slow to end",
         {{Unit{"active", "running"}, {}, Phase::Starting},
          {Probe{true}, {}, Phase::Running},
          {OwnStop{}, {}, Phase::Stopping},
          {StopDone{}, {}, Phase::Stopping}, // systemctl --no-block returned: the unit tells when it is over
          {Unit{"deactivating", "stop-sigterm"}, {}, Phase::Stopping},
          {Probe{false}, {}, Phase::Stopping},
          {Wait{20s}, {}, Phase::Stopping},
          {Unit{"inactive", "dead"}, {}, Phase::Stopped}}},
        {"stopped from a terminal",
         {{Unit{"active", "running"}, {}, Phase::Starting},
          {Probe{true}, {}, Phase::Running},
          {Unit{"deactivating", "stop-sigterm"}, {}, Phase::Stopping},
          {Unit{"inactive", "dead"}, {kDown}, Phase::Failed}}},
        {"started from a terminal",
         {{Unit{"inactive", "dead"}, {}, Phase::Stopped},
          {Unit{"active", "running"}, {}, Phase::Starting},
          {Probe{true}, {}, Phase::Running}}},
    };
    for (const Case& c : cases)
        run(c);
}

TEST(DriverState, ARestartWindowBelongsToTheService) {
    DriverState state;
    const auto now = Clock::now();
    // One state takes the six reports in turn, so each check also shows the answer follows the
    // latest report and not an earlier one.
    for (const auto& [active, sub, holds] : {std::tuple{"active", "running", true},
                                             {"activating", "auto-restart", true},
                                             {"activating", "start", true},
                                             {"deactivating", "stop-sigterm", true},
                                             {"inactive", "dead", false},
                                             {"failed", "failed", false}}) {
        // Only installed, active_state and sub_state are given; the other fields keep their
        // defaults.
        state.unit({.installed = true, .active_state = active, .sub_state = sub}, now);
        EXPECT_EQ(state.service_holds_driver(), holds) << active << "/" << sub;
    }
}

TEST(DriverState, ALoopGivesOneLastingNoticeUntilTheDriverStaysUp) {
    // Compared as a whole summary: three ends within one minute.
    const char* const kLoop = "Le driver redémarre en boucle (3 arrêts en 1 min)";
    // Outside the panel: up 2 s, down 1 s; the pidfd on the listening process sees each end.
    const Probe up_outside{true, 0s, kPort, {PortListener::OwnProcess, 4242}, true};
    std::vector<DesktopNotice> notices;
    // Ends come near 2 s, 5 s and 8 s: the first gives kDown, the second nothing, the third kLoop;
    // further ends stay Looping, and 12 s up give kBack.
    run({"a driver of another origin, 2 s up and 1 s down",
         {{up_outside, {}, Phase::Running},
          {Wait{2s}, {}, Phase::Running},
          {Ended{"le processus 4242 s'est terminé"}, {kDown}, Phase::Failed},
          {Wait{1s}, {}, Phase::Failed},
          {up_outside, {}, Phase::Running},
          {Wait{2s}, {}, Phase::Running},
          {Ended{"le processus 4242 s'est terminé"}, {}, Phase::Failed},
          {Wait{1s}, {}, Phase::Failed},
          {up_outside, {}, Phase::Running},
          {Wait{2s}, {}, Phase::Running},
          {Ended{"le processus 4242 s'est terminé"}, {kLoop}, Phase::Looping},
          {up_outside, {}, Phase::Looping},
          {Ended{"le processus 4242 s'est terminé"}, {}, Phase::Looping},
          {up_outside, {}, Phase::Looping},
          {Wait{12s}, {kBack}, Phase::Running}}},
        &notices);
    // kDown, kLoop and kBack, in that order, so notices[1] is the loop notice.
    ASSERT_EQ(notices.size(), 3u);
    EXPECT_TRUE(notices[1].critical);
    EXPECT_TRUE(notices[1].body.starts_with("Dernier arrêt : Le driver s'est arrêté : le processus 4242"))
        << notices[1].body;

    // Under the service the loop is counted from the unit's restart count, even when no probe saw
    // the ends; ends about three minutes apart each give kDown and kBack instead.
    const Case cases[] = {
        {"under the service, a driver living 2 s",
         {{Unit{"active", "running"}, {}, Phase::Starting},
          {Probe{true}, {}, Phase::Running},
          {Unit{"activating", "auto-restart", 0, 1, 1}, {kDown}, Phase::Restarting},
          {Unit{"active", "running", 1}, {}, Phase::Starting},
          {Probe{true}, {}, Phase::Running},
          {Unit{"activating", "auto-restart", 1, 1, 1}, {}, Phase::Restarting},
          {Unit{"active", "running", 2}, {}, Phase::Starting},
          {Unit{"activating", "auto-restart", 2, 1, 1}, {kLoop}, Phase::Looping},
          {Unit{"active", "running", 3}, {}, Phase::Looping},
          {Unit{"activating", "auto-restart", 3, 1, 1}, {}, Phase::Looping}}},
        {"under the service, ends that no probe and no reading saw",
         {{Unit{"active", "running"}, {}, Phase::Starting},
          {Probe{true}, {}, Phase::Running},
          {Unit{"active", "running", 3}, {kLoop}, Phase::Looping}}},
        {"three ends spread over more than five minutes are no loop",
         {{Probe{true}, {}, Phase::Running},
          {Probe{false}, {kDown}, Phase::Failed},
          {Probe{true}, {}, Phase::Running},
          {Wait{3min}, {kBack}, Phase::Running},
          {Probe{false}, {kDown}, Phase::Failed},
          {Probe{true}, {}, Phase::Running},
          {Wait{3min}, {kBack}, Phase::Running},
          {Probe{false}, {kDown}, Phase::Failed}}},
    };
    for (const Case& c : cases)
        run(c);
}

TEST(DriverState, AnotherProgramOnThePortIsNotTheDriver) {
    // Another program holds the port and is not the driver, so its answer gives Stopped and its
    // end gives no notice.
    const Probe foreign{true, 0s, kPort, {PortListener::OwnProcess, 777}, false};
    run({"a program of the user's that is not the driver answers, then ends",
         {{foreign, {}, Phase::Stopped}, {Probe{false}, {}, Phase::Stopped}}});

    DriverState state;
    const auto now = Clock::now();
    // Called with no address set, as the test at 430 does, only to read the look it gives.
    state.probe({.status = {.running = true},
                 .started_at = now,
                 .address = {"127.0.0.1", kPort},
                 .listener = {PortListener::OwnProcess, 777}},
                now);
    const DriverStateLook look = driver_state_look(state);
    EXPECT_EQ(look.label, "Un autre programme répond sur le port 38917");
    // Passing, not Alarm, and driver_up false: a foreign answer is shown but not taken as the
    // driver running.
    EXPECT_EQ(look.tone, DriverStateLook::Passing);
    EXPECT_FALSE(state.driver_up());
}

// At the panel's start, a driver found down is said once when it should be running: the previous panel had seen it
// running (and the user had not stopped it), or its service is enabled. The unit's first report is waited for when
// only the service can tell.
TEST(DriverState, ADriverDownAtStartIsSaidOnceWhenItShouldRun) {
    // The third field is previous_panel_saw_running; an enabled unit gives kDown only once its
    // report arrives, and a start by the user before that report gives none.
    const Case cases[] = {
        {"the previous panel saw it running",
         {{Probe{false}, {kDown}, Phase::Failed}, {Probe{false}, {}, Phase::Failed}, {Wait{30s}, {}, Phase::Failed}},
         true},
        {"its service is enabled but not running: said once the unit tells",
         {{Probe{false}, {}, Phase::Stopped},
          {Unit{"inactive", "dead", 0, 0, 0, "enabled"}, {kDown}, Phase::Failed},
          {Unit{"failed", "failed", 0, 0, 0, "enabled"}, {}, Phase::Failed}}},
        {"its enabled service is starting it",
         {{Unit{"activating", "start", 0, 0, 0, "enabled"}, {}, Phase::Starting},
          {Probe{false}, {}, Phase::Starting},
          {Unit{"active", "running", 0, 0, 0, "enabled"}, {}, Phase::Starting}}},
        {"no reason to run: a disabled service, and the previous panel saw it stopped",
         {{Probe{false}, {}, Phase::Stopped}, {Unit{"inactive", "dead", 0, 0, 0, "disabled"}, {}, Phase::Stopped}}},
        {"up at start",
         {{Probe{true}, {}, Phase::Running}, {Unit{"inactive", "dead", 0, 0, 0, "enabled"}, {}, Phase::Running}},
         true},
        {"started by the user before the unit's first report",
         {{Probe{false}, {}, Phase::Stopped},
          {OwnStart{}, {}, Phase::Starting},
          {Unit{"inactive", "dead", 0, 0, 0, "enabled"}, {}, Phase::Starting}}},
    };
    for (const Case& c : cases)
        run(c);

    std::vector<DesktopNotice> notices;
    // The start-up notice's body gives its reason: the driver was running at the last close.
    run({"why", {{Probe{false}, {kDown}, Phase::Failed}}, true}, &notices);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_TRUE(notices[0].critical);
    EXPECT_TRUE(notices[0].body.starts_with("Le driver ne tourne pas, alors qu'il tournait à la dernière fermeture"))
        << notices[0].body;
}

// What the next panel is told: the driver should run once it was seen up, an outage does not change that, the
// user's stop does.
TEST(DriverState, WhetherTheDriverShouldRunFollowsWhatThePanelSaw) {
    DriverState state;
    auto now = Clock::now();
    state.address_changed(kAddress, now - 1h);
    // Each probe moves the clock on 3 s and starts at the time it is taken, so none is older than
    // an end or an address change.
    const auto probe = [&](bool up) {
        now += 3s;
        state.probe({.status = {.running = up}, .started_at = now, .address = {"127.0.0.1", kPort}}, now);
    };
    EXPECT_FALSE(state.expects_running());
    probe(false);
    EXPECT_FALSE(state.expects_running()) << "never seen up";
    probe(true);
    EXPECT_TRUE(state.expects_running());
    probe(false);
    EXPECT_EQ(state.phase(), Phase::Failed);
    EXPECT_TRUE(state.expects_running()) << "an outage: it should still be running";
    probe(true);
    // The user's stop, finished with the driver gone, is the one event here that clears
    // expects_running; the outage before it did not.
    state.own_stop(now + 1s);
    state.stop_done(false, now + 2s);
    EXPECT_FALSE(state.expects_running()) << "stopped by the user";
}
