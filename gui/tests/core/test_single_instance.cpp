// One panel per session and per user: the lock in the runtime folder (or the abstract socket), the door that carries
// "come to the front", and the well-known name on a real private session bus (dbus-daemon); other holders are real
// other processes (util-linux flock, an account of its own through setpriv).

#include "platform/desktop_bus.hpp"
#include "platform/process.hpp"
#include "platform/system_text.hpp"
#include "private_bus.hpp"
#include "standin_process.hpp"
#include "test_env.hpp"

#include <cerrno>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <systemd/sd-bus.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// A unique abstract socket name per claim in these tests: panels of other test runs on the machine use their own.
std::string test_abstract_name() {
    static int serial = 0;
    return "vexora-panel-test-" + std::to_string(::getpid()) + "-" + std::to_string(++serial);
}

// A running first panel: its claim held, its bus worker (or only its queue, without a bus) and its door keeper,
// which hand on knocks as the window's link does.
class RunningPanel {
public:
    explicit RunningPanel(InstanceClaim claim) : claim_(std::move(claim)) {
        bus_.emplace(std::move(claim_.bus), [] {});
        keeper_ = std::make_unique<DoorKeeper>(claim_.door.listen_fd.get(), [this](std::string token) {
            bus_->post({DesktopRequest::Activate, std::move(token)});
        });
    }
    ~RunningPanel() {
        keeper_.reset();
        bus_.reset();
    }
    const InstanceClaim& claim() const { return claim_; }
    // The Activate requests that arrived, their tokens in order, once at least one has.
    std::vector<std::string> activations() {
        std::vector<std::string> tokens;
        (void)wait_until([&] {
            for (auto& request : bus_->take_requests())
                if (request.kind == DesktopRequest::Activate)
                    tokens.push_back(request.token);
            return !tokens.empty();
        });
        return tokens;
    }

private:
    InstanceClaim claim_;
    std::optional<DesktopBus> bus_;
    std::unique_ptr<DoorKeeper> keeper_;
};

const std::string kCameToFront =
    "Vexora Panel est déjà ouvert dans cette session : sa fenêtre est mise au premier plan.";

} // namespace

// A second launch finds the first whether either side has the session bus: the lock decides, the bus name or else
// the door carries "come to the front" with the second launch's token; twice in a row, and the first's end frees it.
TEST(SingleInstance, SecondLaunchBringsTheFirstForwardWithOrWithoutABus) {
    PrivateBus bus;
    for (const bool first_on_bus : {true, false})
        for (const bool second_on_bus : {true, false}) {
            SCOPED_TRACE(std::string("first ") + (first_on_bus ? "with" : "without") + " a bus, second " +
                         (second_on_bus ? "with" : "without"));
            TempDir runtime;
            const std::string abstract = test_abstract_name();
            std::optional<RunningPanel> first;
            {
                std::optional<ScopedEnv> no_bus;
                if (!first_on_bus)
                    no_bus.emplace("DBUS_SESSION_BUS_ADDRESS", "disabled:");
                InstanceClaim claim = claim_instance(kPanelBusName, runtime.path(), 2000, "", abstract);
                ASSERT_EQ(claim.outcome, InstanceClaim::First) << instance_claim_text(claim);
                EXPECT_EQ(claim.named, first_on_bus);
                EXPECT_EQ(instance_claim_text(claim), "");
                ASSERT_EQ(claim.door.state, DoorClaim::Mine);
                EXPECT_EQ(claim.door.door, (runtime.path() / "vexora-panel.door").string());
                first.emplace(std::move(claim));
            }
            for (int launch = 1; launch <= 2; ++launch) {
                SCOPED_TRACE(launch);
                std::optional<ScopedEnv> no_bus;
                if (!second_on_bus)
                    no_bus.emplace("DBUS_SESSION_BUS_ADDRESS", "disabled:");
                const std::string token = "launch-" + std::to_string(launch) + "_TIME" + std::to_string(1000 + launch);
                const InstanceClaim second = claim_instance(kPanelBusName, runtime.path(), 2000, token, abstract);
                EXPECT_EQ(second.outcome, InstanceClaim::Another);
                EXPECT_EQ(instance_claim_text(second), kCameToFront);
                EXPECT_FALSE(second.bus);
                EXPECT_EQ(first->activations(), std::vector<std::string>{token});
            }
            first.reset();
            InstanceClaim next = claim_instance(kPanelBusName, runtime.path(), 2000, "", abstract);
            EXPECT_EQ(next.outcome, InstanceClaim::First) << "the first panel is gone: so are its lock and name";
        }
}

TEST(SingleInstance, AFirstPanelThatDoesNotAnswerStillKeepsTheSecondOut) {
    PrivateBus bus;
    TempDir runtime;
    const std::string abstract = test_abstract_name();
    // Holds the lock, the door and the name but never answers (a frozen panel).
    InstanceClaim frozen = claim_instance(kPanelBusName, runtime.path(), 2000, "", abstract);
    ASSERT_EQ(frozen.outcome, InstanceClaim::First);
    const InstanceClaim second = claim_instance(kPanelBusName, runtime.path(), 300, "", abstract);
    EXPECT_EQ(second.outcome, InstanceClaim::Another);
    EXPECT_TRUE(instance_claim_text(second).starts_with(
        "Vexora Panel est déjà ouvert dans cette session, mais il ne répond pas ("))
        << instance_claim_text(second);
}

// Where the lock cannot live in the runtime folder, the abstract socket is the lock and the door: still one panel,
// and the second launch still brings the first forward. Nothing is printed; the door's note says why.
TEST(SingleInstance, OnePanelWhateverTheRuntimeFolder) {
    ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", "disabled:");
    // Both launches in one process: the child of a read-only case runs this whole check.
    const auto both_launches = [](const fs::path& runtime, const std::string& abstract) -> std::string {
        InstanceClaim first = claim_instance(kPanelBusName, runtime, 2000, "", abstract);
        if (first.outcome != InstanceClaim::First)
            return "first: " + instance_claim_text(first);
        if (first.door.door != "@" + abstract)
            return "first's door: " + first.door.door;
        if (!instance_claim_text(first).empty()) // one panel is still sure: nothing to say
            return "first's detail: " + instance_claim_text(first);
        const std::string detail = door_claim_note(first.door);
        RunningPanel panel(std::move(first));
        const InstanceClaim second = claim_instance(kPanelBusName, runtime, 2000, "token-2", abstract);
        if (second.outcome != InstanceClaim::Another || instance_claim_text(second) != kCameToFront)
            return "second: " + instance_claim_text(second);
        if (panel.activations() != std::vector<std::string>{"token-2"})
            return "no activation reached the first panel";
        return detail;
    };
    const struct {
        const char* what;
        std::function<fs::path(const fs::path&)> prepare; // the runtime folder to use, made in the scratch folder
        const char* said;
    } cases[] = {
        {"XDG_RUNTIME_DIR unset", [](const fs::path&) { return fs::path(); }, "XDG_RUNTIME_DIR n'est pas défini"},
        {"a folder others can write to",
         [](const fs::path& scratch) {
             fs::permissions(scratch, fs::perms(01777));
             return scratch;
         },
         "est modifiable par d'autres comptes"},
        {"the lock file is a symbolic link",
         [](const fs::path& scratch) {
             fs::create_symlink(scratch / "elsewhere", scratch / "vexora-panel.lock");
             return scratch;
         },
         "vexora-panel.lock est un lien symbolique"},
        {"the lock file is a folder",
         [](const fs::path& scratch) {
             fs::create_directory(scratch / "vexora-panel.lock");
             return scratch;
         },
         "vexora-panel.lock est un dossier"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir scratch;
        const fs::path runtime = c.prepare(scratch.path());
        const std::string detail = both_launches(runtime, test_abstract_name());
        EXPECT_NE(detail.find(c.said), std::string::npos) << detail;
        EXPECT_NE(detail.find("le verrou est la socket abstraite"), std::string::npos) << detail;
        EXPECT_FALSE(fs::exists(scratch.path() / "elsewhere")) << "a link is never followed";
    }
    {
        SCOPED_TRACE("a read-only runtime folder");
        TempDir runtime;
        std::string error;
        const std::string detail = run_in_read_only(
            runtime.path(), [&] { return both_launches(runtime.path(), test_abstract_name()); }, error);
        EXPECT_NE(detail.find(runtime.path().string() + " : " + error), std::string::npos) << detail;
    }
}

// Another account's lock or socket is no reason to leave: in a shared 1777 folder its flock on a 0666 lock file,
// and its process on the abstract socket of this user's name. The panel runs and says what it could not use.
TEST(SingleInstance, AnotherAccountsHoldDoesNotShutTheUserOut) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "another account's process needs root to start (setpriv)";
    if (!account_runs_programs(65534))
        GTEST_SKIP() << "the other account cannot reach /bin/sh (a root folder closed to other accounts)";
    ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", "disabled:");
    TempDir shared;
    fs::permissions(shared.path(), fs::perms(01777));
    const fs::path lock = shared.path() / "vexora-panel.lock";
    write_file(lock, "");
    fs::permissions(lock, fs::perms(0666));
    const std::string abstract = test_abstract_name();
    const std::vector<std::string> as_nobody = {"--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    const auto start = [&](std::vector<std::string> command) {
        std::vector<std::string> args = as_nobody;
        args.insert(args.end(), command.begin(), command.end());
        auto child = spawn_process({.program = "setpriv",
                                    .args = args,
                                    .stdin_target = StreamTarget::null(),
                                    .stdout_target = StreamTarget::null(),
                                    .stderr_target = StreamTarget::null(),
                                    .new_session = true});
        EXPECT_TRUE(child) << "setpriv (util-linux) did not start";
        return child ? std::optional<ChildProcess>(std::move(*child)) : std::nullopt;
    };
    auto lock_holder = start({"flock", "-n", "-o", lock.string(), "sleep", "600"});
    auto socket_holder =
        start({"/usr/bin/python3", "-c",
               "import socket, sys, time\ns = socket.socket(socket.AF_UNIX)\ns.bind('\\0' + sys.argv[1])\ns.listen()\n"
               "time.sleep(600)",
               abstract});
    ASSERT_TRUE(lock_holder && socket_holder);
    // Once the other account holds both, the claim still runs the panel and says why there is no lock.
    std::string detail;
    EXPECT_TRUE(wait_until([&] {
        const InstanceClaim claim = claim_instance(kPanelBusName, shared.path(), 2000, "", abstract);
        detail = instance_claim_text(claim);
        return claim.outcome == InstanceClaim::First &&
               detail.find("est tenue par un autre compte (uid 65534)") != std::string::npos;
    })) << detail;
    EXPECT_NE(detail.find("est modifiable par d'autres comptes"), std::string::npos) << detail;
    for (auto* holder : {&lock_holder, &socket_holder}) {
        ::kill(-(*holder)->pid(), SIGKILL);
        (void)(*holder)->wait();
    }
}

// A bus name held by a program that is not a panel (silent, or answering Activate with an error) and no panel's
// lock: the launch runs, says who holds the name, and keeps the bus for its notices.
TEST(SingleInstance, ANameHeldByAnotherProgramIsNoReasonToLeave) {
    PrivateBus bus;
    for (const bool answers : {false, true}) {
        SCOPED_TRACE(answers ? "answers with an error" : "silent");
        TempDir runtime;
        BusPtr holder = connect_session_bus();
        ASSERT_TRUE(holder);
        ASSERT_GE(sd_bus_request_name(holder.get(), kPanelBusName, 0), 0);
        std::atomic<bool> stop = false;
        std::thread serve;
        if (answers) // the library answers every call on an unknown object with an error
            serve = std::thread([&] {
                while (!stop) {
                    while (sd_bus_process(holder.get(), nullptr) > 0) {
                    }
                    sd_bus_wait(holder.get(), 50'000);
                }
            });
        const InstanceClaim claim = claim_instance(kPanelBusName, runtime.path(), 2000, "", test_abstract_name());
        stop = true;
        if (serve.joinable())
            serve.join();
        EXPECT_EQ(claim.outcome, InstanceClaim::First);
        EXPECT_FALSE(claim.named);
        EXPECT_TRUE(claim.bus) << "the bus still carries the notices";
        EXPECT_EQ(claim.door.state, DoorClaim::Mine);
        const std::string holder_text = "le nom org.vexora.Panel est tenu par le processus " +
                                        std::to_string(::getpid()) + " (uid " + std::to_string(::geteuid()) +
                                        "), qui ne répond pas comme le panneau (";
        EXPECT_NE(instance_claim_text(claim).find(holder_text), std::string::npos) << instance_claim_text(claim);
    }
}

TEST(SingleInstance, WithoutABusALockThatDiesWithItsHolder) {
    ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", "disabled:");
    TempDir runtime;
    const fs::path lock = runtime.path() / "vexora-panel.lock";
    const std::string abstract = test_abstract_name();
    const auto outcome = [&] {
        const InstanceClaim claim = claim_instance(kPanelBusName, runtime.path(), 300, "", abstract);
        return claim.outcome;
    };
    // Another process holds it and is killed: the kernel frees the lock, no stale file stops the next panel.
    // flock holds the lock itself ("-o": its command does not inherit it); both go at the end, as a group.
    auto holder = spawn_process({.program = "flock",
                                 .args = {"-n", "-o", lock.string(), "sleep", "600"},
                                 .stdin_target = StreamTarget::null(),
                                 .stdout_target = StreamTarget::null(),
                                 .stderr_target = StreamTarget::null(),
                                 .new_session = true});
    ASSERT_TRUE(holder) << "flock (util-linux) did not start";
    ASSERT_TRUE(wait_until([&] { return outcome() == InstanceClaim::Another; }));
    ASSERT_EQ(::kill(holder->pid(), SIGKILL), 0);
    ASSERT_TRUE(holder->wait());
    // Its command may still be between fork and closing its copy of the descriptor: the lock goes with the last one.
    EXPECT_TRUE(wait_until([&] { return outcome() == InstanceClaim::First; })) << "flock is gone: so is its lock";
    ::kill(-holder->pid(), SIGKILL); // its command, which never held the lock
    EXPECT_TRUE(fs::exists(lock)) << "the file stays; only the lock matters";
}

// Files open in the desktop's applications: with a bus that has no portal, and without a bus, the path reaches a
// recording xdg-open on PATH as its one argument, spaces and all; without any xdg-open, the request says why.
TEST(DesktopOpen, FallsBackToXdgOpenWithThePathAsItsOneArgument) {
    TempDir bin;
    const fs::path record = bin.path() / "arguments";
    write_script(bin.path() / "xdg-open", "printf '%s\\n' \"$#\" \"$@\" > '" + record.string() + ".tmp' && mv '" +
                                              record.string() + ".tmp' '" + record.string() + "'\n");
    PrependPath path(bin.path());
    TempDir files;
    const fs::path log = files.path() / "mon dossier" / "driver.log";
    fs::create_directories(log.parent_path());
    write_file(log, "x\n");
    {
        SCOPED_TRACE("a bus without the portal");
        PrivateBus bus;
        DesktopBus desktop(connect_session_bus(), [] {});
        desktop.open(log);
        ASSERT_TRUE(wait_until([&] { return fs::exists(record); }));
        EXPECT_EQ(read_file(record), "1\n" + log.string() + "\n");
        EXPECT_TRUE(desktop.take_requests().empty());
    }
    fs::remove(record);
    {
        SCOPED_TRACE("no bus");
        std::optional<OpenFailure> failure;
        open_with_xdg_open(log.parent_path(), [&](OpenFailure why) { failure = std::move(why); });
        ASSERT_TRUE(wait_until([&] { return fs::exists(record); }));
        EXPECT_FALSE(failure) << open_failure_text(*failure);
        EXPECT_EQ(read_file(record), "1\n" + log.parent_path().string() + "\n");
    }
    {
        SCOPED_TRACE("no xdg-open");
        ScopedEnv empty_path("PATH", bin.path().string() + "/nothing-here");
        std::optional<OpenFailure> failure;
        open_with_xdg_open(log, [&](OpenFailure why) { failure = std::move(why); });
        ASSERT_TRUE(failure) << "said at once: it could not start";
        EXPECT_EQ(open_failure_text(*failure),
                  log.string() + " : xdg-open ne peut pas être lancé : " + system_error_text(ENOENT));
    }
}
