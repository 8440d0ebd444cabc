// The open-file dialog without a display: GTK missing or unable to open, the desktop portal (a stand-in on a private
// session bus started for the test), and the locale rule of the dialog's first use.

#include "config/driver_config.hpp"
#include "platform/file_dialog.hpp"
#include "platform/process.hpp"
#include "platform/system_text.hpp"
#include "standin_process.hpp"
#include "test_env.hpp"

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <libintl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr const char* kTitle = "Choisir le binaire du driver";

// No display of any kind and no session bus unless a test starts one.
struct NoDesktop {
    TempDir runtime;
    ScopedEnv display{"DISPLAY", std::nullopt}, wayland{"WAYLAND_DISPLAY", std::nullopt},
        bus{"DBUS_SESSION_BUS_ADDRESS", std::nullopt}, runtime_dir{"XDG_RUNTIME_DIR", runtime.path().string()},
        portal{"GTK_USE_PORTAL", std::nullopt}, backend{"GDK_BACKEND", std::nullopt};
};

// A child whose standard output goes to a file; killed and reaped when the object goes.
class Child {
public:
    Child(const std::string& program, std::vector<std::string> args, const fs::path& output,
          std::vector<std::pair<std::string, std::string>> environment = {}) {
        const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        SpawnRequest request{.program = program,
                             .args = std::move(args),
                             .stdin_target = StreamTarget::null(),
                             .stdout_target = StreamTarget::descriptor(fd),
                             .extra_environment = std::move(environment)};
        auto started = spawn_process(request);
        ::close(fd);
        if (!started)
            throw std::runtime_error("cannot start " + program + ": " + failure_text(started.error()));
        child_.emplace(std::move(*started));
    }
    ~Child() {
        (void)child_->kill();
        (void)child_->wait();
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    int pid() const { return child_->pid(); }

private:
    std::optional<ChildProcess> child_;
};

// A private session bus (dbus-daemon with a configuration of its own: no service is started on demand), set as the
// session bus of this process for the life of the object.
class PrivateBus {
public:
    PrivateBus() {
        write_file(dir_.path() / "bus.conf",
                   "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                   " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                   "<busconfig>\n  <type>session</type>\n  <listen>unix:path=" +
                       (dir_.path() / "bus").string() +
                       "</listen>\n  <auth>EXTERNAL</auth>\n"
                       "  <policy context=\"default\">\n    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                       "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n  </policy>\n</busconfig>\n");
        const fs::path address = dir_.path() / "address";
        daemon_.emplace("dbus-daemon",
                        std::vector<std::string>{"--config-file=" + (dir_.path() / "bus.conf").string(), "--nofork",
                                                 "--nopidfile", "--print-address"},
                        address);
        // The address is printed once the bus listens.
        if (!wait_until([&] { return read_file(address).find('\n') != std::string::npos; }))
            throw std::runtime_error("the private session bus did not start");
        std::string text = read_file(address);
        env_.emplace("DBUS_SESSION_BUS_ADDRESS", text.substr(0, text.find('\n')));
    }

private:
    TempDir dir_;
    std::optional<Child> daemon_;
    std::optional<ScopedEnv> env_;
};

// The stand-in portal on the current session bus, answering as `answer` says; its requests are in log().
class StandinPortal {
public:
    explicit StandinPortal(const std::string& answer) {
        const fs::path ready = dir_.path() / "ready";
        child_.emplace(
            STANDIN_PORTAL_PATH, std::vector<std::string>{}, dir_.path() / "output",
            std::vector<std::pair<std::string, std::string>>{{"STANDIN_PORTAL_ANSWER", answer},
                                                             {"STANDIN_PORTAL_LOG", (dir_.path() / "log").string()},
                                                             {"STANDIN_PORTAL_READY_FILE", ready.string()}});
        if (!wait_until([&] { return fs::exists(ready); }))
            throw std::runtime_error("the stand-in portal did not take its name");
    }
    std::string log() const { return fs::exists(dir_.path() / "log") ? read_file(dir_.path() / "log") : ""; }

private:
    TempDir dir_;
    std::optional<Child> child_;
};

DialogParent x11_parent(int* calls) {
    return DialogParent{
        .system = DialogParent::System::X11, .x11_window = 0x2a00007, .while_open = [calls] { ++*calls; }};
}

} // namespace

TEST(FileDialog, WithoutGtkNothingIsShownAndNothingIsAsked) {
    NoDesktop desktop;
    PrivateBus bus;
    StandinPortal portal("pick:/usr/bin/env");
    int calls = 0;
    FileDialogs dialogs("libgtk-3-absent.so.0");
    EXPECT_EQ(dialogs.pick_file(x11_parent(&calls), kTitle), std::nullopt);
    EXPECT_EQ(dialogs.pick_file(x11_parent(&calls), kTitle), std::nullopt);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(portal.log(), "");
}

TEST(FileDialog, WithoutDisplayOrPortalItIsUnavailable) {
    NoDesktop desktop;
    int calls = 0;
    FileDialogs dialogs;
    for (const auto system : {DialogParent::System::X11, DialogParent::System::Unknown}) {
        DialogParent parent = x11_parent(&calls);
        parent.system = system;
        EXPECT_EQ(dialogs.pick_file(parent, kTitle), std::nullopt);
    }
    EXPECT_EQ(calls, 0);
}

TEST(FileDialog, ThePortalGetsTheParentWindowAndTitle) {
    NoDesktop desktop;
    PrivateBus bus;
    TempDir files;
    const fs::path spaced = files.path() / "mes pilotes" / "pilote é";
    const fs::path invalid = files.path() / "pilote-\xff";
    struct Case {
        const char* what;
        DialogParent::System system;
        std::string wayland_handle; // what the compositor named the exported window
        std::string answer;
        std::optional<std::string> expected;
        const char* parent;
        bool waited; // the portal's answer was waited for, with the panel kept painted
    };
    const std::vector<Case> cases = {
        {"picked, space and accent", DialogParent::System::X11, "", "pick:" + spaced.string(), spaced.string(),
         "x11:2a00007", true},
        {"picked, invalid UTF-8", DialogParent::System::X11, "", "pick:" + invalid.string(),
         display_text(invalid.string()), "x11:2a00007", true},
        {"picked on Wayland, window exported", DialogParent::System::Wayland, "f3a9c2d1-7e4b-4c1a-9d2e-5b6a7c8d9e0f",
         "pick:" + spaced.string(), spaced.string(), "wayland:f3a9c2d1-7e4b-4c1a-9d2e-5b6a7c8d9e0f", true},
        {"cancelled on Wayland, window exported", DialogParent::System::Wayland, "h", "cancel", std::nullopt,
         "wayland:h", true},
        // A compositor without xdg-foreign: the dialog has no parent.
        {"picked on Wayland, no export", DialogParent::System::Wayland, "", "pick:" + spaced.string(), spaced.string(),
         "", true},
        {"cancelled", DialogParent::System::X11, "", "cancel", std::nullopt, "x11:2a00007", true},
        // The portal cannot help: GTK's own dialog is tried next, and without a display there is none.
        {"portal without a dialog", DialogParent::System::X11, "", "fail", std::nullopt, "x11:2a00007", true},
        {"portal error", DialogParent::System::X11, "", "error", std::nullopt, "x11:2a00007", false},
    };
    FileDialogs dialogs;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        StandinPortal portal(c.answer);
        int calls = 0;
        DialogParent parent = x11_parent(&calls);
        parent.system = c.system;
        parent.wayland_handle = c.wayland_handle;
        EXPECT_EQ(dialogs.pick_file(parent, kTitle), c.expected);
        const std::string log = portal.log();
        EXPECT_NE(log.find(std::string("parent=") + c.parent + "\ntitle=" + kTitle + "\nmodal=true\n"),
                  std::string::npos)
            << log;
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 4) << "one request: " << log;
        EXPECT_EQ(calls > 0, c.waited) << calls;
    }
}

// The dialog's first use sets the user's language for the labels of GTK's dialog; numbers and system messages stay
// as in the C locale, so config.json and .env are written byte for byte as before.
TEST(FileDialog, FrenchLabelsLeaveConfigBytesAlone) {
    NoDesktop desktop;
    TempDir locales;
    // fr_FR.UTF-8 compiled from the C library's definitions into a scratch folder (LOCPATH), whether or not the
    // machine has it.
    const auto made =
        run_command("localedef", {"-i", "fr_FR", "-f", "UTF-8", (locales.path() / "fr_FR.UTF-8").string()});
    ASSERT_TRUE(made && WIFEXITED(*made) && WEXITSTATUS(*made) == 0) << "localedef failed";
    ScratchHome home;
    ScopedEnv locpath("LOCPATH", locales.path().string()), lang("LANG", "fr_FR.UTF-8"),
        numeric("LC_NUMERIC", "fr_FR.UTF-8"), all("LC_ALL", std::nullopt), messages("LC_MESSAGES", std::nullopt),
        ctype("LC_CTYPE", std::nullopt), time("LC_TIME", "fr_FR.UTF-8"), language("LANGUAGE", std::nullopt);
    // The locale is there and writes numbers its own way.
    ASSERT_NE(std::setlocale(LC_NUMERIC, ""), nullptr);
    EXPECT_STREQ(std::localeconv()->decimal_point, ",");
    std::setlocale(LC_NUMERIC, "C");

    DriverConfig config;
    config.driver_binary = "/opt/pilote é/vexora-driver";
    config.device_port = "/dev/ttyUSB0";
    config.device_baud = 1234567;
    config.driver_host = "192.168.10.20";
    config.driver_port = 65535;
    config.mcf_mock = true;
    config.driver_mode = "cloud";
    config.wss_url = "wss://cloud.example.com/mcf/ws";
    config.api_key = "org_key123456789012";
    ASSERT_TRUE(save_config(config));
    const fs::path dir = home.config_directory();
    const std::string json_in_c = read_file(dir / "config.json"), env_in_c = read_file(dir / ".env");
    // Asked in a child: the C library keeps what it allocates for a locale found through LOCPATH, which the leak
    // checker would count.
    const auto error_text = [] { return run_in_child([] { return system_error_text(EACCES); }); };
    const std::string error_in_c = error_text();
    ASSERT_NE(json_in_c.find("1234567"), std::string::npos);

    // What the first dialog does: GTK is loaded, the language set, GTK initialised (no display here: no dialog).
    FileDialogs dialogs;
    EXPECT_EQ(dialogs.pick_file(DialogParent{.system = DialogParent::System::X11}, kTitle), std::nullopt);
    EXPECT_STREQ(std::setlocale(LC_MESSAGES, nullptr), "fr_FR.UTF-8");
    EXPECT_STREQ(std::setlocale(LC_CTYPE, nullptr), "fr_FR.UTF-8");
    for (const int category : {LC_NUMERIC, LC_TIME, LC_MONETARY, LC_COLLATE})
        EXPECT_STREQ(std::setlocale(category, nullptr), "C") << category;
    // GTK's own translations answer in French: the dialog's buttons.
    EXPECT_STREQ(::dgettext("gtk30", "_Cancel"), "A_nnuler");
    EXPECT_STREQ(::dgettext("gtk30", "_Open"), "_Ouvrir");

    ASSERT_TRUE(save_config(config));
    EXPECT_EQ(read_file(dir / "config.json"), json_in_c);
    EXPECT_EQ(read_file(dir / ".env"), env_in_c);
    EXPECT_EQ(load_config(), config);
    EXPECT_EQ(error_text(), error_in_c);
    // Made with that locale on the machine, the system's own French text.
    EXPECT_EQ(error_in_c, "Permission non accordée (os error 13)");
    std::setlocale(LC_ALL, "C");
}
