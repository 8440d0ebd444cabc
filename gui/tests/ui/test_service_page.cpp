// The service page driven through the real panel: its look in each state, and every button acting on real files
// in a scratch HOME. No systemd user instance runs on the test machines, so a stand-in "systemctl" first on PATH
// plays the service manager: it records each command line and keeps the service's state in a file.
#include "look/theme.hpp"
#include "platform/system_text.hpp"
#include "standin_process.hpp"
#include "standin_systemctl.hpp"
#include "test_env.hpp"
#include "ui_harness.hpp"

#include <cerrno>
#include <functional>
#include <gtest/gtest.h>
#include <sstream>
#include <string_view>

namespace fs = std::filesystem;

namespace {

// Labels as drawn on the page's filled buttons. The buttons() helper looks them up as recorded
// text.
constexpr const char* kInstall = "📦  Installer le service";
constexpr const char* kRemove = "🗑  Désinstaller";
constexpr const char* kStop = "■  Arrêter";
constexpr const char* kStart = "▶  Démarrer";
// The part after "##" is the widget's ID suffix, so the refresh button is found with widget()
// under this full label rather than by its drawn text.
constexpr const char* kRefresh = "🔄##service_refresh";
constexpr const char* kInformation =
    "ℹ  Le service lit sa configuration depuis le fichier .env dans le répertoire de config.";
// Every badge the page can show. badge() scans all three, so a frame that drew two at once gives a
// joined string that matches no single expected badge.
constexpr const char* kBadges[] = {"○ Non installé", "⏸ Arrêté", "● En cours"};

using Calls = std::vector<std::string>;
const std::string kIsActive =
    "--user show vexora-driver "
    "--property=LoadState,ActiveState,SubState,Result,NRestarts,ExecMainCode,ExecMainStatus,MainPID";

// The panel on its service page, in a scratch HOME, with a headless ImGui context.
struct Page {
    // Members are built before this body runs, in declaration order: home, then ui, then test. So
    // the panel is made inside the scratch HOME, and only its page is switched here.
    Page() { test.panel.tab = Tab::Service; }

    // The unit file's presence under the scratch HOME is what the tests take as "installed".
    fs::path unit() const { return home.home() / ".config/systemd/user/vexora-driver.service"; }
    // Writes a minimal unit so the page and query_service_state see an installed service. Its
    // parent directories are made first so the write has a place to go.
    void put_unit() {
        fs::create_directories(unit().parent_path());
        write_file(unit(), "[Unit]\n");
    }
    ControlPanel& panel() { return test.panel; }
    void frame() { ui.frame(test.panel); }
    void click(std::string_view label) { ui.click(test.panel, label); }
    const RecordedItem* widget(std::string_view label) const { return ui.items().widget(label); }
    // A filled button is an invisible button under its drawn text: the text is recorded with the button's rectangle.
    const RecordedItem* filled(std::string_view label) const { return ui.items().text(label); }
    // The one state badge on screen, if exactly one is.
    std::string badge() const {
        // Empty when no badge is drawn. With two drawn, the result is like "⏸ Arrêté + ● En
        // cours".
        std::string shown;
        for (const char* text : kBadges)
            if (ui.items().text(text))
                shown += shown.empty() ? text : std::string(" + ") + text;
        return shown;
    }
    // Returns the drawn buttons in this fixed order, not in screen order. Expectations such as
    // {kRemove, kStart} are written in the same order.
    std::vector<std::string> buttons() const {
        std::vector<std::string> shown;
        for (const char* label : {kInstall, kRemove, kStop, kStart})
            if (filled(label))
                shown.push_back(label);
        return shown;
    }
    // A fatal assertion here returns from this helper only. The calling test goes on with its
    // later checks.
    void expect_message(const std::string& text, bool is_error) {
        ASSERT_TRUE(panel().message.has_value());
        EXPECT_EQ(*panel().message, text);
        EXPECT_EQ(panel().message_is_error, is_error);
    }

    ScratchHome home;
    UiHarness ui;
    TestPanel test = make_test_panel();
};

// Page comes first among the bases, so its members exist before the gtest base. The free-standing
// test further down builds its own Page per case instead.
struct ServicePageTest : Page, ::testing::Test {};

} // namespace

TEST_F(ServicePageTest, EachStateShowsItsBadgeButtonsAndInformationBox) {
    struct Button {
        const char* label;
        float width;
    };
    struct Case {
        ServiceState state;
        const char* badge;
        ImU32 colour;
        std::vector<Button> buttons;
        bool information;
    };
    // Widths and the 32-point height are in points. The harness runs at scale 1 here, so
    // rectangles compare directly with these numbers.
    const Case cases[] = {
        {ServiceState::NotInstalled, "○ Non installé", colour::rgb(120, 120, 130), {{kInstall, 190}}, false},
        {ServiceState::Stopped, "⏸ Arrêté", colour::rgb(204, 148, 0), {{kRemove, 150}, {kStart, 120}}, true},
        {ServiceState::Running, "● En cours", colour::rgb(34, 168, 80), {{kRemove, 150}, {kStop, 110}}, true},
    };
    // The same panel is redrawn with only its state changed. Each case therefore also shows that
    // nothing from the previous state's frame lingers.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.badge);
        panel().service_state = c.state;
        frame();

        const RecordedItem* heading = ui.items().text("Service système");
        const RecordedItem* subtitle = ui.items().text("systemd — service utilisateur");
        const RecordedItem* caption = ui.items().text("État du service");
        ASSERT_TRUE(heading && subtitle && caption);
        // The heading is 17 points in a dark colour. The subtitle and caption share the smaller
        // grey style checked just below.
        EXPECT_EQ(heading->text_size, 17.f);
        EXPECT_EQ(heading->colour, colour::rgb(30, 30, 50));
        for (const RecordedItem* grey : {subtitle, caption}) {
            EXPECT_EQ(grey->text_size, 11.5f);
            EXPECT_EQ(grey->colour, colour::rgb(120, 120, 130));
        }
        EXPECT_LT(heading->rect.max.y, subtitle->rect.min.y);
        EXPECT_LT(subtitle->rect.max.y, caption->rect.min.y);

        EXPECT_EQ(badge(), c.badge);
        const RecordedItem* badge = ui.items().text(c.badge);
        ASSERT_NE(badge, nullptr);
        EXPECT_EQ(badge->colour, c.colour);
        EXPECT_EQ(badge->text_size, 12.5f);
        // Caption, 8 points plus the pill's margin, badge; all of the row centred on one line.
        EXPECT_FLOAT_EQ(badge->rect.min.x - caption->rect.max.x, 8.f + 8.f);
        // The badge's vertical centre is the reference line; the caption and the refresh button
        // must each sit within half a point of it.
        const float row_centre = (badge->rect.min.y + badge->rect.max.y) / 2;
        EXPECT_NEAR((caption->rect.min.y + caption->rect.max.y) / 2, row_centre, 0.5f);

        // The refresh button ends at the box's right edge less its margin: the page is 840 - 2 × 18 wide.
        const RecordedItem* refresh = widget(kRefresh);
        ASSERT_NE(refresh, nullptr);
        // 840 − 18 − 14 = 808, so the refresh button's right edge is checked against that x.
        EXPECT_FLOAT_EQ(refresh->rect.max.x, 840.f - 18.f - 14.f);
        EXPECT_NEAR((refresh->rect.min.y + refresh->rect.max.y) / 2, row_centre, 0.5f);

        std::vector<std::string> expected_buttons;
        for (const Button& b : c.buttons)
            expected_buttons.push_back(b.label);
        EXPECT_EQ(buttons(), expected_buttons);
        // Holds the last checked button so that each next one is tested for an 8-point gap on the
        // same row. The first one must start at the page margin, x = 18.
        const RecordedItem* previous = nullptr;
        for (const Button& b : c.buttons) {
            const RecordedItem* button = filled(b.label);
            ASSERT_NE(button, nullptr);
            EXPECT_EQ(button->rect.width(), b.width) << b.label;
            EXPECT_EQ(button->rect.height(), 32.f) << b.label;
            EXPECT_GT(button->rect.min.y, refresh->rect.max.y) << b.label;
            EXPECT_EQ(button->colour, colour::white);
            if (previous) {
                EXPECT_EQ(button->rect.min.x - previous->rect.max.x, 8.f) << b.label;
                EXPECT_EQ(button->rect.min.y, previous->rect.min.y) << b.label;
            } else {
                EXPECT_EQ(button->rect.min.x, 18.f) << b.label;
            }
            previous = button;
        }

        const RecordedItem* information = ui.items().text(kInformation);
        // ASSERT so an unexpected or missing box ends the case. When the box is present, previous
        // is not null, since every case lists at least one button.
        ASSERT_EQ(information != nullptr, c.information);
        if (information) {
            EXPECT_EQ(information->text_size, 12.f);
            EXPECT_EQ(information->colour, colour::rgb(60, 60, 90));
            EXPECT_GT(information->rect.min.y, previous->rect.max.y);
        }
    }
}

TEST_F(ServicePageTest, ButtonRowWrapsWhenThePageIsTooNarrow) {
    // 150 + 8 + 120 points do not fit in a page 300 - 2 × 18 wide: the start button goes under the remove button.
    ImGui::SetCurrentContext(ui.context());
    ImGui::GetIO().DisplaySize = ImVec2(300, 640);
    panel().service_state = ServiceState::Stopped;
    frame();
    const RecordedItem* remove = filled(kRemove);
    const RecordedItem* start = filled(kStart);
    ASSERT_TRUE(remove && start);
    EXPECT_EQ(start->rect.min.x, remove->rect.min.x);
    EXPECT_GT(start->rect.min.y, remove->rect.max.y);
    EXPECT_EQ(start->rect.width(), 120.f);
}

TEST_F(ServicePageTest, HoveringRefreshShowsItsHoverText) {
    frame();
    // The hover text is drawn only while the pointer rests on the button, so it must be absent
    // after a plain frame.
    EXPECT_EQ(ui.items().text("Actualiser le statut"), nullptr);
    ui.hover(panel(), kRefresh);
    EXPECT_NE(ui.items().text("Actualiser le statut"), nullptr);
}

// The service's "Démarrer" is checked as the panel's own start: a known cause is said and systemctl is not asked.
TEST_F(ServicePageTest, StartOfTheServiceIsCheckedFirst) {
    StandinSystemctl systemctl;
    put_unit();
    const fs::path plain = home.home() / "vexora-driver";
    write_file(plain, "#!/bin/sh\nexec sleep 600\n");
    // Dropping every execute bit leaves a file that exists but cannot run. This is what the "not
    // executable" case needs.
    fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
    const struct {
        const char* what;
        std::string program;
        std::string device;
        std::string message;
    } cases[] = {
        {"program missing", "/nonexistent/vexora-driver", "",
         "Le programme du driver est introuvable : /nonexistent/vexora-driver. Choisissez-le dans Paramètres → "
         "Binaire driver."},
        {"not executable", plain.string(), "",
         "Le fichier " + plain.string() +
             " n'est pas autorisé à se lancer comme programme. Autorisez son lancement avec le bouton ci-dessous."},
        {"device missing", "/bin/sh", "/nonexistent/ttyUSB9",
         "L'appareil MCF n'est pas branché, ou pas sur /nonexistent/ttyUSB9. Branchez-le"},
    };
    // Stopped is the state in which the page offers the start button.
    panel().service_state = ServiceState::Stopped;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        panel().config.driver_binary = c.program;
        panel().config.device_port = c.device;
        panel().config.driver_port = closed_port();
        frame();
        // Drains whatever the frame itself sent, so the comparison below sees only what the click
        // caused. Here that must be nothing.
        systemctl.take_call_lines();
        click(kStart);
        EXPECT_EQ(systemctl.take_call_lines(), Calls{});
        ASSERT_TRUE(panel().message.has_value());
        // Prefix match, because messages may go on past the part given; the device message, for
        // instance, continues after "Branchez-le".
        EXPECT_TRUE(panel().message->starts_with(c.message)) << *panel().message;
        EXPECT_TRUE(panel().message_is_error);
    }
}

TEST_F(ServicePageTest, InstallWithoutDriverPathWritesAndRunsNothing) {
    StandinSystemctl systemctl;
    frame();
    click(kInstall);
    expect_message("Configurez le chemin du binaire d'abord.", true);
    EXPECT_EQ(panel().service_state, ServiceState::NotInstalled);
    // With no program path, neither settings file nor unit is written and no address is published
    // to the poller.
    EXPECT_FALSE(fs::exists(home.config_directory() / "config.json"));
    EXPECT_FALSE(fs::exists(home.config_directory() / ".env"));
    EXPECT_FALSE(fs::exists(unit()));
    EXPECT_EQ(systemctl.take_call_lines(), Calls{});
    EXPECT_EQ(test.addresses.take_latest(), std::nullopt);
}

TEST_F(ServicePageTest, InstallStartStopRemoveThroughTheServiceManager) {
    StandinSystemctl systemctl;
    const std::string driver = (home.home() / "bin/vexora-driver").string();
    // The program and the device are there: the checks before the service's start find nothing.
    fs::create_directories(home.home() / "bin");
    // A script that just sleeps gives a real executable path, so the pre-start check passes. The
    // empty file at the device path below does the same for the device.
    write_script(driver, "exec sleep 600");
    const std::string device = (home.home() / "ttyUSB3").string();
    write_file(device, "");
    panel().config.driver_binary = driver;
    panel().config.device_port = device; // an unsaved edit: the install saves it first
    panel().config.driver_port = 38930;  // saved by the install, so the poller moves there
    frame();

    struct Step {
        const char* button;
        Calls calls;
        const char* message;
        const char* badge;
        std::vector<std::string> buttons;
        bool unit_present;
    };
    // Each step's clicks build on the one before: install, start, stop, start again, remove.
    const Step steps[] = {
        {kInstall,
         {"--user daemon-reload", "--user enable vexora-driver", kIsActive},
         "Service installé et activé.",
         "⏸ Arrêté",
         {kRemove, kStart},
         true},
        {kStart,
         {"--user start --no-block vexora-driver", kIsActive},
         "Service démarré.",
         "● En cours",
         {kRemove, kStop},
         true},
        {kStop,
         {"--user stop --no-block vexora-driver", kIsActive},
         "Service arrêté.",
         "⏸ Arrêté",
         {kRemove, kStart},
         true},
        {kStart,
         {"--user start --no-block vexora-driver", kIsActive},
         "Service démarré.",
         "● En cours",
         {kRemove, kStop},
         true},
        // Removing sets the state without asking the service manager.
        {kRemove,
         {"--user stop --no-block vexora-driver", "--user disable vexora-driver", "--user daemon-reload"},
         "Service désinstallé.",
         "○ Non installé",
         {kInstall},
         false},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.button);
        click(step.button);
        // take_call_lines empties the record, so each step compares only the commands its own
        // click ran.
        EXPECT_EQ(systemctl.take_call_lines(), step.calls);
        expect_message(step.message, false);
        // Drawn after the click, so the badge and buttons reflect the state the action left.
        frame();
        EXPECT_EQ(badge(), step.badge);
        EXPECT_EQ(buttons(), step.buttons);
        EXPECT_EQ(ui.items().text(kInformation) != nullptr, step.unit_present);
        EXPECT_EQ(fs::exists(unit()), step.unit_present);
        // Only the install writes files. Its unit carries the program path, and the saved settings
        // carry both the program and the unsaved device edit.
        if (std::string_view(step.button) == kInstall) {
            EXPECT_NE(read_file(unit()).find("\nExecStart=" + driver + "\n"), std::string::npos);
            const std::string config = read_file(home.config_directory() / "config.json");
            EXPECT_NE(config.find("\"driver_binary\": \"" + driver + "\""), std::string::npos) << config;
            EXPECT_NE(config.find(device), std::string::npos) << config;
            EXPECT_NE(read_file(home.config_directory() / ".env").find("DEVICE_PORT=" + device), std::string::npos);
            // The install publishes the saved address, so the poller follows it to port 38930.
            const auto saved = test.addresses.take_latest();
            ASSERT_TRUE(saved);
            EXPECT_EQ(saved->host, "127.0.0.1");
            EXPECT_EQ(saved->port, 38930);
        }
    }
}

TEST(ServicePage, FailedActionsKeepTheStateAndShowTheError) {
    struct Case {
        const char* name;
        ServiceState state;
        std::function<void(Page&, StandinSystemctl&)> arrange;
        const char* button;
        std::string message;
        Calls calls;
    };
    const Case cases[] = {
        {"reload fails", ServiceState::NotInstalled, [](Page&, StandinSystemctl& s) { s.fail("daemon-reload", 1); },
         kInstall, "Erreur installation : systemctl a échoué (code Some(1))", Calls{"--user daemon-reload"}},
        {"enable fails", ServiceState::NotInstalled, [](Page&, StandinSystemctl& s) { s.fail("enable", 4); }, kInstall,
         "Erreur installation : systemctl a échoué (code Some(4))",
         Calls{"--user daemon-reload", "--user enable vexora-driver"}},
        {"unit directory blocked by a file", ServiceState::NotInstalled,
         [](Page& t, StandinSystemctl&) {
             // The systemd directory is made, then a plain file is put where the "user" directory
             // goes. Creating it then fails with ENOTDIR before any systemctl call.
             fs::create_directories(t.unit().parent_path().parent_path());
             write_file(t.unit().parent_path(), "");
         },
         kInstall, "Erreur installation : Impossible de créer le répertoire systemd : " + system_error_text(ENOTDIR),
         Calls{}},
        {"unit cannot be removed", ServiceState::Stopped,
         [](Page& t, StandinSystemctl&) { fs::create_directories(t.unit()); }, kRemove,
         "Erreur désinstallation : Suppression service : " + system_error_text(EISDIR),
         Calls{"--user stop --no-block vexora-driver", "--user disable vexora-driver"}},
        {"stop fails", ServiceState::Running, [](Page&, StandinSystemctl& s) { s.fail("stop", 5); }, kStop,
         "Erreur : systemctl a échoué (code Some(5))", Calls{"--user stop --no-block vexora-driver"}},
        {"start fails", ServiceState::Stopped, [](Page&, StandinSystemctl& s) { s.fail("start", 1); }, kStart,
         "Erreur : systemctl a échoué (code Some(1))", Calls{"--user start --no-block vexora-driver"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Page t;
        StandinSystemctl systemctl;
        t.panel().config.driver_binary = "/bin/sh"; // there: the check before the service's start finds nothing
        t.panel().config.driver_port = closed_port();
        t.panel().service_state = c.state;
        c.arrange(t, systemctl);
        t.frame();
        // Taken before the click, to prove a failed action leaves the badge and buttons as they
        // were.
        const std::string badge_before = t.badge();
        const std::vector<std::string> buttons_before = t.buttons();
        t.click(c.button);
        EXPECT_EQ(systemctl.take_call_lines(), c.calls);
        t.expect_message(c.message, true);
        EXPECT_EQ(t.panel().service_state, c.state);
        t.frame();
        EXPECT_EQ(t.badge(), badge_before);
        EXPECT_EQ(t.buttons(), buttons_before);
    }
}

TEST_F(ServicePageTest, RefreshChangesTheBadgeAndTheButtonsAndAnEndNobodyAskedForIsSaid) {
    StandinSystemctl systemctl;
    put_unit();
    panel().service_state = ServiceState::Stopped;
    // A success message already shown. The first step checks that a service becoming active keeps
    // it unchanged.
    panel().report("Driver démarré (PID 42)", false);
    frame();

    struct Step {
        const char* name;
        std::function<void()> arrange;
        const char* badge;
        Calls calls;
        const char* message;
        bool is_error;
    };
    // The third step expects no systemctl call: without the unit file the state is "not installed"
    // and the manager is not asked. The earlier red message stays.
    const Step steps[] = {
        {"service became active",
         [&] { systemctl.set_active(true); },
         "● En cours",
         {kIsActive},
         "Driver démarré (PID 42)",
         false},
        // Stopped by someone else: the driver is gone, and the window says so in red.
        {"service ended",
         [&] { systemctl.set_active(false); },
         "⏸ Arrêté",
         {kIsActive},
         "Le service du driver a été arrêté.",
         true},
        {"unit removed by hand",
         [&] { fs::remove(unit()); },
         "○ Non installé",
         {},
         "Le service du driver a été arrêté.",
         true},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.arrange();
        click(kRefresh);
        EXPECT_EQ(systemctl.take_call_lines(), step.calls);
        frame();
        EXPECT_EQ(badge(), step.badge);
        expect_message(step.message, step.is_error);
    }
}

TEST_F(ServicePageTest, WithoutSystemctlAnInstalledServiceIsStoppedAndCannotStart) {
    // An empty directory as PATH means no systemctl can be found at all.
    TempDir empty;
    ScopedEnv path("PATH", empty.path().string());
    put_unit();
    // With the unit file present but no service manager to ask, the queried state comes out as
    // Stopped.
    panel().service_state = query_service_state();
    frame();
    EXPECT_EQ(badge(), "⏸ Arrêté");
    click(kStart);
    // The failure to launch systemctl is reported with the system's text for ENOENT. The badge and
    // the start button then stay as they were.
    expect_message("Erreur : systemctl: " + system_error_text(ENOENT), true);
    frame();
    EXPECT_EQ(badge(), "⏸ Arrêté");
    EXPECT_NE(filled(kStart), nullptr);
}

TEST_F(ServicePageTest, TheAutostartChoiceWritesAndRemovesTheSessionsEntry) {
    const fs::path entry = home.home() / ".config/autostart/vexora-panel.desktop";
    const std::string box = "Ouvrir le panneau à l'ouverture de session";
    click(box);
    ASSERT_TRUE(fs::exists(entry));
    // /proc/self/exe names the running test binary. The entry's Exec line must quote that path and
    // pass --background.
    const std::string program = fs::read_symlink("/proc/self/exe").string();
    EXPECT_NE(read_file(entry).find("\nExec=\"" + program + "\" --background\n"), std::string::npos)
        << read_file(entry);
    expect_message("Le panneau s'ouvrira à l'ouverture de session.", false);
    // A second click on the same box unchecks it, and the entry file is removed.
    click(box);
    EXPECT_FALSE(fs::exists(entry));
    expect_message("Le panneau ne s'ouvrira plus à l'ouverture de session.", false);
}
