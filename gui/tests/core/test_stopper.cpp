// Stopping the driver: the panel's own child, and real pkill against real processes. A recording pkill on
// PATH is used only where the exact arguments matter.

#include "driver/driver_control.hpp"
#include "driver/driver_status.hpp"
#include "standin_process.hpp"
#include "test_env.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

const std::string stopped = "Driver arrêté.";
const std::string nothing_found = "Aucun processus driver trouvé à arrêter.";

DriverConfig with_binary(std::string binary) {
    DriverConfig config;
    config.driver_binary = std::move(binary);
    return config;
}

bool gone(int pid) {
    return !fs::exists("/proc/" + std::to_string(pid));
}

// A pkill that writes its arguments, one a line, to `record` and then runs `then`.
struct RecordingPkill {
    explicit RecordingPkill(const std::string& then)
        : script(write_script(dir.path() / "pkill", "printf '%s\\n' \"$@\" > '" + record().string() + "'\n" + then)),
          path(dir.path()) {}
    fs::path record() const { return dir.path() / "arguments"; }
    std::string arguments() const { return fs::exists(record()) ? read_file(record()) : "(pkill not run)"; }

    TempDir dir;
    fs::path script;
    PrependPath path;
};

} // namespace

TEST(Stopper, OwnChildIsKilledAndReapedWithoutPkill) {
    RecordingPkill pkill("exit 0\n");
    SpawnRequest sleeper;
    sleeper.program = "sleep";
    sleeper.args = {"60"};
    auto child = spawn_process(sleeper);
    ASSERT_TRUE(child.has_value());
    const int pid = child->pid();
    std::optional<ChildProcess> driver_child = std::move(*child);

    const ActionOutcome outcome = stop_driver(DriverConfig{}, driver_child);
    EXPECT_EQ(outcome.message, stopped);
    EXPECT_FALSE(outcome.is_error);
    EXPECT_FALSE(driver_child.has_value());
    EXPECT_TRUE(gone(pid)) << "killed and reaped: no zombie";
    EXPECT_EQ(pkill.arguments(), "(pkill not run)");

    // Nothing is held any more: the next stop asks pkill.
    EXPECT_EQ(stop_driver(DriverConfig{}, driver_child).message, stopped);
    EXPECT_EQ(pkill.arguments(), "-f\n-A\nvexora-driver\n");
}

TEST(Stopper, PkillGetsTheLiteralProgramNameAndItsStatusDecides) {
    struct Case {
        std::string binary;
        std::string pkill_then;
        std::string arguments;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"/opt/pilote/bin/mon-driver", "exit 0\n", "-f\n-A\nmon-driver\n", stopped},
        {"", "exit 0\n", "-f\n-A\nvexora-driver\n", stopped},
        {"/opt/pilote/bin/..", "exit 0\n", "-f\n-A\nvexora-driver\n", stopped},
        {"/opt/pilote/driver.v2/./", "exit 1\n", "-f\n-A\ndriver\\.v2\n", nothing_found},
        {"/opt/pilote/-9", "exit 0\n", "-f\n-A\n[-]9\n", stopped},
        {"mon-driver", "kill -9 $$\n", "-f\n-A\nmon-driver\n", nothing_found},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.binary);
        RecordingPkill pkill(c.pkill_then);
        std::optional<ChildProcess> none;
        const ActionOutcome outcome = stop_driver(with_binary(c.binary), none);
        EXPECT_EQ(pkill.arguments(), c.arguments);
        EXPECT_EQ(outcome.message, c.message);
        EXPECT_EQ(outcome.is_error, c.message != stopped);
    }
}

TEST(Stopper, ProgramName) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/opt/pilote/bin/mon-driver", "mon-driver"},
        {"mon-driver", "mon-driver"},
        {"./mon-driver", "mon-driver"},
        {"/opt/pilote/bin/mon-driver/", "mon-driver"},
        {"/opt/pilote/bin/mon-driver//.//.", "mon-driver"},
        {"/opt/pilote/bin/mon driver", "mon driver"},
        {"", "vexora-driver"},
        {"/", "vexora-driver"},
        {"///", "vexora-driver"},
        {".", "vexora-driver"},
        {"..", "vexora-driver"},
        {"/opt/pilote/..", "vexora-driver"},
        {"/opt/pilote/../", "vexora-driver"},
        {"/opt/pilote/../.", "vexora-driver"},
        {"/opt/..pilote", "..pilote"},
    };
    for (const auto& [path, name] : cases)
        EXPECT_EQ(driver_program_name(path), name) << path;
}

TEST(Stopper, LiteralPattern) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"mon-driver", "mon-driver"},
        {"driver.v2", "driver\\.v2"},
        {"-9", "[-]9"},
        {"-KILL", "[-]KILL"},
        {"--", "[-]-"},
        {"a+b(c)", "a\\+b\\(c\\)"},
        {R"(\.[]()*+?{}|^$)", R"(\\\.\[\]\(\)\*\+\?\{\}\|\^\$)"},
        {"pilote é", "pilote é"},
    };
    for (const auto& [name, pattern] : cases)
        EXPECT_EQ(literal_pkill_pattern(name), pattern) << name;
}

TEST(Stopper, RealPkillStopsOnlyTheProcessThatMatchesLiterally) {
    // Two copies of the stand-in driver whose names differ only where a regex "." would match anything.
    TempDir dir;
    const std::string tag = std::to_string(::getpid());
    const fs::path target = dir.path() / ("vx.t-" + tag + "-drv");
    const fs::path bystander = dir.path() / ("vxAt-" + tag + "-drv");
    fs::copy_file(STANDIN_DRIVER_PATH, target);
    fs::copy_file(STANDIN_DRIVER_PATH, bystander);
    StandinDriver target_driver({}, target), bystander_driver({}, bystander);

    std::optional<ChildProcess> none;
    const ActionOutcome outcome = stop_driver(with_binary(target.string()), none);
    EXPECT_EQ(outcome.message, stopped);
    EXPECT_FALSE(outcome.is_error);
    EXPECT_TRUE(wait_until([&] { return !process_alive(target_driver.pid()); }));
    // pkill signalled everything it matched before it exited; a bystander hit by it could not answer.
    EXPECT_TRUE(probe_driver("127.0.0.1", bystander_driver.port()).running);
    EXPECT_TRUE(process_alive(bystander_driver.pid()));
}

TEST(Stopper, RealPkillSparesThePanelAndItsAncestors) {
    // The panel installed in a folder named like the driver, started by a shell whose command line names the
    // driver too: pkill ends the driver and neither of them.
    TempDir dir;
    const std::string name = "vx-" + std::to_string(::getpid()) + "-spared";
    const fs::path panel = dir.path() / name / "vexora-panel";
    const fs::path driver = dir.path() / "bin" / name;
    fs::create_directories(panel.parent_path());
    fs::create_directories(driver.parent_path());
    fs::copy_file(CORE_TOOL_PATH, panel);
    fs::copy_file(STANDIN_DRIVER_PATH, driver);
    StandinDriver running({}, driver);

    const auto result = run_command_capture(
        "sh", {"-c", "\"$0\" stop \"$1\"; status=$?; echo shell-alive; exit $status", panel.string(), driver.string()});
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->output, stopped + "\nshell-alive\n");
    EXPECT_TRUE(WIFEXITED(result->wait_status) && WEXITSTATUS(result->wait_status) == 0) << result->wait_status;
    EXPECT_TRUE(wait_until([&] { return !process_alive(running.pid()); }));
}

TEST(Stopper, RealPkillMatchingNothing) {
    std::optional<ChildProcess> none;
    const std::string binary = "/opt/pilote/vx-none-" + std::to_string(::getpid()) + "-drv";
    const ActionOutcome outcome = stop_driver(with_binary(binary), none);
    EXPECT_EQ(outcome.message, nothing_found);
    EXPECT_TRUE(outcome.is_error);
}

TEST(Stopper, PkillMissing) {
    TempDir empty;
    ScopedEnv path("PATH", empty.path().string());
    std::optional<ChildProcess> none;
    const ActionOutcome outcome = stop_driver(DriverConfig{}, none);
    EXPECT_EQ(outcome.message, "Erreur arrêt : No such file or directory (os error 2)");
    EXPECT_TRUE(outcome.is_error);
}
