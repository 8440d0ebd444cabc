// Stopping the driver: the panel's own child, and this shop's driver among the processes that run the driver
// program (in the configuration folder or on the configured port), found in /proc among real processes (the
// stand-in driver, scripts run by real interpreters, wrappers, copies of the program elsewhere, and bystanders
// whose command lines hold the driver's name or path).

#include "driver/launcher.hpp"
#include "driver/probe.hpp"
#include "driver/stopper.hpp"
#include "platform/port_owner.hpp"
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

const std::string nothing_found = "Aucun processus driver trouvé à arrêter.";

std::string stopped(std::vector<pid_t> pids) {
    std::sort(pids.begin(), pids.end());
    std::string list;
    for (const pid_t pid : pids)
        list += (list.empty() ? "" : ", ") + std::to_string(pid);
    return "Driver arrêté (processus " + list + ").";
}

std::string left_alone(pid_t pid, const fs::path& folder, std::uint16_t port) {
    return "\nUne autre copie du driver (processus " + std::to_string(pid) + ", dossier " + folder.string() +
           ") n'a pas été touchée : elle ne tourne pas dans le dossier de configuration et n'écoute pas sur le port " +
           std::to_string(port) + ".";
}

std::string did_not_stop(int pid) {
    return "Le driver (processus " + std::to_string(pid) + ") ne s'est pas arrêté.";
}

// The driver program, and the port this shop's driver listens on (0: none).
DriverConfig with_binary(const fs::path& binary, std::uint16_t port = 0) {
    DriverConfig config;
    config.driver_binary = binary.string();
    config.driver_port = port;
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

// A scratch home whose configuration folder holds the driver program, under a name that is also in every
// bystander's command line; a driver started there is this shop's. `dir` is a folder elsewhere.
struct DriverFolder {
    ScratchHome home;
    TempDir dir;
    std::string name = "vx-" + std::to_string(::getpid()) + "-drv";
    fs::path bin = home.config_directory();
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

    const StopOutcome outcome = stop_driver(with_binary(driver, outside.port()), driver_child);
    EXPECT_EQ(outcome.message, stopped({pid}));
    EXPECT_FALSE(outcome.is_error);
    EXPECT_FALSE(outcome.driver_remains);
    EXPECT_FALSE(driver_child.has_value());
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid))) << "killed and reaped: no zombie";
    EXPECT_TRUE(process_alive(outside.pid()));

    // Nothing is held any more: the next stop looks for the driver program and finds the one on the port.
    EXPECT_EQ(stop_driver(with_binary(driver, outside.port()), driver_child).message, stopped({outside.pid()}));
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
    const pid_t direct = processes.start("env", {"DRIVER_PORT=0", driver.string()}, folder.bin);
    const pid_t through_link = processes.start("env", {"DRIVER_PORT=0", (folder.bin / "link").string()}, folder.bin);
    StandinDriver copied({}, copy);
    const std::vector<pid_t> bystanders = {
        copied.pid(),
        processes.start("tail", {"-f", (folder.bin / (folder.name + ".log")).string()}),
        processes.start("tail", {"-f", driver.string()}),
        // argv[0] is the driver's own path, the program is sleep.
        processes.start("bash", {"-c", "exec -a \"$0\" sleep 600", driver.string()}),
        processes.start("sh", {"-c", "sleep 600; : " + driver.string()}),
    };

    std::vector<pid_t> drivers = {direct, through_link};
    std::sort(drivers.begin(), drivers.end());
    EXPECT_TRUE(wait_until([&] { return found(with_binary(driver)) == drivers; }));
    EXPECT_EQ(found(with_binary(driver)), drivers);

    std::optional<ChildProcess> none;
    const StopOutcome outcome = stop_driver(with_binary(driver), none);
    EXPECT_EQ(outcome.message, stopped(drivers));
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
            driver = processes.start(script.string(), {}, folder.bin);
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
        EXPECT_EQ(stop_driver(with_binary(script), none).message, stopped({driver}));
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
        std::optional<StandinDriver> suspended;
        pid_t stubborn = -1;
        pid_t stopping = -1;
        if (c.stubborn_binary)
            stubborn =
                processes.start("sh", {"-c", "trap '' TERM; DRIVER_PORT=0 exec \"$0\"", driver.string()}, folder.bin);
        if (c.with_script)
            stubborn = processes.start(script.string(), {}, folder.bin);
        if (c.suspended) { // found by the port it listens on
            suspended.emplace(StandinOptions{}, driver);
            stubborn = suspended->pid();
            ASSERT_EQ(::kill(stubborn, SIGSTOP), 0);
        }
        if (c.also_one_that_stops)
            stopping = processes.start("env", {"DRIVER_PORT=0", driver.string()}, folder.bin);
        const DriverConfig config = with_binary(c.binary, suspended ? suspended->port() : 0);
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
        if (stopping > 0) {
            EXPECT_FALSE(process_alive(stopping));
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
    const pid_t serving = processes.start(script.string(), {"serve"}, folder.bin);
    ASSERT_TRUE(wait_until([&] { return found(with_binary(script)) == std::vector<pid_t>{serving}; }));

    const auto result = run_command_capture(script.string(), {});
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->output, stopped({serving}) + "\nshell-alive\n");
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
    for (const fs::path& dir : {folder.home.home(), folder.home.home() / ".config", folder.bin})
        fs::permissions(dir, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    Processes processes;
    const pid_t other_user = processes.start(
        "setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", "env", "DRIVER_PORT=0", driver.string()}, "/");
    StandinDriver own({}, driver);
    ASSERT_TRUE(wait_until([&] { return executable_id(other_user) == file_id(driver); }));

    EXPECT_EQ(found(with_binary(driver, own.port())), std::vector<pid_t>{own.pid()});
    std::optional<ChildProcess> none;
    EXPECT_EQ(stop_driver(with_binary(driver, own.port()), none).message, stopped({own.pid()}));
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
    EXPECT_EQ(stop_driver(with_binary(driver, running.port()), none).message, stopped({running.pid()}));
    EXPECT_FALSE(process_alive(running.pid()));
}

// Several tills on one machine: the same program runs for another shop from another folder on another port. Only
// this shop's driver stops (found by its folder, or by its port when it runs elsewhere); the other copy is named in
// the message and keeps answering.
TEST(Stopper, ACopyOfTheProgramInAnotherFolderOnAnotherPortIsLeftAlone) {
    const struct Case {
        const char* name;
        bool in_configuration_folder; // else elsewhere, on the configured port
    } cases[] = {{"this shop's driver in the configuration folder", true},
                 {"this shop's driver elsewhere, on the configured port", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DriverFolder folder;
        const fs::path driver = folder.bin / folder.name;
        fs::copy_file(STANDIN_DRIVER_PATH, driver);
        const std::uint16_t port = closed_port();
        Processes processes;
        const pid_t ours = processes.start(
            "env", {"DRIVER_PORT=" + std::to_string(c.in_configuration_folder ? 0 : port), driver.string()},
            c.in_configuration_folder ? folder.bin : folder.dir.path());
        StandinDriver other_till({}, driver); // its own folder, its own port
        const fs::path other_folder = fs::read_symlink("/proc/" + std::to_string(other_till.pid()) + "/cwd");
        const DriverConfig config = with_binary(driver, port);
        ASSERT_TRUE(wait_until([&] { return found(config) == std::vector<pid_t>{ours}; }));
        const auto search = search_driver_processes(config);
        ASSERT_TRUE(search.has_value());
        EXPECT_EQ(search->spared, std::vector<pid_t>{other_till.pid()});

        std::optional<ChildProcess> none;
        const StopOutcome outcome = stop_driver(config, none);
        EXPECT_EQ(outcome.message, stopped({ours}) + left_alone(other_till.pid(), other_folder, port));
        EXPECT_FALSE(outcome.is_error);
        EXPECT_FALSE(process_alive(ours));
        EXPECT_TRUE(probe_driver("127.0.0.1", other_till.port()).running);

        // Only the other till's driver left: nothing of this shop's to stop, and the copy is still said.
        const StopOutcome again = stop_driver(config, none);
        EXPECT_EQ(again.message, nothing_found + left_alone(other_till.pid(), other_folder, port));
        EXPECT_TRUE(again.nothing_found);
        EXPECT_TRUE(process_alive(other_till.pid()));
    }
}

// Wrappers: a script that runs the real program as its child (no exec), started outside the panel, is stopped with
// its child, from the configuration folder or from elsewhere when its child listens on the configured port; a
// wrapper that ran exec is the real program in the configuration folder on the configured port, found though its
// program is not the configured file. The same real program elsewhere, or on another port, is not this shop's.
TEST(Stopper, WrappersAreFoundByFolderAndPortAndStoppedWithWhatTheyStarted) {
    const struct Case {
        const char* name;
        bool exec;                    // the wrapper's last line is exec
        bool in_configuration_folder; // else elsewhere
        bool on_configured_port;      // else on a port of its own
        bool found;
    } cases[] = {
        {"a wrapper and its child, in the configuration folder", false, true, true, true},
        {"a wrapper and its child, from elsewhere on the configured port", false, false, true, true},
        {"a wrapper that ran exec, in the configuration folder on the configured port", true, true, true, true},
        {"the real program run by exec from elsewhere", true, false, true, false},
        {"the real program run by exec in the configuration folder on another port", true, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DriverFolder folder;
        const std::uint16_t port = closed_port();
        const fs::path wrapper =
            executable(folder.bin / folder.name,
                       std::string("#!/bin/sh\n") + (c.exec ? "exec " : "") + "\"" + STANDIN_DRIVER_PATH + "\"\n");
        Processes processes;
        const pid_t started =
            processes.start("env", {"DRIVER_PORT=" + std::to_string(c.on_configured_port ? port : 0), wrapper.string()},
                            c.in_configuration_folder ? folder.bin : folder.dir.path());
        // The real program: the wrapper itself once it ran exec, else its child.
        pid_t real = -1;
        ASSERT_TRUE(wait_until([&] {
            for (const pid_t pid : own_user_processes().value_or(std::vector<pid_t>{}))
                if ((pid == started || parent_of(pid) == started) && executable_id(pid) == file_id(STANDIN_DRIVER_PATH))
                    real = pid;
            return real > 0 && (!c.on_configured_port || !port_listeners(port).empty());
        }));
        const DriverConfig config = with_binary(wrapper, port);
        if (!c.found) {
            EXPECT_EQ(found(config), std::vector<pid_t>{});
            continue;
        }
        EXPECT_EQ(found(config), std::vector<pid_t>{started});
        std::optional<ChildProcess> none;
        EXPECT_EQ(stop_driver(config, none).message, stopped({started}));
        EXPECT_FALSE(process_alive(started));
        EXPECT_TRUE(wait_until([&] { return !process_alive(real); })) << "the wrapper's child";
        EXPECT_FALSE(probe_driver("127.0.0.1", port).running);
    }
}

// A supervisor that starts the driver again after each end: the stop says it stopped the driver, and who holds the
// port afterwards names the new driver and the supervisor that started it.
TEST(Stopper, WhoHoldsThePortAfterAStopNamesWhatStartedIt) {
    DriverFolder folder;
    const fs::path driver = folder.bin / folder.name;
    fs::copy_file(STANDIN_DRIVER_PATH, driver);
    const std::uint16_t port = closed_port();
    Processes processes;
    const pid_t supervisor = processes.start(
        "sh", {"-c", "while :; do DRIVER_PORT=" + std::to_string(port) + " \"$0\"; done", driver.string()}, folder.bin);
    const DriverConfig config = with_binary(driver, port);
    std::vector<pid_t> first;
    ASSERT_TRUE(wait_until([&] {
        first = found(config);
        return first.size() == 1 && !port_listeners(port).empty();
    }));
    EXPECT_EQ(parent_of(first[0]), supervisor);
    EXPECT_TRUE(describe_port_holder(port).has_value());

    std::optional<ChildProcess> none;
    EXPECT_EQ(stop_driver(config, none).message, stopped(first));
    EXPECT_TRUE(process_alive(supervisor)) << "not the driver: left running";
    std::optional<std::string> holder;
    ASSERT_TRUE(wait_until([&] {
        const std::vector<pid_t> listening = port_listeners(port);
        holder = describe_port_holder(port);
        return !listening.empty() && listening[0] != first[0] && holder;
    }));
    EXPECT_NE(holder->find(", lancé par le processus " + std::to_string(supervisor) + " (sh -c while :; do"),
              std::string::npos)
        << *holder;

    (void)::kill(-supervisor, SIGKILL);
    EXPECT_TRUE(wait_until([&] { return !describe_port_holder(port); }));
}
