#pragma once

#include "app/status_channel.hpp"
#include "platform/desktop_bus.hpp"
#include "service/service.hpp"

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

// The driver's state as the window shows it, from news taken in order on the window's thread: the user's own
// actions, the end of the panel's own child (or of a watched outside driver), probe results stamped with when they
// were started, and the user service's unit as the service manager reports it. A probe started before a later
// start, end, stop or change of address is dropped: it tells of a driver that may no longer be there.
//
// It also decides what to tell the user: one critical notice per outage with its reason, none for what the user
// asked, "Driver de nouveau en cours" once the driver has answered for kBackAfter, and one lasting notice when the
// driver ends kLoopEnds times within kLoopWindow.
class DriverState {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kBackAfter{10};
    static constexpr std::chrono::minutes kLoopWindow{5};
    static constexpr int kLoopEnds = 3;

    enum class Phase {
        Stopped,    // nothing answers, and nothing was lost
        Starting,   // started (by the panel or the service), not answering yet
        Running,    // the driver answers
        Stopping,   // a stop is under way
        Restarting, // the service ended and systemd starts it again (attempt())
        Failed,     // it ended without being asked (reason())
        Looping,    // it ended kLoopEnds times within kLoopWindow (reason() is the last end's)
    };

    // The user's actions. A start or stop opens a new chapter: older probes are dropped.
    void own_start(Clock::time_point now);
    // The start did not give a running driver (refused, or it ended at once): nothing runs.
    void own_start_failed(Clock::time_point now);
    void own_stop(Clock::time_point now);
    // The stop's outcome: a driver that remains is still there.
    void stop_done(bool driver_remains, Clock::time_point now);
    void address_changed(std::string address, Clock::time_point now);

    // The panel's own child, or a watched driver the panel did not start, ended ("tué par le signal 9 (Killed)").
    void driver_ended(const std::string& reason, Clock::time_point now);
    // A probe result; false when it was dropped as older than the news already taken.
    bool probe(const ProbeResult& result, Clock::time_point now);
    // The unit's state from the service manager.
    void unit(const UnitState& unit, Clock::time_point now);
    // Time passing: the driver that has answered long enough is "back".
    void tick(Clock::time_point now);
    // At the panel's start: whether the previous panel had seen the driver running (and not stopped by the user)
    // when it closed. A driver then found down, or down while its service is enabled, is said once (a critical
    // notice and the message bar) as soon as the first probe, and the unit's first report where it is needed, tell.
    void previous_panel_saw_running(bool running) { previous_running_ = running; }
    // The driver should be running as far as the panel knows: it was seen up, and the user has not stopped it since.
    bool expects_running() const { return expects_running_; }

    Phase phase() const { return phase_; }
    const std::string& reason() const { return reason_; }
    std::uint32_t attempt() const { return attempt_; }
    int loop_ends() const { return static_cast<int>(ends_.size()); }
    // Another program of the user (not the driver) answers on the driver's port.
    std::optional<std::uint16_t> foreign_port() const { return foreign_port_; }
    // The unit holds the driver: start and stop go through the service.
    bool service_holds_driver() const { return unit_ && unit_holds_driver(*unit_); }
    const std::optional<UnitState>& unit_state() const { return unit_; }
    // The driver is this shop's and answers, or is on its way: a start would only find the port taken.
    bool driver_up() const;

    // What happened since the last call: notices for the desktop, and ends the user did not ask for (their
    // reason, for the message bar).
    std::vector<DesktopNotice> take_notices();
    std::vector<std::string> take_unasked_ends();
    // The next moment tick() can change something; nothing when no such moment is due.
    std::optional<Clock::time_point> next_deadline() const;

private:
    void new_chapter(Clock::time_point now) { chapter_ = now; }
    void went_up(Clock::time_point now);
    // An end nobody asked for: the notice (or the loop notice), the message.
    void outage(std::string reason, Clock::time_point now, bool will_restart = false, int unseen_ends = 0);
    // The check at the panel's start, once its news are in (see previous_panel_saw_running).
    void check_start(Clock::time_point now);

    Phase phase_ = Phase::Stopped;
    std::string reason_;
    std::uint32_t attempt_ = 0;
    std::string address_;
    Clock::time_point chapter_{};
    std::optional<Clock::time_point> up_since_;
    bool stop_asked_ = false;
    bool outage_notified_ = false; // a critical notice is up: "back" replaces it
    bool loop_notified_ = false;
    std::deque<Clock::time_point> ends_;
    std::optional<std::uint16_t> foreign_port_;
    std::optional<UnitState> unit_;
    std::vector<DesktopNotice> notices_;
    std::vector<std::string> unasked_ends_;
    bool previous_running_ = false;
    bool expects_running_ = false;
    bool first_probe_seen_ = false;
    bool first_probe_down_ = false;
    bool start_checked_ = false;
};

// "Driver" states in the window's words: the label and whether it is an alarm (red), a passing state (amber) or
// the driver running (green).
struct DriverStateLook {
    std::string label;
    enum Tone { Quiet, Passing, Good, Alarm } tone = Quiet;
};
DriverStateLook driver_state_look(const DriverState& state);
