// Starting the driver: real child processes (small shell scripts and the stand-in driver) in a scratch HOME.

#include "config/driver_config.hpp"
#include "driver/driver_control.hpp"
#include "driver/driver_status.hpp"
#include "platform/system_text.hpp"
#include "standin_process.hpp"
#include "test_env.hpp"

#include <cerrno>
#include <gtest/gtest.h>

#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>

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

    const std::string expected =
        home.config_directory().string() + "\n/dev/null\nargs=0\nmark=from-the-panel\non-stderr\n";
    EXPECT_TRUE(wait_until([&] { return read_file(log_path()) == expected; })) << read_file(log_path());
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
    EXPECT_EQ(read_file(log_path()), "earlier run\nrun\nrun\n");
}

TEST_F(Launcher, NewLogGetsTheUmaskedMode) {
    const mode_t old = ::umask(0027);
    const ActionOutcome outcome = start(script("quiet", "exit 0\n"));
    ::umask(old);
    EXPECT_EQ(outcome.message, exited("Some(0)"));
    struct stat info {};
    ASSERT_EQ(::stat(log_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
}

TEST_F(Launcher, UnopenableLogSendsOutputToTheNullDevice) {
    fs::create_directories(log_path()); // a directory cannot be opened for writing
    const fs::path streams = bin.path() / "streams";
    // Read from the shell's own descriptors ($$ is the shell inside the command substitutions too).
    const ActionOutcome outcome = start(script("driver", "out=$(readlink /proc/$$/fd/1)\n"
                                                         "err=$(readlink /proc/$$/fd/2)\n"
                                                         "printf '%s\\n%s\\n' \"$out\" \"$err\" > " +
                                                             streams.string() + "\nexec sleep 60\n"));
    EXPECT_EQ(outcome.message, started());
    EXPECT_FALSE(outcome.is_error);
    EXPECT_TRUE(wait_until([&] { return read_file(streams) == "/dev/null\n/dev/null\n"; })) << read_file(streams);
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
