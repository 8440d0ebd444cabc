// Starting the driver: real child processes (small shell scripts and the stand-in driver) in a scratch HOME.

#include "config/driver_config.hpp"
#include "driver/launcher.hpp"
#include "driver/probe.hpp"
#include "driver/stopper.hpp"
#include "platform/system_text.hpp"
#include "standin_process.hpp"
#include "test_env.hpp"

#include <cerrno>
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

const std::string permission_hint =
    " (permission refusée — le fichier doit être exécutable (chmod +x) et ne pas se trouver sur un système de "
    "fichiers monté avec noexec)";

// A process that ended and was reaped leaves nothing in /proc; a zombie still has its entry.
bool gone(int pid) {
    return !fs::exists("/proc/" + std::to_string(pid));
}

fs::path write_executable(const fs::path& path, const std::string& content) {
    write_file(path, content);
    fs::permissions(path, fs::perms::owner_all);
    return path;
}

class Launcher : public ::testing::Test {
protected:
    ~Launcher() override {
        if (driver_child) {
            (void)driver_child->kill();
            (void)driver_child->wait();
        }
        for (auto& child : released_children) {
            (void)child.kill();
            (void)child.wait();
        }
    }

    ActionOutcome start(const fs::path& binary) {
        DriverConfig config;
        config.driver_binary = binary.string();
        return start_driver(config, driver_child, released_children);
    }

    fs::path script(const std::string& name, const std::string& body) { return write_script(bin.path() / name, body); }

    fs::path log_path() const { return home.config_directory() / "driver.log"; }
    std::string started() const { return "Driver démarré. Log : " + log_path().string(); }
    std::string exited(const std::string& code) const {
        return "Le driver s'est arrêté immédiatement (code " + code + ").\n→ Consultez le log : " + log_path().string();
    }

    ScratchHome home;
    TempDir bin;
    std::optional<ChildProcess> driver_child;
    std::vector<ChildProcess> released_children;
};

// The log without the panel's start lines, each checked to be "=== YYYY-MM-DD HH:MM:SS : démarrage du driver par
// Vexora Panel (PROGRAM) ===" for this program; `starts` counts them.
std::string without_start_lines(const std::string& log, const fs::path& program, int& starts) {
    const std::regex line("=== [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} : démarrage du driver par "
                          "Vexora Panel \\((.*)\\) ===");
    std::string rest;
    starts = 0;
    std::istringstream in(log);
    for (std::string text; std::getline(in, text);) {
        std::smatch match;
        if (std::regex_match(text, match, line) && match[1] == program.string())
            ++starts;
        else
            rest += text + "\n";
    }
    return rest;
}

} // namespace

TEST_F(Launcher, FailuresReportAndLeaveTheHeldDriverAlone) {
    ASSERT_EQ(start(script("holder", "exec sleep 60\n")).message, started());
    const int held = driver_child->pid();

    const fs::path directory = bin.path() / "a-directory";
    fs::create_directories(directory);
    const fs::path not_executable = bin.path() / "not-executable";
    write_file(not_executable, "#!/bin/sh\nexit 0\n");
    const fs::path missing_interpreter = write_executable(bin.path() / "missing-interpreter", "#!/nonexistent/sh\n");
    const fs::path bad_format = write_executable(bin.path() / "bad-format", "\x7f"
                                                                            "ELF" +
                                                                                std::string(60, '\x01'));

    struct Case {
        std::string binary;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"", "Chemin du driver non configuré (onglet Paramètres)."},
        {"/nonexistent/pilote/vexora-driver",
         "Binaire introuvable : /nonexistent/pilote/vexora-driver\n→ Vérifiez le chemin dans l'onglet Paramètres."},
        {directory.string(), "Erreur démarrage : " + system_error_text(EACCES) + permission_hint},
        {not_executable.string(), "Erreur démarrage : " + system_error_text(EACCES) + permission_hint},
        {missing_interpreter.string(), "Erreur démarrage : " + system_error_text(ENOENT) + " (fichier introuvable)"},
        {bad_format.string(), "Erreur démarrage : " + system_error_text(ENOEXEC)},
        {script("exits-0", "echo run\nexit 0\n").string(), exited("Some(0)")},
        {script("exits-3", "exit 3\n").string(), exited("Some(3)")},
        {script("killed", "kill -9 $$\n").string(), exited("None")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.binary);
        const ActionOutcome outcome = start(c.binary);
        EXPECT_EQ(outcome.message, c.message);
        EXPECT_TRUE(outcome.is_error);
        ASSERT_TRUE(driver_child.has_value());
        EXPECT_EQ(driver_child->pid(), held);
        EXPECT_TRUE(released_children.empty());
    }
    EXPECT_TRUE(process_alive(held));
}

TEST_F(Launcher, RunningChildIsHeldWithItsDirectoryStreamsAndEnvironment) {
    ScopedEnv mark("VX_LAUNCH_MARK", "from-the-panel");
    const fs::path binary = script("driver", "pwd -P\n"
                                             "readlink /proc/self/fd/0\n"
                                             "echo \"args=$#\"\n"
                                             "echo \"mark=$VX_LAUNCH_MARK\"\n"
                                             "echo on-stderr >&2\n"
                                             "exec sleep 60\n");
    const ActionOutcome outcome = start(binary);
    EXPECT_EQ(outcome.message, started());
    EXPECT_FALSE(outcome.is_error);
    ASSERT_TRUE(driver_child.has_value());
    EXPECT_TRUE(process_alive(driver_child->pid()));

    // The panel's own time-stamped line first, then the run's output.
    const std::string expected =
        home.config_directory().string() + "\n/dev/null\nargs=0\nmark=from-the-panel\non-stderr\n";
    int starts = 0;
    EXPECT_TRUE(wait_until([&] { return without_start_lines(read_file(log_path()), binary, starts) == expected; }))
        << read_file(log_path());
    EXPECT_EQ(starts, 1);
    EXPECT_TRUE(read_file(log_path()).starts_with("=== ")) << read_file(log_path());
}

TEST_F(Launcher, StandinDriverStartedByThePanelAnswersAndASecondOneCannotTakeItsPort) {
    // The real driver reads config.json in its working directory: the stand-in does the same, before its
    // environment (which says the opposite about the mock here).
    fs::create_directories(home.config_directory());
    write_file(home.config_directory() / "config.json",
               R"({"driver_host": "127.0.0.1", "driver_port": 0, "mcf_mock": true})");
    const fs::path port_file = bin.path() / "port";
    ScopedEnv port_env("STANDIN_PORT_FILE", port_file.string()), mock_env("MCF_MOCK", "false");

    EXPECT_EQ(start(STANDIN_DRIVER_PATH).message, started());
    ASSERT_TRUE(driver_child.has_value());
    ASSERT_TRUE(wait_until([&] { return fs::exists(port_file); }));
    const auto port = static_cast<std::uint16_t>(std::stoi(read_file(port_file)));
    EXPECT_EQ(probe_driver("127.0.0.1", port), (DriverStatus{true, "1.4.2", true, true}));
    EXPECT_TRUE(wait_until([&] { return read_file(log_path()).find("GET /check") != std::string::npos; }))
        << read_file(log_path());

    // A second stand-in on the same port cannot bind and exits with code 1, however long it takes to get there
    // (it is waited for: a sanitized build on a busy machine needs more than the launcher's 400 ms).
    const int first = driver_child->pid();
    write_file(home.config_directory() / "config.json", R"({"driver_port": )" + std::to_string(port) + "}");
    SpawnRequest second;
    second.program = STANDIN_DRIVER_PATH;
    second.working_directory = home.config_directory();
    second.stdin_target = second.stdout_target = second.stderr_target = StreamTarget::null();
    auto second_child = spawn_process(second);
    ASSERT_TRUE(second_child.has_value());
    const auto second_status = second_child->wait();
    ASSERT_TRUE(second_status.has_value());
    EXPECT_TRUE(WIFEXITED(*second_status) && WEXITSTATUS(*second_status) == 1) << *second_status;
    EXPECT_TRUE(probe_driver("127.0.0.1", port).running);

    // Started by the panel, a second driver that fails at once like that is reported; the first stays held.
    EXPECT_EQ(start(script("port-taken", "echo 'cannot listen' >&2\nexit 1\n")).message, exited("Some(1)"));
    EXPECT_EQ(driver_child->pid(), first);
    EXPECT_TRUE(released_children.empty());
    EXPECT_TRUE(probe_driver("127.0.0.1", port).running);
}

TEST_F(Launcher, SecondStartReleasesTheFirstWhichIsReapedOnceItEnds) {
    const fs::path sleeper = script("sleeper", "exec sleep 60\n");
    ASSERT_EQ(start(sleeper).message, started());
    const int first = driver_child->pid();
    ASSERT_EQ(start(sleeper).message, started());
    const int second = driver_child->pid();

    EXPECT_NE(first, second);
    ASSERT_EQ(released_children.size(), 1u);
    EXPECT_EQ(released_children[0].pid(), first);
    EXPECT_TRUE(process_alive(first)); // released, not signalled

    // A third driver that exits at once changes nothing held.
    EXPECT_EQ(start(script("fails", "exit 1\n")).message, exited("Some(1)"));
    EXPECT_EQ(driver_child->pid(), second);
    ASSERT_EQ(released_children.size(), 1u);

    reap_released_children(released_children);
    EXPECT_EQ(released_children.size(), 1u) << "a running child must be kept";

    ASSERT_EQ(::kill(first, SIGKILL), 0);
    EXPECT_TRUE(wait_until([&] {
        reap_released_children(released_children);
        return released_children.empty();
    }));
    EXPECT_TRUE(gone(first));
    EXPECT_TRUE(process_alive(second));
}

TEST_F(Launcher, LogIsAppendedAcrossRuns) {
    fs::create_directories(home.config_directory());
    write_file(log_path(), "earlier run\n");
    const fs::path binary = script("prints", "echo run\nexit 0\n");
    EXPECT_EQ(start(binary).message, exited("Some(0)"));
    EXPECT_EQ(start(binary).message, exited("Some(0)"));
    int starts = 0;
    EXPECT_EQ(without_start_lines(read_file(log_path()), binary, starts), "earlier run\nrun\nrun\n");
    EXPECT_EQ(starts, 2) << "a line of the panel's own before each run: " << read_file(log_path());
}

// The driver's output may say what other accounts should not read: the folder is created owner-only, the log is
// created 0600 whatever the umask, and an existing log open to others is made owner-only.
TEST_F(Launcher, LogAndFolderAreOwnerOnly) {
    const auto mode = [](const fs::path& path) {
        struct stat info {};
        EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
        return info.st_mode & 07777;
    };
    const mode_t old = ::umask(0022);
    const ActionOutcome first = start(script("quiet", "exit 0\n"));
    EXPECT_EQ(first.message, exited("Some(0)"));
    EXPECT_EQ(mode(home.config_directory()), 0700u);
    EXPECT_EQ(mode(log_path()), 0600u);
    ASSERT_EQ(::chmod(log_path().c_str(), 0644), 0);
    EXPECT_EQ(start(script("quiet", "exit 0\n")).message, exited("Some(0)"));
    ::umask(old);
    EXPECT_EQ(mode(log_path()), 0600u);
}

// A log the driver's output cannot reach stops the start, saying why, and never holds the window up: nothing is
// started, whatever stands at driver.log's place.
TEST_F(Launcher, LogThatCannotBeWrittenStopsTheStart) {
    const fs::path marker = bin.path() / "ran";
    const fs::path binary = script("driver", "touch '" + marker.string() + "'\nexec sleep 60\n");
    const std::string prefix = "Erreur démarrage : impossible d'écrire le log " + log_path().string() + " : ";
    const struct Case {
        const char* name;
        std::function<void()> place;
        std::string why;
    } cases[] = {
        {"a named pipe nobody reads", [&] { ASSERT_EQ(::mkfifo(log_path().c_str(), 0600), 0); },
         "ce n'est pas un fichier ordinaire (tube nommé)"},
        {"a directory", [&] { fs::create_directories(log_path()); }, "ce n'est pas un fichier ordinaire (répertoire)"},
        {"a link into a folder that does not exist",
         [&] { fs::create_symlink(bin.path() / "missing" / "driver.log", log_path()); }, system_error_text(ENOENT)},
        {"a link to a character device", [&] { fs::create_symlink("/dev/null", log_path()); },
         "ce n'est pas un fichier ordinaire (périphérique caractère)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home.config_directory());
        fs::create_directories(home.config_directory());
        c.place();
        const ActionOutcome outcome = start(binary);
        EXPECT_EQ(outcome.message, prefix + c.why);
        EXPECT_TRUE(outcome.is_error);
        EXPECT_FALSE(driver_child.has_value());
        EXPECT_FALSE(fs::exists(marker));
    }
}

// A link to a log in a folder the panel cannot write (a shop's log kept elsewhere): refused with the system's error.
TEST_F(Launcher, LinkedLogThatCannotBeWrittenStopsTheStart) {
    TempDir elsewhere;
    const fs::path target = elsewhere.path() / "driver.log";
    fs::create_directories(home.config_directory());
    fs::create_symlink(target, log_path());
    const fs::path binary = script("driver", "exec sleep 60\n");
    std::string expected_error;
    const std::string message = run_in_read_only(
        elsewhere.path(),
        [&] {
            const ActionOutcome outcome = start(binary);
            return outcome.message + (outcome.is_error ? " [error]" : "") + (driver_child ? " [started]" : "");
        },
        expected_error);
    EXPECT_EQ(message, "Erreur démarrage : impossible d'écrire le log " + log_path().string() + " : " + expected_error +
                           " [error]");
    EXPECT_FALSE(fs::exists(target));
}

// A HOME that cannot be written: the message gives the error of creating the configuration directory, not the
// "(fichier introuvable)" of the child's change into a directory that is not there, for a binary that exists.
TEST_F(Launcher, ReadOnlyHomeGivesTheRealError) {
    const fs::path binary = script("driver", "exec sleep 60\n");
    std::string expected_error;
    const std::string message = run_in_read_only(
        home.home(),
        [&] {
            const ActionOutcome outcome = start(binary);
            return outcome.message + (outcome.is_error ? " [error]" : "");
        },
        expected_error);
    EXPECT_EQ(message, "Erreur démarrage : répertoire de configuration " + home.config_directory().string() +
                           " inutilisable : " + expected_error + " [error]");
    EXPECT_FALSE(fs::exists(home.config_directory()));
}

// A wrapper script that runs the real program as its child (no exec): the stop ends both, and the driver has left
// the panel's session.
TEST_F(Launcher, AStopEndsTheWholeGroupTheDriverWasStartedIn) {
    const fs::path pid_file = bin.path() / "child.pid";
    ASSERT_EQ(start(script("wrapper", "sleep 600 &\necho $! > '" + pid_file.string() + "'\nwait\n")).message,
              started());
    ASSERT_TRUE(wait_until([&] { return fs::exists(pid_file) && !read_file(pid_file).empty(); }));
    const int wrapper = driver_child->pid();
    const int real_program = std::stoi(read_file(pid_file));
    EXPECT_EQ(::getsid(wrapper), wrapper) << "the driver leads a session of its own";
    EXPECT_EQ(::getpgid(real_program), wrapper);

    DriverConfig config;
    config.driver_binary = (bin.path() / "wrapper").string();
    const StopOutcome stopped = stop_driver(config, driver_child);
    EXPECT_EQ(stopped.message, "Driver arrêté (processus " + std::to_string(wrapper) + ").");
    EXPECT_TRUE(gone(wrapper));
    // Not the panel's child: reaped by init once it ends, which the kill makes it do.
    EXPECT_TRUE(wait_until([&] { return gone(real_program) || ::kill(real_program, 0) != 0; }));
}
