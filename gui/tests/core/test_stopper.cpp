// Stopping the driver: the panel's own child, and every other process that runs the driver program, found in
// /proc among real processes (the stand-in driver, scripts run by real interpreters, and bystanders whose
// command lines hold the driver's name or path).

#include "driver/driver_control.hpp"
#include "driver/driver_status.hpp"
#include "platform/process_table.hpp"
#include "standin_process.hpp"
#include "test_env.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

const std::string stopped = "Driver arrêté.";
const std::string nothing_found = "Aucun processus driver trouvé à arrêter.";

std::string did_not_stop(int pid) {
    return "Le driver (processus " + std::to_string(pid) + ") ne s'est pas arrêté.";
}

DriverConfig with_binary(const fs::path& binary) {
    DriverConfig config;
    config.driver_binary = binary.string();
    return config;
}

fs::path executable(const fs::path& path, const std::string& content) {
    write_file(path, content);
    fs::permissions(path, fs::perms::owner_all);
    return path;
}

std::vector<pid_t> found(const DriverConfig& config) {
    auto pids = find_driver_processes(config);
    EXPECT_TRUE(pids.has_value());
    std::vector<pid_t> sorted = pids.value_or(std::vector<pid_t>{});
    std::sort(sorted.begin(), sorted.end());
    return sorted;
}

// The parent of a process, from /proc/PID/stat (0 when it is gone, even while it is being read).
pid_t parent_of(pid_t pid) {
    std::FILE* stat = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (!stat)
        return 0;
    char buffer[512] = {};
    const std::size_t length = std::fread(buffer, 1, sizeof buffer - 1, stat);
    std::fclose(stat);
    const std::string_view line(buffer, length);
    const auto after_name = line.rfind(')');
    if (after_name == std::string_view::npos)
        return 0;
    char state = 0;
    int parent = 0;
    if (std::sscanf(buffer + after_name + 1, " %c %d", &state, &parent) != 2)
        return 0;
    return parent;
}

// Whether the driver is found, and nothing else but its own children: a shell driver forks for every command it
// runs, and until the child has run exec it is a copy of the driver, running the same script.
bool found_only(const DriverConfig& config, pid_t driver) {
    const std::vector<pid_t> pids = found(config);
    return std::ranges::find(pids, driver) != pids.end() &&
           std::ranges::all_of(pids, [driver](pid_t pid) { return pid == driver || parent_of(pid) == driver; });
}

// Processes started for one test, each in a session of its own: killed with everything they started, and reaped,
// when the test ends, whatever it did to them.
class Processes {
public:
    ~Processes() {
        for (auto& child : children_) {
            ::kill(-child.pid(), SIGKILL);
            (void)child.wait();
        }
    }
    // Starts the program with these arguments (argv[0] is the program) in `directory`.
    pid_t start(const std::string& program, std::vector<std::string> args = {},
                const std::optional<fs::path>& directory = std::nullopt) {
        SpawnRequest request{.program = program, .args = std::move(args), .working_directory = directory};
        request.stdin_target = StreamTarget::null();
        request.stdout_target = StreamTarget::null();
        request.new_session = true;
        auto child = spawn_process(request);
        EXPECT_TRUE(child.has_value()) << program;
        if (!child)
            return -1;
        children_.push_back(std::move(*child));
        return children_.back().pid();
    }

private:
    std::vector<ChildProcess> children_;
};

// A folder named after the test process, holding the driver program under a name that is also in every
// bystander's command line.
struct DriverFolder {
    TempDir dir;
    std::string name = "vx-" + std::to_string(::getpid()) + "-drv";
    fs::path bin = dir.path() / "bin";
    DriverFolder() { fs::create_directories(bin); }
};

} // namespace

TEST(Stopper, OwnChildIsKilledAndReapedAndNothingElseIsTouched) {
    DriverFolder folder;
    const fs::path driver = folder.bin / folder.name;
    fs::copy_file(STANDIN_DRIVER_PATH, driver);
    StandinDriver outside({}, driver); // the same program, started outside the panel
    auto child = spawn_process({.program = driver.string(),
                                .stdout_target = StreamTarget::null(),
                                .extra_environment = {{"DRIVER_PORT", "0"}}});
    ASSERT_TRUE(child.has_value());
    const int pid = child->pid();
    std::optional<ChildProcess> driver_child = std::move(*child);

    const StopOutcome outcome = stop_driver(with_binary(driver), driver_child);
    EXPECT_EQ(outcome.message, stopped);
    EXPECT_FALSE(outcome.is_error);
    EXPECT_FALSE(outcome.driver_remains);
    EXPECT_FALSE(driver_child.has_value());
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid))) << "killed and reaped: no zombie";
    EXPECT_TRUE(process_alive(outside.pid()));

    // Nothing is held any more: the next stop looks for the driver program and finds the other one.
    EXPECT_EQ(stop_driver(with_binary(driver), driver_child).message, stopped);
    EXPECT_TRUE(wait_until([&] { return !process_alive(outside.pid()); }));
}

TEST(Stopper, DriverProgramFileIsTheOneTheLauncherRuns) {
    ScratchHome home;
    TempDir first, second;
    // A file of that name that cannot be run is passed over on PATH, as exec passes it over.
    write_file(first.path() / "mon-driver", "");
    executable(second.path() / "mon-driver", "#!/bin/sh\n");
    executable(second.path() / "vexora-driver", "#!/bin/sh\n");
    ScopedEnv path("PATH", first.path().string() + ":" + second.path().string());
    const struct {
        std::string binary;
        fs::path file;
    } cases[] = {
        {"/opt/pilote/bin/mon-driver", "/opt/pilote/bin/mon-driver"},
        {"bin/mon-driver", home.config_directory() / "bin/mon-driver"}, // the driver starts in the config folder
        {"mon-driver", second.path() / "mon-driver"},
        {"", second.path() / "vexora-driver"},
        {"absent-driver", home.config_directory() / "absent-driver"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(driver_program_file(c.binary), c.file) << c.binary;
}

TEST(Stopper, OnlyTheDriverProgramIsStoppedAndBystandersWhoseCommandLinesNameItSurvive) {
    DriverFolder folder;
    const fs::path driver = folder.bin / folder.name;
    fs::copy_file(STANDIN_DRIVER_PATH, driver);
    fs::create_symlink(driver, folder.bin / "link");
    const fs::path copy = folder.dir.path() / "copy" / folder.name;
    fs::create_directories(copy.parent_path());
    fs::copy_file(STANDIN_DRIVER_PATH, copy);
    write_file(folder.bin / (folder.name + ".log"), "");

    Processes processes;
    StandinDriver direct({}, driver);
    StandinDriver through_link({}, folder.bin / "link");
    StandinDriver copied({}, copy);
    const std::vector<pid_t> bystanders = {
        copied.pid(),
        processes.start("tail", {"-f", (folder.bin / (folder.name + ".log")).string()}),
        processes.start("tail", {"-f", driver.string()}),
        // argv[0] is the driver's own path, the program is sleep.
        processes.start("bash", {"-c", "exec -a \"$0\" sleep 600", driver.string()}),
        processes.start("sh", {"-c", "sleep 600; : " + driver.string()}),
    };

    std::vector<pid_t> drivers = {direct.pid(), through_link.pid()};
    std::sort(drivers.begin(), drivers.end());
    EXPECT_TRUE(wait_until([&] { return found(with_binary(driver)) == drivers; }));
    EXPECT_EQ(found(with_binary(driver)), drivers);

    std::optional<ChildProcess> none;
    const StopOutcome outcome = stop_driver(with_binary(driver), none);
    EXPECT_EQ(outcome.message, stopped);
    EXPECT_FALSE(outcome.is_error);
    for (const pid_t pid : drivers)
        EXPECT_FALSE(process_alive(pid)) << pid; // ended before the stop returned
    for (const pid_t pid : bystanders)
        EXPECT_TRUE(process_alive(pid)) << pid << " " << fs::read_symlink("/proc/" + std::to_string(pid) + "/exe");
    EXPECT_TRUE(probe_driver("127.0.0.1", copied.port()).running);

    // Nothing left to stop.
    const StopOutcome again = stop_driver(with_binary(driver), none);
    EXPECT_EQ(again.message, nothing_found);
    EXPECT_TRUE(again.is_error);
    EXPECT_FALSE(again.driver_remains);
}

TEST(Stopper, ScriptDriversAreStoppedInTheirInterpreterWhileOtherUsesOfTheScriptSurvive) {
    const std::string loop = "import time\nwhile True:\n    time.sleep(1)\n";
    const struct Case {
        const char* name;
        std::string file_name;
        std::string content;
        // How the driver runs: "direct" (exec of the script), or an interpreter with the script's path relative to
        // its working directory.
        std::vector<std::string> command;
    } cases[] = {
        {"#!/usr/bin/python3", "drv.py", "#!/usr/bin/python3\n" + loop, {}},
        {"#!/usr/bin/env python3, found on PATH", "drv.py", "#!/usr/bin/env python3\n" + loop, {}},
        {"#!/bin/sh", "drv", "#!/bin/sh\nwhile :; do sleep 1; done\n", {}},
        {"no #! line, run by sh", "drv", "while :; do sleep 1; done\n", {"sh"}},
        {"run by hand with an option", "drv.py", "#!/usr/bin/python3\n" + loop, {"python3", "-u"}},
        {"an option with its value first", "drv.py", "#!/usr/bin/python3\n" + loop, {"python3", "-W", "ignore"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DriverFolder folder;
        const fs::path script = executable(folder.bin / (folder.name + c.file_name), c.content);
        const fs::path other = executable(folder.bin / "other", "#!/bin/sh\nwhile :; do sleep 1; done\n");
        Processes processes;
        pid_t driver = -1;
        if (c.command.empty()) {
            driver = processes.start(script.string());
        } else {
            std::vector<std::string> args(c.command.begin() + 1, c.command.end());
            args.push_back(script.filename().string());
            driver = processes.start(c.command[0], args, folder.bin);
        }
        const std::vector<pid_t> bystanders = {
            processes.start("tail", {"-f", script.string()}),
            processes.start("sh", {"-c", "sleep 600; :", script.string()}), // the script is only its $0
            processes.start("sh", {"-ec", "sleep 600; :", script.string()}),
            processes.start("python3", {"-c", "import time; time.sleep(600)", script.string()}),
            processes.start("sh", {other.string(), script.string()}),
        };

        EXPECT_TRUE(wait_until([&] { return found_only(with_binary(script), driver); }));
        std::optional<ChildProcess> none;
        EXPECT_EQ(stop_driver(with_binary(script), none).message, stopped);
        EXPECT_FALSE(process_alive(driver));
        for (const pid_t pid : bystanders)
            EXPECT_TRUE(process_alive(pid)) << pid;
    }
}

TEST(Stopper, ADriverThatDoesNotEndIsReportedByItsProcessIdAndLeftRunning) {
    DriverFolder folder;
    const fs::path driver = folder.bin / folder.name;
    fs::copy_file(STANDIN_DRIVER_PATH, driver);
    const fs::path script =
        executable(folder.bin / (folder.name + ".sh"), "#!/bin/sh\ntrap '' TERM\nwhile :; do sleep 1; done\n");
    const struct Case {
        const char* name;
        fs::path binary;
        bool stubborn_binary; // the stand-in with SIGTERM ignored (an ignored signal stays ignored across exec)
        bool suspended;       // the stand-in stopped with SIGSTOP
        bool with_script;     // the shell script that ignores SIGTERM
        bool also_one_that_stops;
    } cases[] = {
        {"ignores SIGTERM", driver, true, false, false, false},
        {"suspended", driver, false, true, false, false},
        {"a script that ignores SIGTERM", script, false, false, true, false},
        {"one of two ignores SIGTERM", driver, true, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Processes processes;
        std::optional<StandinDriver> suspended, stopping;
        pid_t stubborn = -1;
        if (c.stubborn_binary)
            stubborn = processes.start("sh", {"-c", "trap '' TERM; DRIVER_PORT=0 exec \"$0\"", driver.string()});
        if (c.with_script)
            stubborn = processes.start(script.string());
        if (c.suspended) {
            suspended.emplace(StandinOptions{}, driver);
            stubborn = suspended->pid();
            ASSERT_EQ(::kill(stubborn, SIGSTOP), 0);
        }
        if (c.also_one_that_stops)
            stopping.emplace(StandinOptions{}, driver);
        const DriverConfig config = with_binary(c.binary);
        ASSERT_TRUE(wait_until([&] {
            const auto pids = found(config);
            return std::find(pids.begin(), pids.end(), stubborn) != pids.end() &&
                   pids.size() == (c.also_one_that_stops ? 2u : 1u);
        }));

        std::optional<ChildProcess> none;
        // A driver that ignores the signal is there whatever the limit: a short one, unless another driver must be
        // seen gone within it.
        DriverTimings timings;
        if (!c.also_one_that_stops)
            timings.stop_limit = std::chrono::milliseconds(200);
        const StopOutcome outcome = stop_driver(config, none, timings);
        EXPECT_EQ(outcome.message, did_not_stop(stubborn));
        EXPECT_TRUE(outcome.is_error);
        EXPECT_TRUE(outcome.driver_remains);
        EXPECT_TRUE(process_alive(stubborn));
        EXPECT_EQ(outcome.remaining, std::vector<pid_t>{stubborn});
        EXPECT_EQ(process_frozen(stubborn), c.suspended);
        if (stopping) {
            EXPECT_FALSE(process_alive(stopping->pid()));
        }
        // "Forcer l'arrêt": SIGKILL ends it, deaf or suspended.
        const StopOutcome forced = force_stop_driver(config, outcome.remaining);
        EXPECT_EQ(forced.message, "Driver arrêté (forcé).");
        EXPECT_FALSE(forced.driver_remains);
        EXPECT_TRUE(wait_until([&] { return !process_alive(stubborn); }));
    }
}

TEST(Stopper, NeverThePanelNorItsAncestors) {
    // The driver is a script that runs the panel's stop itself: the shell running that script is the driver's
    // interpreter and the panel's parent. The panel stops the other run of the script and spares its own chain.
    DriverFolder folder;
    const fs::path panel = folder.bin / "vexora-panel";
    fs::copy_file(CORE_TOOL_PATH, panel);
    const fs::path script = executable(
        folder.bin / folder.name, "#!/bin/sh\n"
                                  "if [ \"$1\" = serve ]; then while :; do sleep 1; done; fi\n"
                                  "\"" +
                                      panel.string() + "\" stop \"$0\"; status=$?; echo shell-alive; exit $status\n");
    Processes processes;
    const pid_t serving = processes.start(script.string(), {"serve"});
    ASSERT_TRUE(wait_until([&] { return found(with_binary(script)) == std::vector<pid_t>{serving}; }));

    const auto result = run_command_capture(script.string(), {});
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->output, stopped + "\nshell-alive\n");
    EXPECT_TRUE(WIFEXITED(result->wait_status) && WEXITSTATUS(result->wait_status) == 0) << result->wait_status;
    EXPECT_FALSE(process_alive(serving));

    // The panel configured with its own program as the driver stops nothing, itself least of all.
    const auto itself = run_command_capture(panel.string(), {"stop", panel.string()});
    ASSERT_TRUE(itself.has_value());
    EXPECT_EQ(itself->output, nothing_found + "\n");
}

TEST(Stopper, ProcessesOfOtherUsersAreLeftAlone) {
    if (::getuid() != 0)
        GTEST_SKIP() << "starting a process as another user needs root";
    // A root folder of mode 0700 (some chroots) keeps every other user from even loading the C library.
    struct stat root_folder {};
    if (::stat("/", &root_folder) == 0 && (root_folder.st_mode & S_IXOTH) == 0)
        GTEST_SKIP() << "other users cannot run programs here: / has mode " << std::oct
                     << (root_folder.st_mode & 07777);
    DriverFolder folder;
    const fs::path driver = folder.bin / folder.name;
    fs::copy_file(STANDIN_DRIVER_PATH, driver);
    for (const fs::path& dir : {folder.dir.path(), folder.bin})
        fs::permissions(dir, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    Processes processes;
    const pid_t other_user = processes.start(
        "setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", "env", "DRIVER_PORT=0", driver.string()}, "/");
    StandinDriver own({}, driver);
    ASSERT_TRUE(wait_until([&] { return executable_id(other_user) == file_id(driver); }));

    EXPECT_EQ(found(with_binary(driver)), std::vector<pid_t>{own.pid()});
    std::optional<ChildProcess> none;
    EXPECT_EQ(stop_driver(with_binary(driver), none).message, stopped);
    EXPECT_FALSE(process_alive(own.pid()));
    EXPECT_TRUE(process_alive(other_user));
}

TEST(Stopper, AProgramReplacedSinceTheDriverStartedStillStopsTheDriver) {
    // An update puts a new file at the driver's path: the running driver's program is the old, deleted one.
    DriverFolder folder;
    const fs::path driver = folder.bin / folder.name;
    fs::copy_file(STANDIN_DRIVER_PATH, driver);
    StandinDriver running({}, driver);
    fs::copy_file(STANDIN_DRIVER_PATH, folder.bin / "new");
    fs::rename(folder.bin / "new", driver);

    std::optional<ChildProcess> none;
    EXPECT_EQ(stop_driver(with_binary(driver), none).message, stopped);
    EXPECT_FALSE(process_alive(running.pid()));
}
