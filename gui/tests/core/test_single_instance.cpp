// One panel per session: the well-known name on a real private session bus (dbus-daemon), and without a bus the
// lock file, held by this process or by a real other process (util-linux flock) that is then killed.

#include "platform/desktop_bus.hpp"
#include "platform/process.hpp"
#include "platform/system_text.hpp"
#include "standin_process.hpp"
#include "test_env.hpp"

#include <cerrno>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// A private session bus for the test's life.
class PrivateBus {
public:
    PrivateBus() {
        const fs::path address_file = dir_.path() / "address";
        const int out = ::open(address_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        auto daemon = spawn_process({.program = "dbus-daemon",
                                     .args = {"--session", "--nofork", "--nopidfile", "--print-address=1"},
                                     .stdin_target = StreamTarget::null(),
                                     .stdout_target = StreamTarget::descriptor(out)});
        ::close(out);
        if (!daemon)
            throw std::runtime_error("dbus-daemon did not start (Debian package dbus-daemon)");
        daemon_.emplace(std::move(*daemon));
        if (!wait_until([&] { return read_file(address_file).find('\n') != std::string::npos; }))
            throw std::runtime_error("dbus-daemon printed no address");
        std::string address = read_file(address_file);
        address.resize(address.find('\n'));
        env_.emplace("DBUS_SESSION_BUS_ADDRESS", address);
    }
    ~PrivateBus() {
        (void)daemon_->kill();
        (void)daemon_->wait();
    }

private:
    TempDir dir_;
    std::optional<ChildProcess> daemon_;
    std::optional<ScopedEnv> env_;
};

} // namespace

TEST(SingleInstance, SecondLaunchOnTheBusActivatesTheFirst) {
    PrivateBus bus;
    TempDir runtime;
    InstanceClaim first = claim_instance(kPanelBusName, runtime.path());
    ASSERT_EQ(first.outcome, InstanceClaim::First);
    ASSERT_TRUE(first.bus);
    EXPECT_EQ(first.lock_fd, -1) << "with a bus, the name decides";

    std::atomic<int> wakes = 0;
    std::optional<DesktopBus> panel;
    panel.emplace(std::move(first.bus), [&] { ++wakes; });

    // Twice: each second launch is answered, and each asks for the window once.
    for (int launch = 1; launch <= 2; ++launch) {
        SCOPED_TRACE(launch);
        const InstanceClaim second = claim_instance(kPanelBusName, runtime.path());
        EXPECT_EQ(second.outcome, InstanceClaim::Activated);
        EXPECT_EQ(second.detail, "") << "it came to the front: nothing to print";
        EXPECT_FALSE(second.bus);
        std::vector<DesktopRequest> requests;
        ASSERT_TRUE(wait_until([&] {
            for (auto& request : panel->take_requests())
                requests.push_back(std::move(request));
            return !requests.empty();
        }));
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].kind, DesktopRequest::Activate);
    }
    EXPECT_GE(wakes.load(), 2);

    // The first panel ends: its name goes with its connection, and the next launch is the first again.
    panel.reset();
    const InstanceClaim next = claim_instance(kPanelBusName, runtime.path());
    EXPECT_EQ(next.outcome, InstanceClaim::First);
    EXPECT_TRUE(next.bus);
}

TEST(SingleInstance, AHolderThatDoesNotAnswerIsStillTheOnlyPanel) {
    PrivateBus bus;
    TempDir runtime;
    // Holds the name but never processes its bus (a frozen panel).
    InstanceClaim frozen = claim_instance(kPanelBusName, runtime.path());
    ASSERT_EQ(frozen.outcome, InstanceClaim::First);
    const InstanceClaim second = claim_instance(kPanelBusName, runtime.path(), 300);
    EXPECT_EQ(second.outcome, InstanceClaim::Activated);
    EXPECT_TRUE(second.detail.starts_with("Vexora Panel est déjà ouvert dans cette session, mais il ne répond pas ("))
        << second.detail;
}

TEST(SingleInstance, WithoutABusALockThatDiesWithItsHolder) {
    ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", "disabled:");
    TempDir runtime;
    const fs::path lock = runtime.path() / "vexora-panel.lock";

    InstanceClaim first = claim_instance(kPanelBusName, runtime.path());
    ASSERT_EQ(first.outcome, InstanceClaim::First);
    ASSERT_GE(first.lock_fd, 0);
    const InstanceClaim second = claim_instance(kPanelBusName, runtime.path());
    EXPECT_EQ(second.outcome, InstanceClaim::Locked);
    EXPECT_NE(second.detail.find(lock.string()), std::string::npos) << second.detail;
    ::close(first.lock_fd);
    InstanceClaim third = claim_instance(kPanelBusName, runtime.path());
    EXPECT_EQ(third.outcome, InstanceClaim::First);
    ::close(third.lock_fd);

    // Another process holds it and is killed: the kernel frees the lock, no stale file stops the next panel.
    // flock holds the lock itself ("-o": its command does not inherit it); both go at the end, as a group.
    auto holder = spawn_process({.program = "flock",
                                 .args = {"-n", "-o", lock.string(), "sleep", "600"},
                                 .stdin_target = StreamTarget::null(),
                                 .stdout_target = StreamTarget::null(),
                                 .stderr_target = StreamTarget::null(),
                                 .new_session = true});
    ASSERT_TRUE(holder) << "flock (util-linux) did not start";
    ASSERT_TRUE(wait_until([&] {
        InstanceClaim claim = claim_instance(kPanelBusName, runtime.path());
        if (claim.lock_fd >= 0)
            ::close(claim.lock_fd);
        return claim.outcome == InstanceClaim::Locked;
    }));
    ASSERT_EQ(::kill(holder->pid(), SIGKILL), 0);
    ASSERT_TRUE(holder->wait());
    // Its command may still be between fork and closing its copy of the descriptor: the lock goes with the last one.
    EXPECT_TRUE(wait_until([&] {
        const InstanceClaim claim = claim_instance(kPanelBusName, runtime.path());
        if (claim.lock_fd >= 0)
            ::close(claim.lock_fd);
        return claim.outcome == InstanceClaim::First;
    })) << "flock is gone: so is its lock";
    ::kill(-holder->pid(), SIGKILL); // its command, which never held the lock
    EXPECT_TRUE(fs::exists(lock)) << "the file stays; only the lock matters";
}

TEST(SingleInstance, NowhereToLockRunsAnyway) {
    ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", "disabled:");
    for (const fs::path& dir : {fs::path(), fs::path("relative/dir"), fs::path("/nonexistent/runtime")}) {
        SCOPED_TRACE(dir.string());
        const InstanceClaim claim = claim_instance(kPanelBusName, dir);
        EXPECT_EQ(claim.outcome, InstanceClaim::First);
        EXPECT_EQ(claim.lock_fd, -1);
    }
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
        std::optional<std::string> failure;
        open_with_xdg_open(log.parent_path(), [&](std::string why) { failure = std::move(why); });
        ASSERT_TRUE(wait_until([&] { return fs::exists(record); }));
        EXPECT_FALSE(failure) << *failure;
        EXPECT_EQ(read_file(record), "1\n" + log.parent_path().string() + "\n");
    }
    {
        SCOPED_TRACE("no xdg-open");
        ScopedEnv empty_path("PATH", bin.path().string() + "/nothing-here");
        std::optional<std::string> failure;
        open_with_xdg_open(log, [&](std::string why) { failure = std::move(why); });
        ASSERT_TRUE(failure) << "said at once: it could not start";
        EXPECT_EQ(*failure, log.string() + " : xdg-open ne peut pas être lancé : " + system_error_text(ENOENT));
    }
}
