// The user service: unit path and text, systemctl runs and their outcomes, install/uninstall/query.
// No systemd user instance runs on the test machines, so a stand-in "systemctl" first on PATH records its
// arguments and answers as each test tells it. The unit files themselves are checked with the real
// systemd-analyze.

#include "service/autostart.hpp"
#include "service/service.hpp"
#include "service/service_journal.hpp"

#include "platform/process.hpp"
#include "platform/system_text.hpp"
#include "platform/user_paths.hpp"
#include "standin_systemctl.hpp"
#include "test_env.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using Result = std::expected<void, ServiceFailure>;

// What the message bar says of a failed result; empty for a success.
std::string said(const Result& result) {
    // Lets the tests compare a result with the exact French text the user would see, and print it
    // beside a failed expectation.
    return result ? std::string() : service_failure_text(result.error());
}

namespace {

// The unit with its three variable lines.
std::string unit_with(const std::string& exec_start, const std::string& working_directory,
                      const std::string& environment_file) {
    // Each argument is a whole line, key included, set between the fixed lines that the plain unit
    // of PlainPathsGiveThePlainUnit also shows.
    return "[Unit]\nDescription=Vexora Driver\nAfter=network.target\n\n[Service]\n" + exec_start + "\n" +
           working_directory + "\n" + environment_file + "\nRestart=always\nRestartSec=5\n\n[Install]\n" +
           "WantedBy=default.target\n";
}

// PATH holds only an empty directory, or one whose "systemctl" cannot be executed.
class NoSystemctl {
public:
    // dir_ is declared before path_, so the directory exists when PATH is pointed at it and is
    // removed only after PATH is restored. With the flag, the script gets read and write bits but
    // no execute bit, so starting it fails with EACCES rather than ENOENT.
    explicit NoSystemctl(bool present_but_not_executable = false) : path_("PATH", dir_.path().string()) {
        if (present_but_not_executable) {
            write_file(dir_.path() / "systemctl", "#!/bin/sh\nexit 0\n");
            fs::permissions(dir_.path() / "systemctl", fs::perms::owner_read | fs::perms::owner_write);
        }
    }

private:
    TempDir dir_;
    ScopedEnv path_;
};

class ScopedUmask {
public:
    // umask returns the previous mask, which the destructor puts back; nested guards restore in
    // reverse order.
    explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(old_); }

private:
    mode_t old_;
};

const std::vector<std::string> install_calls = {"--user daemon-reload", "--user enable vexora-driver"};
const std::vector<std::string> uninstall_calls = {"--user stop --no-block vexora-driver",
                                                  "--user disable vexora-driver", "--user daemon-reload"};

class ServiceTest : public ::testing::Test {
protected:
    fs::path unit() const { return home.home() / ".config/systemd/user/vexora-driver.service"; }
    // A one-line unit is enough wherever the code under test only looks for the unit file's
    // existence.
    void put_unit() {
        fs::create_directories(unit().parent_path());
        write_file(unit(), "[Unit]\n");
    }
    fs::path driver() const { return home.home() / "bin/vexora-driver"; }

    ScratchHome home;
    StandinSystemctl systemctl;
};

} // namespace

// One rule for the configuration directory and the unit: XDG_CONFIG_HOME when absolute, else HOME when absolute,
// else the user database; never the working directory, never /etc.
TEST(ServiceUnitPathTest, OneRuleForTheConfigurationAndTheUnit) {
    // The user database's home is the last fallback, so the expectations for cases without a
    // usable HOME are built from it.
    const passwd* user = ::getpwuid(::getuid());
    ASSERT_NE(user, nullptr);
    const std::string user_home = user->pw_dir;
    // An absolute XDG_CONFIG_HOME is used as given, trailing slash and non-UTF-8 bytes included. A
    // relative or empty one is ignored, and HOME then gives HOME/.config ("/" gives "/.config").
    // An empty, relative or unset HOME falls to the user database.
    const struct {
        std::optional<std::string> xdg, home;
        std::string base; // the configuration home both files are under
    } cases[] = {
        {"/tmp/cfg", "/home/ana", "/tmp/cfg"},
        {"/tmp/cfg/", "/home/ana", "/tmp/cfg/"},
        {"/tmp/\xff", "/home/ana", "/tmp/\xff"},
        {"rel/cfg", "/home/ana", "/home/ana/.config"},
        {"", "/home/ana", "/home/ana/.config"},
        {std::nullopt, "/home/ana", "/home/ana/.config"},
        {std::nullopt, "/home/ana/", "/home/ana/.config"},
        {std::nullopt, "/home/\xc3", "/home/\xc3/.config"},
        {std::nullopt, "/", "/.config"},
        {std::nullopt, "", user_home + "/.config"},
        {std::nullopt, "home/ana", user_home + "/.config"},
        {std::nullopt, std::nullopt, user_home + "/.config"},
        {"rel/cfg", std::nullopt, user_home + "/.config"},
        {"", "", user_home + "/.config"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("XDG_CONFIG_HOME=" + c.xdg.value_or("(unset)") + " HOME=" + c.home.value_or("(unset)"));
        // ScopedEnv with nullopt leaves the variable unset for the case; both variables are set
        // anew before the two lookups.
        ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
        ScopedEnv home("HOME", c.home);
        EXPECT_EQ(user_config_home(), fs::path(c.base));
        EXPECT_EQ(service_unit_path(), fs::path(c.base) / "systemd/user/vexora-driver.service");
    }
}

TEST(ServiceUnitTextTest, PlainPathsGiveThePlainUnit) {
    // The environment file is the directory's .env, with the leading "-" that tells systemd a
    // missing file is not an error.
    const auto text = service_unit_text("/opt/vexora/vexora-driver", "/home/ana/.config/norvik-driver");
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "[Unit]\n"
                     "Description=Vexora Driver\n"
                     "After=network.target\n"
                     "\n"
                     "[Service]\n"
                     "ExecStart=/opt/vexora/vexora-driver\n"
                     "WorkingDirectory=/home/ana/.config/norvik-driver\n"
                     "EnvironmentFile=-/home/ana/.config/norvik-driver/.env\n"
                     "Restart=always\n"
                     "RestartSec=5\n"
                     "\n"
                     "[Install]\n"
                     "WantedBy=default.target\n");
}

// What systemd would otherwise split, expand or misread is written so that it reads back the given path.
TEST(ServiceUnitTextTest, PathsAreWrittenInTheFormSystemdReadsBack) {
    struct Case {
        std::string driver, directory, exec_start, working_directory, environment_file;
    };
    const std::string dir = "/home/ana/.config/norvik-driver";
    const std::string wd = "WorkingDirectory=" + dir, env = "EnvironmentFile=-" + dir + "/.env";
    // Spaces, a trailing space or a semicolon make ExecStart quoted. Every % is doubled, in all
    // three lines. A path with $ uses the @ form: the path as given, then an argv[0] copy with $
    // doubled. A non-UTF-8 byte in the directory is written as U+FFFD. The environment file
    // escapes [ * ? and backslash, but not braces. A trailing slash on the directory is kept in
    // WorkingDirectory but not doubled before .env.
    const Case cases[] = {
        {"/opt/my apps/vexora-driver", dir, R"(ExecStart="/opt/my apps/vexora-driver")", wd, env},
        {"/opt/vexora/vexora-driver ", dir, R"(ExecStart="/opt/vexora/vexora-driver ")", wd, env},
        {"/opt/a;b/vexora-driver", dir, R"(ExecStart="/opt/a;b/vexora-driver")", wd, env},
        {"/opt/100%/vexora-driver", dir, "ExecStart=/opt/100%%/vexora-driver", wd, env},
        {"/opt/%h/vexora-driver", dir, "ExecStart=/opt/%%h/vexora-driver", wd, env},
        {"/opt/$HOME/vexora-driver", dir, "ExecStart=@/opt/$HOME/vexora-driver /opt/$$HOME/vexora-driver", wd, env},
        {"/opt/a b$x%y/d", dir, R"(ExecStart=@"/opt/a b$x%%y/d" "/opt/a b$$x%%y/d")", wd, env},
        {"/opt/vexora/vexora-driver", "/home/ana/100% sûr/norvik-driver", "ExecStart=/opt/vexora/vexora-driver",
         "WorkingDirectory=/home/ana/100%% sûr/norvik-driver",
         "EnvironmentFile=-/home/ana/100%% sûr/norvik-driver/.env"},
        // Neither line unquotes or expands variables: these characters stand for themselves, but the environment
        // file is a glob pattern, in which a backslash escapes.
        {"/opt/vexora/vexora-driver", R"(/home/a"n'a\$HOME/norvik-driver)", "ExecStart=/opt/vexora/vexora-driver",
         R"(WorkingDirectory=/home/a"n'a\$HOME/norvik-driver)",
         R"(EnvironmentFile=-/home/a"n'a\\$HOME/norvik-driver/.env)"},
        {"/opt/vexora/vexora-driver", "/home/a[n]a*?/{b,c}%h", "ExecStart=/opt/vexora/vexora-driver",
         "WorkingDirectory=/home/a[n]a*?/{b,c}%%h", R"(EnvironmentFile=-/home/a\[n]a\*\?/{b,c}%%h/.env)"},
        {"/opt/vexora/vexora-driver", "/home/\xff/cfg", "ExecStart=/opt/vexora/vexora-driver",
         "WorkingDirectory=/home/\xEF\xBF\xBD/cfg", "EnvironmentFile=-/home/\xEF\xBF\xBD/cfg/.env"},
        {"/opt/vexora/vexora-driver", "/home/ana/cfg/", "ExecStart=/opt/vexora/vexora-driver",
         "WorkingDirectory=/home/ana/cfg/", "EnvironmentFile=-/home/ana/cfg/.env"},
    };
    for (const Case& c : cases) {
        const auto text = service_unit_text(c.driver, c.directory);
        ASSERT_TRUE(text) << c.driver << " in " << c.directory;
        EXPECT_EQ(*text, unit_with(c.exec_start, c.working_directory, c.environment_file))
            << c.driver << " in " << c.directory;
    }
}

// Characters the unit cannot hold are refused twice over: service_unit_text gives the refusal
// kind, and install_service gives its message. A line break is refused in either path; a quote,
// apostrophe, backslash or tab is refused only in the program path. The checks after the loop show
// that a refusal writes nothing and runs no systemctl.
TEST_F(ServiceTest, PathsTheUnitCannotHoldAreRefusedBeforeAnythingIsDone) {
    const std::string line_break = "Chemin invalide : le chemin contient un saut de ligne.";
    const std::string refused = "Chemin invalide : systemd refuse un programme dont le chemin contient un guillemet, "
                                "une apostrophe, une barre oblique inverse ou un caractère de contrôle.";
    struct Case {
        std::string driver;
        fs::path directory;
        UnitRefusal refusal;
        std::string message;
    };
    const fs::path dir = home.config_directory();
    constexpr UnitRefusal line = UnitRefusal::LineBreak, program = UnitRefusal::ProgramCharacters;
    const Case cases[] = {
        {"/opt/vexora\n/vexora-driver", dir, line, line_break},
        {"/opt/vexora/vexora-driver\nExecStartPre=/bin/false", dir, line, line_break},
        {"/opt/vexora\r/vexora-driver", dir, line, line_break},
        {"/opt/vexora/vexora-driver", "/home/ana\nExecStartPre=/bin/false/cfg", line, line_break},
        {"/opt/vexora/vexora-driver", "/home/ana\r/cfg", line, line_break},
        {"/opt/\"vexora\"/vexora-driver", dir, program, refused},
        {"/opt/ana's/vexora-driver", dir, program, refused},
        {"/opt/back\\slash/vexora-driver", dir, program, refused},
        {"/opt/tab\t/vexora-driver", dir, program, refused},
    };
    for (const Case& c : cases) {
        const auto text = service_unit_text(c.driver, c.directory);
        ASSERT_FALSE(text) << c.driver << " in " << c.directory;
        EXPECT_EQ(text.error(), c.refusal);
        const Result installed = install_service(c.driver, c.directory);
        ASSERT_FALSE(installed) << c.driver << " in " << c.directory;
        EXPECT_EQ(said(installed), c.message);
    }
    EXPECT_FALSE(fs::exists(home.home() / ".config/systemd")) << "nothing may be created for a refused path";
    EXPECT_EQ(systemctl.calls(), std::vector<std::string>{});
}

TEST_F(ServiceTest, EachOperationRunsItsCommandLines) {
    struct Case {
        std::string name;
        std::function<Result()> operation;
        std::vector<std::string> calls;
        bool unit_exists_after;
    };
    // The cases share one scratch home in order: install writes the unit that start and stop leave
    // in place, and uninstall runs last to remove it.
    const Case cases[] = {
        {"install", [&] { return install_service(driver().string(), home.config_directory()); }, install_calls, true},
        {"start", start_service, {"--user start --no-block vexora-driver"}, true},
        {"stop", stop_service, {"--user stop --no-block vexora-driver"}, true},
        {"uninstall", uninstall_service, uninstall_calls, false},
    };
    for (const Case& c : cases) {
        // Clears the recorded calls so that each case compares only its own operation's commands.
        systemctl.reset();
        const Result result = c.operation();
        EXPECT_TRUE(result) << c.name << ": " << said(result);
        EXPECT_EQ(systemctl.calls(), c.calls) << c.name;
        EXPECT_EQ(fs::exists(unit()), c.unit_exists_after) << c.name;
    }
}

TEST_F(ServiceTest, InstallWritesTheUnitForTheGivenPaths) {
    // No reset between the two installs, so the recorded calls hold both installs' commands, one
    // after the other.
    ASSERT_TRUE(install_service("/opt/vexora/vexora-driver", "/home/ana/.config/norvik-driver"));
    EXPECT_EQ(read_file(unit()),
              unit_with("ExecStart=/opt/vexora/vexora-driver", "WorkingDirectory=/home/ana/.config/norvik-driver",
                        "EnvironmentFile=-/home/ana/.config/norvik-driver/.env"));

    // A second install replaces the whole file and registers the unit again.
    ASSERT_TRUE(install_service("/srv/other", "/tmp/cfg"));
    EXPECT_EQ(read_file(unit()),
              unit_with("ExecStart=/srv/other", "WorkingDirectory=/tmp/cfg", "EnvironmentFile=-/tmp/cfg/.env"));
    std::vector<std::string> twice = install_calls;
    twice.insert(twice.end(), install_calls.begin(), install_calls.end());
    EXPECT_EQ(systemctl.calls(), twice);
}

// XDG_CONFIG_HOME points at two levels that do not exist yet; install must create every missing
// level, and must not touch the HOME-based unit().
TEST_F(ServiceTest, InstallPlacesTheUnitByTheEnvironmentAndCreatesItsDirectories) {
    TempDir xdg_dir;
    const fs::path base = xdg_dir.path() / "new/cfg";
    ScopedEnv xdg("XDG_CONFIG_HOME", base.string());
    // Under 077 each directory created is 0700 and the unit file is 0600, since the modes follow
    // the mask rather than being set explicitly.
    ScopedUmask mask(077);
    ASSERT_TRUE(install_service(driver().string(), home.config_directory()));
    EXPECT_TRUE(fs::is_regular_file(base / "systemd/user/vexora-driver.service"));
    EXPECT_FALSE(fs::exists(unit()));
    for (const fs::path& created : {base.parent_path(), base, base / "systemd", base / "systemd/user"})
        EXPECT_EQ(fs::status(created).permissions(), fs::perms::owner_all) << created;
    // The unit file gets the usual bits less the mask: 0600 here, 0644 under 022.
    EXPECT_EQ(fs::status(base / "systemd/user/vexora-driver.service").permissions(),
              fs::perms::owner_read | fs::perms::owner_write);
    // The unit already exists here, so a second install under 022 must leave it at 0644: the file
    // is created anew, not rewritten in place with its old mode.
    ScopedUmask usual(022);
    ASSERT_TRUE(install_service(driver().string(), home.config_directory()));
    EXPECT_EQ(fs::status(base / "systemd/user/vexora-driver.service").permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}

TEST_F(ServiceTest, InstallStopsAtTheFirstFailingCommand) {
    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::vector<std::string> calls;
        std::vector<std::string> failed_call; // the arguments of the systemctl call the failure names
        std::string message;
    };
    const std::vector<std::string> reload = {"--user", "daemon-reload"}, enable = {"--user", "enable", "vexora-driver"};
    // A failing daemon-reload means enable is never run. An exit code reads as Some(n) and a kill
    // as None in the message, and the step is always Systemctl.
    const Case cases[] = {
        {"daemon-reload exits 5",
         [&] { systemctl.fail("daemon-reload", 5); },
         {"--user daemon-reload"},
         reload,
         "systemctl a échoué (code Some(5))"},
        {"enable exits 5", [&] { systemctl.fail("enable", 5); }, install_calls, enable,
         "systemctl a échoué (code Some(5))"},
        {"enable exits 1", [&] { systemctl.fail("enable", 1); }, install_calls, enable,
         "systemctl a échoué (code Some(1))"},
        {"enable killed", [&] { systemctl.kill_on("enable"); }, install_calls, enable,
         "systemctl a échoué (code None)"},
    };
    for (const Case& c : cases) {
        systemctl.reset();
        // The unit is removed before each case, so the check after install proves it was written
        // before the commands ran and kept after their failure.
        fs::remove(unit());
        c.arrange();
        const Result result = install_service(driver().string(), home.config_directory());
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(said(result), c.message) << c.name;
        EXPECT_EQ(result.error().step, ServiceFailure::Step::Systemctl) << c.name;
        EXPECT_EQ(result.error().arguments, c.failed_call) << c.name;
        EXPECT_EQ(systemctl.calls(), c.calls) << c.name;
        EXPECT_TRUE(fs::is_regular_file(unit())) << c.name << ": the unit stays written";
    }
}

// The unit is already written when the missing program is found, and stays identical to
// service_unit_text's output.
TEST_F(ServiceTest, InstallWithoutSystemctlWritesTheUnitThenFails) {
    NoSystemctl none;
    const Result result = install_service(driver().string(), home.config_directory());
    ASSERT_FALSE(result);
    EXPECT_EQ(said(result), "systemctl: " + system_error_text(ENOENT));
    EXPECT_EQ(read_file(unit()), *service_unit_text(driver().string(), home.config_directory()));
}

// A file blocking either directory gives ENOTDIR, and a non-empty directory at the unit's place
// gives EISDIR. No systemctl call follows, so all file work comes before the commands.
TEST_F(ServiceTest, InstallReportsFileSystemFailuresBeforeRunningAnything) {
    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::string message;
    };
    const fs::path config = home.home() / ".config";
    const Case cases[] = {
        {"a file where systemd/ must be",
         [&] {
             fs::create_directories(config);
             write_file(config / "systemd", "");
         },
         "Impossible de créer le répertoire systemd : " + system_error_text(ENOTDIR)},
        {"a file where systemd/user/ must be",
         [&] {
             fs::create_directories(config / "systemd");
             write_file(config / "systemd/user", "");
         },
         "Impossible de créer le répertoire systemd : " + system_error_text(ENOTDIR)},
        {"a directory where the unit must be",
         [&] {
             fs::create_directories(unit());
             write_file(unit() / "keep", "");
         },
         "Écriture service : " + system_error_text(EISDIR)},
    };
    for (const Case& c : cases) {
        // Each case starts from a fresh .config so that one case's obstacle cannot cause the next
        // case's failure.
        fs::remove_all(config);
        c.arrange();
        const Result result = install_service(driver().string(), home.config_directory());
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(said(result), c.message) << c.name;
        EXPECT_EQ(systemctl.calls(), std::vector<std::string>{}) << c.name;
    }
}

// Uninstall runs all three commands whatever they return, and succeeds whether or not the unit was
// there; only the file's removal counts.
TEST_F(ServiceTest, UninstallIgnoresSystemctlAndSucceedsWithOrWithoutUnit) {
    struct Case {
        std::string name;
        bool unit_present;
        std::function<void()> arrange;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"unit present", true, [] {}, uninstall_calls},
        {"unit already absent", false, [] {}, uninstall_calls},
        {"every command exits 1", true,
         [&] {
             for (const char* verb : {"stop", "disable", "daemon-reload"})
                 systemctl.fail(verb, 1);
         },
         uninstall_calls},
        {"stop killed", true, [&] { systemctl.kill_on("stop"); }, uninstall_calls},
    };
    for (const Case& c : cases) {
        systemctl.reset();
        fs::remove(unit());
        if (c.unit_present)
            put_unit();
        c.arrange();
        const Result result = uninstall_service();
        EXPECT_TRUE(result) << c.name << ": " << said(result);
        EXPECT_EQ(systemctl.calls(), c.calls) << c.name;
        EXPECT_FALSE(fs::exists(unit())) << c.name;
    }
}

TEST_F(ServiceTest, UninstallWithoutSystemctlStillRemovesTheUnit) {
    put_unit();
    NoSystemctl none;
    const Result result = uninstall_service();
    EXPECT_TRUE(result) << said(result);
    EXPECT_FALSE(fs::exists(unit()));
}

// A non-empty directory at the unit's place cannot be removed as a file. The recorded calls show
// the order: stop and disable, then the removal, and daemon-reload only after the removal
// succeeded.
TEST_F(ServiceTest, UninstallStopsWhenTheUnitCannotBeRemoved) {
    fs::create_directories(unit());
    write_file(unit() / "keep", "");
    const Result result = uninstall_service();
    ASSERT_FALSE(result);
    EXPECT_EQ(said(result), "Suppression service : " + system_error_text(EISDIR));
    EXPECT_EQ(systemctl.calls(),
              (std::vector<std::string>{"--user stop --no-block vexora-driver", "--user disable vexora-driver"}))
        << "no daemon-reload after a failed removal";
    EXPECT_TRUE(fs::exists(unit() / "keep"));
}

// The same start command goes through run_systemctl and start_service, which must report each
// ending identically: exit 0 as success, other codes as Some(n), a kill as None.
TEST_F(ServiceTest, RunSystemctlReportsHowTheCommandEnded) {
    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::optional<std::string> message;
    };
    const Case cases[] = {
        {"exit 0", [] {}, std::nullopt},
        {"exit 1", [&] { systemctl.fail("start", 1); }, "systemctl a échoué (code Some(1))"},
        {"exit 5", [&] { systemctl.fail("start", 5); }, "systemctl a échoué (code Some(5))"},
        {"exit 255", [&] { systemctl.fail("start", 255); }, "systemctl a échoué (code Some(255))"},
        {"killed", [&] { systemctl.kill_on("start"); }, "systemctl a échoué (code None)"},
    };
    for (const Case& c : cases) {
        systemctl.reset();
        c.arrange();
        for (const auto& [label, result] :
             {std::pair{"run_systemctl", run_systemctl({"--user", "start", "--no-block", "vexora-driver"})},
              std::pair{"start_service", start_service()}}) {
            if (c.message) {
                ASSERT_FALSE(result) << c.name << " through " << label;
                EXPECT_EQ(said(result), *c.message) << c.name << " through " << label;
            } else {
                EXPECT_TRUE(result) << c.name << " through " << label << ": " << said(result);
            }
        }
        EXPECT_EQ(systemctl.calls(), (std::vector<std::string>(2, "--user start --no-block vexora-driver"))) << c.name;
    }
    systemctl.reset();
    // stop_service reports a failing exit in the same words as start.
    systemctl.fail("stop", 3);
    const Result stopped = stop_service();
    ASSERT_FALSE(stopped);
    EXPECT_EQ(said(stopped), "systemctl a échoué (code Some(3))");
}

TEST_F(ServiceTest, RunSystemctlThatCannotStartGivesTheSystemError) {
    struct Case {
        bool present_but_not_executable;
        std::string message;
    };
    // Missing systemctl gives ENOENT and one without an execute bit gives EACCES, the same text
    // through all three entry points.
    for (const Case& c : {Case{false, "systemctl: " + system_error_text(ENOENT)},
                          Case{true, "systemctl: " + system_error_text(EACCES)}}) {
        NoSystemctl none(c.present_but_not_executable);
        for (const Result& result : {run_systemctl({"--user", "daemon-reload"}), start_service(), stop_service()}) {
            ASSERT_FALSE(result);
            EXPECT_EQ(said(result), c.message);
        }
    }
}

TEST_F(ServiceTest, RunSystemctlLeavesThePanelsOutputToTheCommand) {
    TempDir dir;
    const fs::path captured = dir.path() / "stdout";
    systemctl.print("start", "said by systemctl\n");
    // Flushes the test's own buffered output so none of it lands in the capture file.
    std::fflush(stdout);
    const int saved = ::dup(STDOUT_FILENO);
    const int file = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(saved, 0);
    ASSERT_GE(file, 0);
    ::dup2(file, STDOUT_FILENO);
    const Result result = start_service();
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    ::close(file);
    EXPECT_TRUE(result);
    EXPECT_EQ(read_file(captured), "said by systemctl\n");
}

// The exact show call that query_service_state makes, with its fixed list of properties.
const std::string show_call =
    "--user show vexora-driver "
    "--property=LoadState,ActiveState,SubState,Result,NRestarts,ExecMainCode,ExecMainStatus,MainPID";

TEST_F(ServiceTest, QueryReadsTheUnitsStateFromShowsStandardOutput) {
    struct Case {
        std::string out, err;
        int exit_status;
        ServiceState expected;
    };
    // ActiveState values are trimmed of spaces, tabs and CR. "active" and "reloading" give
    // Running, even when show exits 3. The other values map one for one, and the match is
    // case-sensitive. An empty output, a line without the key, a non-UTF-8 value or the state only
    // on stderr all give Stopped.
    const Case cases[] = {
        {"ActiveState=active\nSubState=running\n", "", 0, ServiceState::Running},
        {"ActiveState=active", "", 0, ServiceState::Running},
        {"ActiveState= \t active \r\n\n", "", 0, ServiceState::Running},
        {"ActiveState=reloading\n", "", 0, ServiceState::Running},
        {"ActiveState=active\n", "", 3, ServiceState::Running},
        {"ActiveState=inactive\nSubState=dead\n", "", 0, ServiceState::Stopped},
        {"ActiveState=failed\nResult=exit-code\n", "", 0, ServiceState::Failed},
        {"ActiveState=activating\nSubState=auto-restart\n", "", 0, ServiceState::Restarting},
        {"ActiveState=activating\nSubState=start\n", "", 0, ServiceState::Starting},
        {"ActiveState=deactivating\nSubState=stop-sigterm\n", "", 0, ServiceState::Stopping},
        {"", "", 0, ServiceState::Stopped},
        {"ActiveState=Active\n", "", 0, ServiceState::Stopped},
        {"active\n", "", 0, ServiceState::Stopped},
        {"ActiveState=active\xff\n", "", 0, ServiceState::Stopped},
        {"", "ActiveState=active\n", 0, ServiceState::Stopped},
    };
    // Without a unit the query would give NotInstalled without running show, so one is put in
    // place once for every case.
    put_unit();
    for (const Case& c : cases) {
        systemctl.reset();
        systemctl.print("show", c.out, c.err);
        systemctl.fail("show", c.exit_status);
        EXPECT_EQ(query_service_state(), c.expected) << "stdout " << testing::PrintToString(c.out) << ", stderr "
                                                     << testing::PrintToString(c.err) << ", exit " << c.exit_status;
        EXPECT_EQ(systemctl.calls(), std::vector<std::string>{show_call});
        // The query gives show /dev/null as its standard input.
        EXPECT_EQ(systemctl.stdin_of("show"), "/dev/null");
    }
    systemctl.reset();
    // A show killed by a signal also reads as Stopped.
    systemctl.kill_on("show");
    EXPECT_EQ(query_service_state(), ServiceState::Stopped);
}

TEST(UnitState, PropertiesAndHowTheLastRunEnded) {
    // The second argument sets installed. Unknown keys such as Other are ignored, and the numeric
    // properties are parsed into integers.
    const UnitState unit = parse_unit_properties("LoadState=loaded\nActiveState=activating\nSubState=auto-restart\n"
                                                 "Result=signal\nNRestarts=7\nExecMainCode=2\nExecMainStatus=9\n"
                                                 "MainPID=0\nOther=ignored\n",
                                                 true);
    EXPECT_EQ(unit, (UnitState{.installed = true,
                               .load_state = "loaded",
                               .active_state = "activating",
                               .sub_state = "auto-restart",
                               .result = "signal",
                               .n_restarts = 7,
                               .exec_main_code = 2,
                               .exec_main_status = 9,
                               .main_pid = 0}));
    EXPECT_TRUE(unit_holds_driver(unit));
    const struct {
        int code, status;
        const char* text;
    } ends[] = {{0, 0, ""},
                {1, 3, "terminé avec le code 3"},
                {2, 9, "tué par le signal 9 (Killed)"},
                {3, 11, "tué par le signal 11 (Segmentation fault)"}};
    for (const auto& end : ends)
        EXPECT_EQ(unit_end_text({.exec_main_code = end.code, .exec_main_status = end.status}), end.text);
}

TEST_F(ServiceTest, QueryGivesNotInstalledWithoutUnitAndRunsNothing) {
    systemctl.print("show", "ActiveState=active\n");
    EXPECT_EQ(query_service_state(), ServiceState::NotInstalled);

    // The unit's metadata is read through symbolic links.
    fs::create_directories(unit().parent_path());
    fs::create_symlink(home.home() / "missing.service", unit());
    EXPECT_EQ(query_service_state(), ServiceState::NotInstalled);
    EXPECT_EQ(systemctl.calls(), std::vector<std::string>{});

    write_file(home.home() / "missing.service", "[Unit]\n");
    EXPECT_EQ(query_service_state(), ServiceState::Running);
}

TEST_F(ServiceTest, ASystemctlThatNeverEndsIsStoppedAtTheTimeLimit) {
    write_file(systemctl.directory() / "systemctl", "#!/bin/sh\nexec sleep 600\n");
    fs::permissions(systemctl.directory() / "systemctl", fs::perms::owner_all);
    const Result result = start_service();
    ASSERT_FALSE(result);
    EXPECT_EQ(said(result), "systemctl n'a pas répondu en 5 s (arrêté)");
    put_unit();
    EXPECT_EQ(query_service_state(), ServiceState::Stopped);
}

TEST_F(ServiceTest, QueryWithoutSystemctlGivesStopped) {
    put_unit();
    NoSystemctl none;
    EXPECT_EQ(query_service_state(), ServiceState::Stopped);
}

namespace {

// wait_status stays −1 when waiting gives no status.
struct VerifyOutcome {
    int wait_status = -1;
    std::string output; // standard output and error together
};

// The real systemd-analyze, as a user's manager would load the unit: in a scratch runtime directory, never a live
// session's. Nothing when the program is not installed.
std::optional<VerifyOutcome> systemd_verify(const fs::path& unit, const fs::path& config_home, const fs::path& home) {
    // A private, owner-only runtime directory, so verify never uses a live session's.
    TempDir runtime;
    fs::permissions(runtime.path(), fs::perms::owner_all);
    int pipe_fds[2];
    // Both ends are close-on-exec, so only the write end handed to the child's stdout and stderr
    // reaches systemd-analyze.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
        return std::nullopt;
    auto child = spawn_process({.program = "systemd-analyze",
                                .args = {"verify", "--user", unit.string()},
                                .working_directory = std::nullopt,
                                .stdin_target = StreamTarget::null(),
                                .stdout_target = StreamTarget::descriptor(pipe_fds[1]),
                                .stderr_target = StreamTarget::descriptor(pipe_fds[1]),
                                .extra_environment = {{"XDG_RUNTIME_DIR", runtime.path().string()},
                                                      {"XDG_CONFIG_HOME", config_home.string()},
                                                      {"HOME", home.string()},
                                                      {"SYSTEMD_LOG_COLOR", "0"}}});
    ::close(pipe_fds[1]);
    // A failed pipe or spawn gives nullopt, which the caller takes as systemd-analyze not being
    // installed.
    if (!child) {
        ::close(pipe_fds[0]);
        return std::nullopt;
    }
    VerifyOutcome outcome;
    char buffer[4096];
    // Reads until end of file or a read error, collecting stdout and stderr in the order they
    // arrive.
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
        outcome.output.append(buffer, static_cast<size_t>(n));
    ::close(pipe_fds[0]);
    outcome.wait_status = child->wait().value_or(-1);
    return outcome;
}

} // namespace

// systemd reads back exactly the driver path that was given: verify names it when it is missing and accepts the unit
// once it is an executable file. The configuration directory is varied alongside.
TEST_F(ServiceTest, SystemdAnalyzeAcceptsEveryUnitWritten) {
    // A probe run on a unit that does not exist, only to learn whether the program can be started
    // at all.
    if (!systemd_verify("/nonexistent.service", home.home(), home.home()))
        GTEST_SKIP() << "systemd-analyze is not installed: the units cannot be checked against systemd here";
    struct Case {
        std::string driver; // below the scratch HOME
        std::string directory;
    };
    const Case cases[] = {
        {"bin/vexora-driver", ".config/norvik-driver"},
        {"my programs/vexora-driver", "my config/norvik-driver"},
        {"100% sûr/vexora-driver", "100% sûr/norvik-driver"},
        {"%h%n/vexora-driver", "%h/norvik-driver"},
        {"cost$HOME/vexora-driver", "cost$HOME/norvik-driver"},
        {"a b$x%y/vexora-driver", R"(q"uo'te\back/norvik-driver)"},
        {"semi;colon/vexora-driver", "semi;colon/norvik-driver"},
        {"trailing/vexora-driver ", "tab\there/norvik-driver"},
    };
    const fs::path config_home = home.home() / ".config";
    for (const Case& c : cases) {
        const fs::path driver_path = home.home() / c.driver;
        const fs::path directory = home.home() / c.directory;
        fs::create_directories(directory);
        // Removes the driver's directory so that the first verify finds the program missing.
        fs::remove_all(driver_path.parent_path());
        ASSERT_TRUE(install_service(driver_path.string(), directory)) << c.driver;

        const auto missing = systemd_verify(unit(), config_home, home.home());
        ASSERT_TRUE(missing);
        EXPECT_NE(missing->wait_status, 0) << c.driver << ": verify must notice the missing program";
        // The "not executable" message must quote the exact driver path, which shows systemd
        // resolved the unit's ExecStart back to the given path.
        EXPECT_NE(missing->output.find("Command " + driver_path.string() + " is not executable: No such file"),
                  std::string::npos)
            << c.driver << ": systemd read another path:\n"
            << missing->output << "unit:\n"
            << read_file(unit());

        fs::create_directories(driver_path.parent_path());
        // Once the driver exists as an executable script, verify must exit 0 and print nothing at
        // all.
        write_script(driver_path, "exit 0\n");
        const auto present = systemd_verify(unit(), config_home, home.home());
        ASSERT_TRUE(present);
        EXPECT_EQ(present->wait_status, 0) << c.driver << ":\n" << present->output << "unit:\n" << read_file(unit());
        EXPECT_EQ(present->output, "") << c.driver << "\nunit:\n" << read_file(unit());
    }
}

TEST(Autostart, TheEntryRunsThePanelWhateverItsPathHolds) {
    const struct Case {
        const char* program;
        const char* exec;
    } cases[] = {
        {"/usr/local/bin/vexora-panel", "Exec=\"/usr/local/bin/vexora-panel\" --background\n"},
        {"/opt/mon panel/vexora-panel", "Exec=\"/opt/mon panel/vexora-panel\" --background\n"},
        {"/opt/100%/p", "Exec=\"/opt/100%%/p\" --background\n"},
        {"/opt/$HOME/`x`/\"q\"/p", "Exec=\"/opt/\\\\$HOME/\\\\`x\\\\`/\\\\\"q\\\\\"/p\" --background\n"},
        {"/opt/back\\slash", "Exec=\"/opt/back\\\\\\\\slash\" --background\n"},
    };
    for (const Case& c : cases) {
        const std::string text = autostart_entry_text(c.program);
        EXPECT_NE(text.find(c.exec), std::string::npos) << c.program << "\n" << text;
        EXPECT_TRUE(text.starts_with("[Desktop Entry]\nType=Application\n")) << text;
    }

    ScratchHome home;
    const fs::path entry = home.home() / ".config/autostart/vexora-panel.desktop";
    EXPECT_EQ(autostart_entry_path(), entry);
    // The entry's existence is the enabled state; turning it off removes the file, and a second
    // off still succeeds.
    EXPECT_FALSE(autostart_enabled());
    ASSERT_TRUE(set_autostart(true, "/usr/bin/vexora-panel"));
    EXPECT_TRUE(autostart_enabled());
    EXPECT_EQ(read_file(entry), autostart_entry_text("/usr/bin/vexora-panel"));
    ASSERT_TRUE(set_autostart(false, "/usr/bin/vexora-panel"));
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_TRUE(set_autostart(false, "/usr/bin/vexora-panel")) << "already off: nothing to do";
}

// The entry's folder or the entry itself taken by something else: the message names the step and the path.
TEST(Autostart, AFailureNamesItsStepAndPath) {
    ScratchHome home;
    const fs::path folder = home.home() / ".config/autostart";
    const fs::path entry = folder / "vexora-panel.desktop";
    // Each failure text joins the step, the path and the system error, for a creation blocked by a
    // file, a write onto a directory and a removal of a directory.
    const struct Case {
        const char* what;
        bool enable;
        std::function<void()> arrange;
        std::string said; // after "Erreur : "
    } cases[] = {
        {"a file where the folder must be", true, [&] { write_file(folder, ""); },
         "Création de " + folder.string() + " : " + system_error_text(ENOTDIR)},
        {"a folder where the entry must be", true,
         [&] {
             fs::create_directories(entry);
             write_file(entry / "keep", "");
         },
         "Écriture de " + entry.string() + " : " + system_error_text(EISDIR)},
        {"a folder where the entry is removed", false,
         [&] {
             fs::create_directories(entry);
             write_file(entry / "keep", "");
         },
         "Suppression de " + entry.string() + " : " + system_error_text(EISDIR)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh, empty .config per case, so only that case's obstacle is in the way.
        fs::remove_all(home.home() / ".config");
        fs::create_directories(home.home() / ".config");
        c.arrange();
        const auto done = set_autostart(c.enable, "/usr/bin/vexora-panel");
        ASSERT_FALSE(done);
        EXPECT_EQ(autostart_failure_text(done.error()), c.said);
    }
}

// The service's journal through a stand-in journalctl: missing, exiting with a failure, or killed, each said in the
// journal card's words.
TEST(ServiceJournal, ItsFailureIsSaidAsTheCardSaysIt) {
    TempDir bin;
    // PATH holds only this directory, so journalctl is either the script written for the case or
    // absent.
    ScopedEnv path("PATH", bin.path().string());
    const struct Case {
        const char* what;
        std::optional<std::string> script; // journalctl's body; none: no journalctl
        std::string said;
    } cases[] = {
        {"missing", std::nullopt, "journalctl : " + system_error_text(ENOENT)},
        {"exits 1", "echo 'Failed to open journal' >&2\nexit 1\n", "journalctl a échoué (code Some(1))"},
        {"killed", "kill -KILL $$\n", "journalctl a échoué (code None)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Removes the previous case's script first, so the "missing" case and each script start
        // from an empty directory.
        fs::remove(bin.path() / "journalctl");
        if (c.script)
            write_script(bin.path() / "journalctl", *c.script);
        const auto journal = read_service_journal(12);
        ASSERT_FALSE(journal);
        EXPECT_EQ(journal_failure_text(journal.error()), c.said);
    }
}
