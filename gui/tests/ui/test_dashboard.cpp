// The dashboard page, drawn for real without a window.
#include "look/theme.hpp"
#include "standin_process.hpp"
#include "standin_systemctl.hpp"
#include "test_env.hpp"
#include "ui_harness.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>

namespace fs = std::filesystem;

// Each case hands the panel one status and a configured program, draws one frame and checks what
// that frame recorded: the top bar's driver badge, the version line, the device badge and the path
// warning. Traced: "stopped, path set" keeps the default status, so both badges say stopped and
// unplugged, but its non-empty driver_binary removes the warning that "no result yet" shows.
// Across these cases the warning shows only when no program is set and the driver is not running.
TEST(Dashboard, CardsAndWarningFollowTheStatus) {
    ScratchHome home;
    // The status braces are read here, from the cases, as running, version and then two flags.
    // "mock wins over ready" sets both flags and gets the mock badge in accent colour, not
    // "Connecté".
    const struct Case {
        const char* name;
        DriverStatus status;
        std::string driver_binary;
        const char* driver_badge;
        ImU32 driver_colour;
        const char* version; // nullptr: no version line
        const char* device_badge;
        ImU32 device_colour;
        bool warning;
    } cases[] = {
        {"no result yet", {}, "", "○ Arrêté", colour::error, nullptr, "○ Non connecté", colour::amber, true},
        {"stopped, path set", {}, "/opt/d", "○ Arrêté", colour::error, nullptr, "○ Non connecté", colour::amber, false},
        {"running with version",
         {true, "1.4.2", false, true},
         "",
         "● En cours",
         colour::success,
         "v1.4.2",
         "● Connecté",
         colour::success,
         false},
        {"running without version",
         {true, "", false, false},
         "",
         "● En cours",
         colour::success,
         nullptr,
         "○ Non connecté",
         colour::amber,
         false},
        {"mock wins over ready",
         {true, "2", true, true},
         "",
         "● En cours",
         colour::success,
         "v2",
         "⚙ Mode mock (simulé)",
         colour::accent,
         false},
    };
    // One harness serves every case. Each case gets a fresh panel, so only the harness's recording
    // carries from frame to frame, and ui.items() is read after each case's own frame.
    UiHarness ui;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DriverConfig config;
        config.driver_binary = c.driver_binary;
        // make_test_panel returns the panel together with what feeds it, so take_status can place
        // the status in the panel before the frame that draws from it.
        auto test = make_test_panel(config);
        take_status(test, c.status);
        ui.frame(test.panel);
        // ASSERT rather than EXPECT: if the page title is missing the page did not draw, and the
        // finer checks below would only add noise.
        ASSERT_NE(ui.items().text("Statut en temps réel"), nullptr);
        // The server address line is drawn in every case, running or not.
        EXPECT_NE(ui.items().text("http://127.0.0.1:38917"), nullptr);
        // The top bar shows the driver state too: the badge is the one drawn at 12.5.
        const RecordedItem* badge = nullptr;
        // The badge text also appears at other sizes on the page. The 12.5-point size picks the
        // top bar's copy, and the last match wins.
        for (const auto& item : ui.items().items)
            if (item.is_text && item.label == c.driver_badge && item.text_size == 12.5f)
                badge = &item;
        ASSERT_NE(badge, nullptr);
        EXPECT_EQ(badge->colour, c.driver_colour);
        bool version_line = false;
        // Any 11-point text starting with "v" counts as the version line. Comparing it to "" when
        // no version is expected makes a stray line fail on its label as well as on the count
        // below.
        for (const auto& item : ui.items().items)
            if (item.is_text && item.text_size == 11.f && item.label.starts_with("v")) {
                version_line = true;
                EXPECT_EQ(item.label, c.version ? c.version : "");
            }
        // This catches the other direction: a version was expected but no line was drawn.
        EXPECT_EQ(version_line, c.version != nullptr);
        // text() looks an item up by its exact label. A badge drawn with another symbol or wording
        // is therefore not found, and the ASSERT stops the case.
        const RecordedItem* device = ui.items().text(c.device_badge);
        ASSERT_NE(device, nullptr);
        EXPECT_EQ(device->colour, c.device_colour);
        const RecordedItem* warning =
            ui.items().text("⚠  Configurez le chemin du binaire driver dans l'onglet Paramètres.");
        // Present exactly when the case says so. When present it must be amber, as a warning and
        // not an error.
        EXPECT_EQ(warning != nullptr, c.warning);
        if (warning) {
            EXPECT_EQ(warning->colour, colour::amber);
        }
    }
}

// A version is whatever the program on the driver's port sends: it is drawn on one line, inside its card.
TEST(Dashboard, VersionIsOneLineCutToItsCard) {
    ScratchHome home;
    // Builds a string of count copies of piece. For example, repeat("a\n", 32) is 64 characters
    // holding 32 line feeds.
    const auto repeat = [](const std::string& piece, std::size_t count) {
        std::string text;
        for (std::size_t i = 0; i < count; ++i)
            text += piece;
        return text;
    };
    // The NUL is kept in a std::string of length one. A '\0' written inside a literal would end
    // the const char* there, and everything after it would be lost when the string is built.
    const std::string nul(1, '\0');
    const struct Case {
        const char* name;
        std::string version;
        // The expected labels show how the page cleans a version. In "line feeds and a tab", each
        // of the three line feeds and the tab becomes one space, giving "v1.0   ⚠ Mise à jour
        // requise".
        std::string drawn; // empty: too long, checked by its width
    } cases[] = {
        {"short", "1.4.2", "v1.4.2"},
        {"line feeds and a tab", "1.0\n\n\n⚠ Mise à jour\trequise", "v1.0   ⚠ Mise à jour requise"},
        {"NUL, ESC, DEL and a C1 control", "2" + nul + "\x1b[31m\x7f\xc2\x85\xc2\x9b", "v2��[31m� �"},
        {"invalid UTF-8", "3\xff\xfe", "v3��"},
        {"64 digits", std::string(64, '7'), ""},
        {"64 CJK characters", repeat("中", 64), ""},
        {"64 characters with line feeds", repeat("a\n", 32) + repeat("b", 32), ""},
        {"64 KiB", std::string(64 * 1024 - 16, 'v'), ""},
    };
    // Each case draws into a fresh panel below. The "64 KiB" case is 65520 'v' characters (64 ×
    // 1024 − 16), which takes the cut to its extreme.
    UiHarness ui;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto test = make_test_panel(DriverConfig{});
        // The driver is running with this version, and both flags are off, so the version line is
        // the only thing that changes between cases.
        take_status(test, {true, c.version, false, false});
        ui.frame(test.panel);
        const RecordedItem* version = nullptr;
        // The last 11-point text starting with "v" is taken. Every drawn version carries the "v"
        // prefix, so even the all-'v' case is found this way.
        for (const auto& item : ui.items().items)
            if (item.is_text && item.text_size == 11.f && item.label.starts_with("v"))
                version = &item;
        ASSERT_NE(version, nullptr);
        // The left edges of the running badge and the "Appareil MCF" card mark where the first
        // card begins and where the second one starts.
        const RecordedItem* running = ui.find("● En cours");
        const RecordedItem* device = ui.find("Appareil MCF");
        ASSERT_NE(running, nullptr);
        ASSERT_NE(device, nullptr);
        EXPECT_EQ(version->label.find('\n'), std::string::npos);
        // One line of 11-point text, ending before the second card begins.
        EXPECT_LT(version->rect.height(), 11.f * 1.5f);
        // The text must end more than 14 points before the device card's left edge, so a long
        // version never runs into the next card.
        EXPECT_LT(version->rect.max.x, device->rect.min.x - 14.f);
        // Short and cleaned versions are compared whole. The continue skips the cut checks, which
        // apply only to versions too long for the card.
        if (!c.drawn.empty()) {
            EXPECT_EQ(version->label, c.drawn);
            continue;
        }
        EXPECT_TRUE(version->label.ends_with("…")) << version->label;
        // Cut where the card ends: it fills at least most of the card's width.
        EXPECT_GT(version->rect.width(), (device->rect.min.x - running->rect.min.x) * 0.6f);
    }
}

TEST(Dashboard, ButtonsHaveTheirSizesAndCallTheirOperations) {
    ScratchHome home;
    // A driver that answers on its own port with version 3.1.0. The panel is pointed at that port
    // below.
    StandinDriver driver(StandinOptions{{"STANDIN_VERSION", "3.1.0"}});
    UiHarness ui;
    DriverConfig config;
    config.driver_port = driver.port();
    auto test = make_test_panel(config);
    // The buttons exist only once a frame has drawn them, so one frame is recorded before sizes
    // are read or clicks are made.
    ui.frame(test.panel);

    const RecordedItem* start = ui.items().text("▶  Démarrer");
    const RecordedItem* stop = ui.items().text("■  Arrêter");
    ASSERT_NE(start, nullptr);
    ASSERT_NE(stop, nullptr);
    // Fixed sizes: Démarrer is 140 × 30 and Arrêter 120 × 30. Démarrer must end before Arrêter
    // begins, so they sit side by side without overlapping.
    EXPECT_EQ(start->rect.width(), 140.f);
    EXPECT_EQ(start->rect.height(), 30.f);
    EXPECT_EQ(stop->rect.width(), 120.f);
    EXPECT_EQ(stop->rect.height(), 30.f);
    EXPECT_LT(start->rect.max.x, stop->rect.min.x);

    // Refresh probes the address as it stands in the configuration, beside the window; its result comes as the
    // poller's do.
    ui.click(test.panel, "🔄 Actualiser##dashboard_refresh");
    // The probe answers off the window's thread. Its result reaches status only through
    // collect_status, so the wait calls it on every try.
    EXPECT_TRUE(wait_until([&] {
        test.panel.collect_status();
        return test.panel.status.running;
    }));
    EXPECT_EQ(test.panel.status.version, "3.1.0");
    EXPECT_FALSE(test.panel.message.has_value()); // a refresh reports nothing

    // Start with no path configured: the launcher's message, nothing started.
    ui.click(test.panel, "▶  Démarrer");
    ASSERT_TRUE(test.panel.message.has_value());
    EXPECT_EQ(*test.panel.message, "Chemin du driver non configuré (onglet Paramètres).");
    EXPECT_TRUE(test.panel.message_is_error);
    EXPECT_FALSE(test.panel.driver_child.has_value());

    // Stop with no child of ours and no driver program running: nothing is found, and with no driver known to
    // run that is no failure.
    ui.click(test.panel, "■  Arrêter");
    // The message from the start click above is replaced. Not finding a driver to stop counts as
    // information, not an error, since none was known to run.
    EXPECT_EQ(*test.panel.message, "Le driver est déjà arrêté.");
    EXPECT_FALSE(test.panel.message_is_error);
}

TEST(Dashboard, WhatAnswersOnThePortIsTheDriverOnlyWhenItRunsTheConfiguredProgram) {
    ScratchHome home;
    StandinDriver driver(StandinOptions{{"STANDIN_VERSION", "3.1.0"}});
    UiHarness ui;
    // The same running driver answers in both passes. Only the configured program differs, and it
    // alone decides whether what answers counts as the driver.
    for (const bool configured : {false, true}) {
        SCOPED_TRACE(configured ? "the stand-in is the configured driver" : "another program");
        DriverConfig config;
        config.driver_port = driver.port();
        // In the first pass the configured path names a program other than the one listening, so
        // the answer on the port belongs to "another program".
        config.driver_binary = configured ? STANDIN_DRIVER_PATH : "/opt/vexora/vexora-driver";
        auto test = make_test_panel(config);
        ui.click(test.panel, "🔄 Actualiser##dashboard_refresh");
        // status.running becomes true in both passes: something answers on the port. The frame
        // below shows the difference between the two.
        EXPECT_TRUE(wait_until([&] {
            test.panel.collect_status();
            return test.panel.status.running;
        }));
        ui.frame(test.panel);
        // The sentence names the configured port, built the same way the panel formats it.
        const std::string other = "Un autre programme répond sur le port " + std::to_string(driver.port());
        EXPECT_EQ(ui.items().text(other) != nullptr, !configured);
        EXPECT_EQ(ui.items().text("● En cours") != nullptr, configured);
        if (configured) { // "Démarrer" while this shop's driver answers starts nothing
            ui.click(test.panel, "▶  Démarrer");
            EXPECT_EQ(*test.panel.message, "Le driver est déjà en cours.");
            EXPECT_FALSE(test.panel.message_is_error);
            EXPECT_FALSE(test.panel.driver_child.has_value());
        }
    }
}

TEST(Dashboard, WhileTheUserServiceHoldsTheDriverStartAndStopGoThroughIt) {
    ScratchHome home;
    StandinSystemctl systemctl(home);
    UiHarness ui;
    // The unit's program: present, or missing (the panel's own launcher would fail on it, and a start of the
    // service is refused before systemctl is asked).
    const fs::path present = write_script(home.home() / "vexora-driver", "exec sleep 600");
    const std::string missing = "/nonexistent/vexora-driver";
    // Every click in these cases starts with one query of these unit properties. A successful
    // start or stop is followed by a second query, which is why those cases expect show twice.
    const std::string show = "--user show vexora-driver "
                             "--property=LoadState,ActiveState,SubState,Result,NRestarts,ExecMainCode,ExecMainStatus,"
                             "MainPID\n";
    // The unit is between runs, and systemd is about to restart the driver for the second time.
    // The cases below treat this as the service still holding the driver.
    const std::string restart_window = "ActiveState=activating\nSubState=auto-restart\nNRestarts=2";
    const struct Case {
        const char* name;
        std::string program;
        std::string unit;      // what show prints
        const char* fail_verb; // nullptr: systemctl succeeds
        const char* button;
        std::string calls;
        std::string message;
        bool is_error;
        ServiceState state_after;
    } cases[] = {
        {"stop, active", present.string(), "active", nullptr, "■  Arrêter",
         show + "--user stop --no-block vexora-driver\n" + show,
         "Service arrêté (systemctl --user stop vexora-driver).", false, ServiceState::Stopped},
        {"start, active", present.string(), "active", nullptr, "▶  Démarrer",
         show + "--user start --no-block vexora-driver\n" + show,
         "Service démarré (systemctl --user start vexora-driver).", false, ServiceState::Running},
        {"stop fails", present.string(), "active", "stop", "■  Arrêter",
         show + "--user stop --no-block vexora-driver\n", "Erreur arrêt : systemctl a échoué (code Some(5))", true,
         ServiceState::Running},
        {"start fails", present.string(), "active", "start", "▶  Démarrer",
         show + "--user start --no-block vexora-driver\n", "Erreur démarrage : systemctl a échoué (code Some(5))", true,
         ServiceState::Running},
        // While systemd waits to restart the driver, the driver is still the service's: no second one beside it.
        {"start, waiting to restart", present.string(), restart_window, nullptr, "▶  Démarrer",
         show + "--user start --no-block vexora-driver\n" + show,
         "Service démarré (systemctl --user start vexora-driver).", false, ServiceState::Running},
        {"stop, waiting to restart", present.string(), restart_window, nullptr, "■  Arrêter",
         show + "--user stop --no-block vexora-driver\n" + show,
         "Service arrêté (systemctl --user stop vexora-driver).", false, ServiceState::Stopped},
        // Checked before systemctl is asked: a missing program.
        {"start, program missing", missing, "active", nullptr, "▶  Démarrer", show,
         "Le programme du driver est introuvable : " + missing + ". Choisissez-le dans Paramètres → Binaire driver.",
         true, ServiceState::Running},
        // Installed but not active: the panel's own stopper and launcher, after the one query.
        {"stop, inactive", present.string(), "inactive", nullptr, "■  Arrêter", show, "Le driver est déjà arrêté.",
         false, ServiceState::Stopped},
        {"start, inactive", missing, "inactive", nullptr, "▶  Démarrer", show,
         "Binaire introuvable : " + missing + "\n→ Vérifiez le chemin dans l'onglet Paramètres.", true,
         ServiceState::Stopped},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A bare state becomes a property line; for example, "active" is sent as
        // "ActiveState=active". restart_window already contains '=' and is passed as it is.
        systemctl.set_properties(c.unit.find('=') == std::string::npos ? "ActiveState=" + c.unit : c.unit);
        // Both verbs are set back to succeeding on every case, so the failure code set by an
        // earlier case cannot leak into the next. Then at most one verb gets code 5, which appears
        // as "code Some(5)".
        systemctl.fail("stop", 0);
        systemctl.fail("start", 0);
        if (c.fail_verb)
            systemctl.fail(c.fail_verb, 5);
        // A panel that has not heard from the service manager yet: it asks at the click.
        DriverConfig config;
        config.driver_binary = c.program;
        // Nothing listens on this port, so the panel's choice depends only on what the service
        // manager reports.
        config.driver_port = closed_port();
        config.mcf_mock = true;
        auto test = make_test_panel(config);
        ui.frame(test.panel);
        // Calls made while the frame was drawn are thrown away, so the comparison below covers
        // only the click's own calls.
        systemctl.take_calls();
        ui.click(test.panel, c.button);
        // For example, "stop fails" expects one show and the stop, with no second show. "start,
        // program missing" expects only the show, because the missing file is caught before any
        // start is sent.
        EXPECT_EQ(systemctl.take_calls(), c.calls);
        ASSERT_TRUE(test.panel.message.has_value());
        EXPECT_EQ(*test.panel.message, c.message);
        EXPECT_EQ(test.panel.message_is_error, c.is_error);
        // A failed start or stop leaves the state as it was queried, Running. A refused start does
        // too.
        EXPECT_EQ(test.panel.service_state, c.state_after);
        // Even "start, inactive", which falls through to the panel's own launcher, spawns nothing,
        // because its program is missing.
        EXPECT_FALSE(test.panel.driver_child.has_value());
    }
}

TEST(Dashboard, StartSaysTheCauseThatKeepsTheDriverFromRunning) {
    ScratchHome home;
    const StandinDriver holder; // another program on the port
    const fs::path folder = home.home() / "outils";
    fs::create_directory(folder);
    // The file has a shell first line, but owner read and write only, so it can be opened but not
    // run.
    write_file(folder / "driver.txt", "#!/bin/sh\nexit 0\n");
    fs::permissions(folder / "driver.txt", fs::perms::owner_read | fs::perms::owner_write);
    // The script writes a coloured error line and exits with 3. The expected quote of that last
    // log line shows it without the colour sequences.
    const fs::path quits =
        write_script(folder / "quitte", "printf '\\033[31merreur\\033[0m : carte absente\\n'\nexit 3");
    // The script deletes its own file before exiting, so when the panel looks for the cause
    // afterwards the program is missing.
    const fs::path vanishes = write_script(folder / "disparait", "rm -f \"$0\"\nexit 3");
    const std::string log = (home.config_directory() / "driver.log").string();
    const struct {
        const char* what;
        fs::path program;
        std::uint16_t port;
        std::string message;
        bool starts;
    } cases[] = {
        {"not executable", folder / "driver.txt", closed_port(),
         "Le fichier " + (folder / "driver.txt").string() +
             " n'est pas autorisé à se lancer comme programme. Autorisez son lancement avec le bouton ci-dessous.",
         false},
        {"port held", quits, holder.port(),
         "Le port " + std::to_string(holder.port()) + " est déjà utilisé par « standin-driver » (processus " +
             std::to_string(holder.pid()) +
             "). Fermez ce programme ou choisissez un autre port dans Paramètres → Serveur HTTP.",
         false},
        {"ends at once, no cause", quits, closed_port(),
         "Le driver s'est arrêté immédiatement (code Some(3)).\n→ Dernière ligne du log : « erreur : carte "
         "absente »\n→ Consultez le log : " +
             log,
         true},
        {"ends at once, program gone", vanishes, closed_port(),
         "Le driver s'est arrêté immédiatement (code Some(3)).\n→ Le programme du driver est introuvable : " +
             vanishes.string() + ". Choisissez-le dans Paramètres → Binaire driver.\n→ Consultez le log : " + log,
         true},
    };
    UiHarness ui;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The log is removed before each case, so whether it exists afterwards shows whether this
        // case's start launched anything.
        std::filesystem::remove(log);
        DriverConfig config;
        config.driver_binary = c.program.string();
        // Only "port held" points at the occupied port. Its message names the holder's program and
        // process id, and no launch is tried.
        config.driver_port = c.port;
        config.mcf_mock = true;
        auto test = make_test_panel(config);
        ui.frame(test.panel);
        ui.click(test.panel, "▶  Démarrer");
        ASSERT_TRUE(test.panel.message.has_value());
        EXPECT_EQ(*test.panel.message, c.message);
        EXPECT_TRUE(test.panel.message_is_error);
        EXPECT_FALSE(test.panel.driver_child.has_value());
        EXPECT_EQ(fs::exists(log), c.starts) << "a start leaves the log";
    }
}

// A supervisor starts the driver again after each end: "■  Arrêter" says which process it stopped, and the look at
// the port after the stop, off the window's thread, reports the new driver and what started it.
TEST(Dashboard, AStopThatASupervisorUndoesIsReportedWithWhatStartedTheDriverAgain) {
    ScratchHome home;
    // The driver is copied into the configuration directory. The copy's path is the configured
    // program, so the processes found can be matched to it.
    fs::create_directories(home.config_directory());
    const fs::path driver = home.config_directory() / "vexora-driver";
    fs::copy_file(STANDIN_DRIVER_PATH, driver);
    const std::uint16_t port = closed_port();
    // The shell loop runs the driver again each time it ends, with DRIVER_PORT set. "$0" is the
    // driver's path, passed as the argument after the script, and new_session gives the loop and
    // its children their own process group.
    auto supervisor = spawn_process(
        {.program = "sh",
         .args = {"-c", "while :; do DRIVER_PORT=" + std::to_string(port) + " \"$0\"; done", driver.string()},
         .working_directory = home.config_directory(),
         .stdin_target = StreamTarget::null(),
         .stdout_target = StreamTarget::null(),
         .new_session = true});
    ASSERT_TRUE(supervisor.has_value());
    // On leaving the test, even through a failed ASSERT, SIGKILL goes to the whole process group
    // (negative pid), so neither the loop nor the driver it runs outlives the test.
    struct Reap {
        ChildProcess& child;
        ~Reap() {
            ::kill(-child.pid(), SIGKILL);
            (void)child.wait();
        }
    } reap{*supervisor};
    DriverConfig config;
    config.driver_binary = driver.string();
    config.driver_port = port;
    std::vector<pid_t> running;
    // Waits until exactly one matching process is found and it answers on the port, so running[0]
    // is the process the stop will name.
    ASSERT_TRUE(wait_until([&] {
        running = find_driver_processes(config).value_or(std::vector<pid_t>{});
        return running.size() == 1 && probe_driver("127.0.0.1", port).running;
    }));

    auto test = make_test_panel(config);
    // Shortens the delay before the port is checked again after the stop. The supervisor has
    // started a new driver by then, and the test waits less.
    test.panel.timings.port_recheck = std::chrono::milliseconds(300);
    std::atomic<int> wakes = 0;
    // wake is called from the thread that checks the port, hence the atomic counter.
    test.panel.guard.wake = [&] { ++wakes; };
    UiHarness ui;
    ui.click(test.panel, "■  Arrêter##dashboard_stop");
    ASSERT_TRUE(test.panel.message.has_value());
    EXPECT_EQ(*test.panel.message, "Driver arrêté (processus " + std::to_string(running[0]) + ").");
    EXPECT_FALSE(test.panel.message_is_error);

    ASSERT_TRUE(wait_until([&] { return wakes.load() > 0; })) << "the port's look wakes the window";
    // The port check's result reaches the message only when collect_status takes it in.
    test.panel.collect_status();
    ASSERT_TRUE(test.panel.message.has_value());
    EXPECT_TRUE(test.panel.message_is_error);
    EXPECT_TRUE(test.panel.message->starts_with("Après l'arrêt, le port " + std::to_string(port) +
                                                " est de nouveau occupé : le processus "))
        << *test.panel.message;
    // The report names the new driver's parent: the supervising shell, shown by its pid and the
    // start of its command line.
    EXPECT_NE(test.panel.message->find("lancé par le processus " + std::to_string(supervisor->pid()) + " (sh -c "),
              std::string::npos)
        << *test.panel.message;
}

// A driver the panel did not start is stopped as the program it was found running, not as the one the form names
// since (edited, or saved with another program).
TEST(Dashboard, ARunningDriverIsStoppedByTheProgramItWasFoundRunning) {
    for (const bool save : {false, true}) {
        SCOPED_TRACE(save ? "the new program saved" : "the new program only typed in the form");
        // Each pass gets its own home and directory, so the second pass starts clean.
        ScratchHome home;
        fs::create_directories(home.config_directory());
        const fs::path old_program = home.config_directory() / "ancien-driver";
        fs::copy_file(STANDIN_DRIVER_PATH, old_program);
        const std::uint16_t port = closed_port();
        // The panel did not start this process. Its own session keeps it apart from the test's
        // process group.
        auto outside = spawn_process({.program = old_program.string(),
                                      .working_directory = home.config_directory(),
                                      .stdin_target = StreamTarget::null(),
                                      .stdout_target = StreamTarget::null(),
                                      .extra_environment = {{"DRIVER_PORT", std::to_string(port)}},
                                      .new_session = true});
        ASSERT_TRUE(outside.has_value());
        ASSERT_TRUE(wait_until([&] { return probe_driver("127.0.0.1", port).running; }));

        DriverConfig config;
        config.driver_binary = old_program.string();
        config.driver_port = port;
        auto test = make_test_panel(config);
        // The poller found the old program listening on the port.
        ProbeResult found = probe_result(test.panel, {.running = true});
        found.listener = {PortListener::OwnProcess, outside->pid()};
        found.listener_is_driver = true;
        test.sender.send(std::move(found));
        test.panel.collect_status();
        ASSERT_TRUE(test.panel.running_as.has_value());

        // The form now names another program. With save, the saved configuration names it too, yet
        // the stop must still reach the process found running.
        test.panel.config.driver_binary = write_script(home.home() / "nouveau-driver", "exec sleep 600\n").string();
        if (save)
            test.panel.saved_config = test.panel.config;
        UiHarness ui;
        ui.click(test.panel, "■  Arrêter##dashboard_stop");
        ASSERT_TRUE(test.panel.message.has_value());
        EXPECT_EQ(*test.panel.message, "Driver arrêté (processus " + std::to_string(outside->pid()) + ").");
        // try_wait yields an optional exit status. value_or(std::nullopt) treats a failed wait as
        // "not ended yet", so the loop keeps waiting.
        EXPECT_TRUE(wait_until([&] { return outside->try_wait().value_or(std::nullopt).has_value(); }));
        EXPECT_FALSE(test.panel.running_as.has_value());
        // If the process is still alive after a failed expectation, it is killed here so it does
        // not outlive the pass.
        if (process_alive(outside->pid())) {
            ::kill(outside->pid(), SIGKILL);
            (void)outside->wait();
        }
    }
}

// Closing the window while the driver the panel started still runs says that nothing will watch it any more,
// and asks; the answer "Annuler" keeps the window, "Fermer" closes it and leaves the driver running.
TEST(Dashboard, ClosingWhileItsOwnDriverRunsSaysItWillNoLongerBeWatched) {
    for (const char* answer : {"Annuler##close_cancel", "Fermer##close_now"}) {
        SCOPED_TRACE(answer);
        ScratchHome home;
        UiHarness ui;
        auto test = make_test_panel();
        ui.frame(test.panel);
        // With no driver of the panel's own, request_close returns true at once. close_confirmed
        // is reset so the check below reflects only the answer clicked.
        EXPECT_TRUE(test.panel.request_close()) << "no driver of the panel's: the window closes at once";
        test.panel.close_confirmed = false;

        // A long sleep serves as the panel's own driver child, moved into the panel by the emplace
        // below.
        auto child = spawn_process({.program = "sleep", .args = {"600"}, .stdin_target = StreamTarget::null()});
        ASSERT_TRUE(child);
        const pid_t pid = child->pid();
        test.panel.driver_child.emplace(std::move(*child));
        EXPECT_FALSE(test.panel.request_close());
        // Two frames pass before the question's text is read from the recording of the second.
        ui.frame(test.panel);
        ui.frame(test.panel);
        EXPECT_NE(ui.items().text("Fermer le panneau ?"), nullptr);
        const std::string line = "Le driver lancé par le panneau (processus " + std::to_string(pid) +
                                 ") continue de tourner : une fois le panneau fermé, plus rien ne le surveille.";
        EXPECT_NE(ui.items().text(line), nullptr) << "the question says the driver will not be watched";
        // The form has no unsaved changes, so the choice to close without saving is not offered.
        EXPECT_EQ(ui.items().widget("Fermer sans enregistrer##close_discard"), nullptr) << "nothing to save";
        ui.click(test.panel, answer);
        ui.frame(test.panel);
        // close_confirmed is true only for "Fermer". Either answer clears close_asked, and the
        // child is killed and reaped afterwards by the test itself.
        EXPECT_EQ(test.panel.close_confirmed, std::string(answer).starts_with("Fermer"));
        EXPECT_FALSE(test.panel.close_asked);
        EXPECT_TRUE(process_alive(pid)) << "closing never stops the driver";
        (void)test.panel.driver_child->kill();
        (void)test.panel.driver_child->wait();
    }
}

// « Autoriser son lancement » beside a start refused for a program without its execute bit: the click sets the
// user's execute bit, and the next start goes ahead.
TEST(Dashboard, AllowButtonLetsAProgramWithoutExecuteBitRun) {
    ScratchHome home;
    const fs::path program = home.home() / "vexora-driver";
    write_file(program, "#!/bin/sh\nexec sleep 600\n");
    // Owner read and write only: the first start is refused, and the message ends with the
    // invitation to the button.
    fs::permissions(program, fs::perms::owner_read | fs::perms::owner_write);
    DriverConfig config;
    config.driver_binary = program.string();
    config.driver_port = closed_port();
    config.mcf_mock = true;
    auto test = make_test_panel(config);
    UiHarness ui;
    ui.frame(test.panel);
    ui.click(test.panel, "▶  Démarrer");
    ASSERT_TRUE(test.panel.message.has_value());
    EXPECT_TRUE(test.panel.message->ends_with("Autorisez son lancement avec le bouton ci-dessous."));
    ui.click(test.panel, "Autoriser son lancement");
    // The click adds the owner's execute bit, so read and write become owner_all.
    EXPECT_EQ(fs::status(program).permissions(), fs::perms::owner_all);
    EXPECT_EQ(*test.panel.message, "Le lancement de " + program.string() + " est autorisé. Démarrez le driver.");
    EXPECT_FALSE(test.panel.message_is_error);
    ui.frame(test.panel);
    EXPECT_EQ(ui.items().widget("Autoriser son lancement"), nullptr) << "the button goes with its message";
    ui.click(test.panel, "▶  Démarrer");
    // The second start goes ahead and keeps the child, left running in the panel for the rest of
    // the test.
    EXPECT_TRUE(test.panel.message->starts_with("Driver démarré.")) << *test.panel.message;
    EXPECT_TRUE(test.panel.driver_child.has_value());
}

// A driver that ends after the start's check (the device unplugged a second later): its end replaces the green
// "Driver démarré" with the cause that holds then and the last line the run wrote.
TEST(Dashboard, DriverThatEndsAfterTheStartsCheckGetsItsCause) {
    ScratchHome home;
    const fs::path device = home.home() / "ttyACM7"; // a file standing for the device node
    write_file(device, "");
    const fs::path go = home.home() / "go";
    // The script prints a line to stdout, checks every 20 ms whether the go file exists, and once
    // it does writes its error to stderr and exits with 4.
    const fs::path program = write_script(home.home() / "vexora-driver",
                                          "echo 'ouverture du port série'\nwhile [ ! -e '" + go.string() +
                                              "' ]; do sleep 0.02; done\necho 'erreur : port série perdu' >&2\nexit 4");
    DriverConfig config;
    config.driver_binary = program.string();
    config.driver_port = closed_port();
    config.device_port = device.string();
    auto test = make_test_panel(config);
    UiHarness ui;
    ui.frame(test.panel);
    // The start's check passes: the device file exists and the script is still running.
    ui.click(test.panel, "▶  Démarrer");
    ASSERT_TRUE(test.panel.message.has_value());
    EXPECT_TRUE(test.panel.message->starts_with("Driver démarré.")) << *test.panel.message;
    EXPECT_FALSE(test.panel.message_is_error);

    // The device goes before the go file is made, so by the time the script ends the panel's
    // search for a cause finds the device missing.
    fs::remove(device); // unplugged
    write_file(go, "");
    // Frames are drawn until the panel notices the end and drops driver_child. The end is handled
    // while frames are drawn.
    ASSERT_TRUE(wait_until([&] {
        ui.frame(test.panel);
        return !test.panel.driver_child.has_value();
    }));
    const std::string log = (home.config_directory() / "driver.log").string();
    const std::string& message = *test.panel.message;
    EXPECT_TRUE(test.panel.message_is_error);
    EXPECT_TRUE(message.starts_with("Le driver s'est arrêté : terminé avec le code 4.\n→ L'appareil MCF n'est pas "
                                    "branché, ou pas sur " +
                                    device.string() + ". Branchez-le"))
        << message;
    // The last line quoted is the script's stderr line, so the log holds what the run wrote on
    // both streams.
    EXPECT_TRUE(
        message.ends_with("\n→ Dernière ligne du log : « erreur : port série perdu »\n→ Consultez le log : " + log))
        << message;
}

// In cloud mode the start goes ahead at once; the check of the cloud service runs on its own thread and its
// sentence joins the start's message when it comes (amber: the driver runs, but will not reach the service).
TEST(Dashboard, CloudServiceThatDoesNotAnswerJoinsTheStartsMessage) {
    ScratchHome home;
    const fs::path program = write_script(home.home() / "vexora-driver", "exec sleep 600");
    const struct {
        const char* what;
        std::string url;
        std::string host;
    } cases[] = {
        {"name unknown", "wss://nonexistent.invalid/ws", "nonexistent.invalid"},
        {"refused", "wss://127.0.0.1:" + std::to_string(closed_port()) + "/ws", "127.0.0.1"},
    };
    UiHarness ui;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DriverConfig config;
        config.driver_binary = program.string();
        config.driver_port = closed_port();
        config.driver_mode = "cloud";
        config.wss_url = c.url;
        config.api_key = "org_key_test";
        auto test = make_test_panel(config);
        ui.frame(test.panel);
        ui.click(test.panel, "▶  Démarrer");
        ASSERT_TRUE(test.panel.message.has_value());
        // The start's own message is kept, so the wait below can tell when the cloud check has
        // added its sentence.
        const std::string started = *test.panel.message;
        EXPECT_TRUE(started.starts_with("Driver démarré.")) << started;
        ASSERT_TRUE(wait_until([&] {
            ui.frame(test.panel);
            return *test.panel.message != started;
        }));
        // The check's sentence is appended to the start's message, not put in its place, and it
        // names the host taken from the URL.
        EXPECT_EQ(*test.panel.message,
                  started + "\n→ Le service cloud (" + c.host + ") ne répond pas : vérifiez la connexion Internet.");
        EXPECT_TRUE(test.panel.message_is_warning);
        // The stop ends the sleeping driver before the next case starts its own.
        ui.click(test.panel, "■  Arrêter");
    }
}

// The service's driver that ends soon after the service's start: the unit's end is said with the cause that
// holds then (here the device, unplugged meanwhile).
TEST(Dashboard, ServiceDriverThatEndsSoonAfterItsStartGetsItsCause) {
    ScratchHome home;
    StandinSystemctl systemctl(home);
    // The unit reports itself active, so the start goes through systemctl instead of the panel's
    // launcher.
    systemctl.set_properties("ActiveState=active");
    const fs::path device = home.home() / "ttyACM7"; // a file standing for the device node
    write_file(device, "");
    DriverConfig config;
    config.driver_binary = write_script(home.home() / "vexora-driver", "exec sleep 600").string();
    config.driver_port = closed_port();
    config.device_port = device.string();
    auto test = make_test_panel(config);
    UiHarness ui;
    ui.frame(test.panel);
    ui.click(test.panel, "▶  Démarrer");
    ASSERT_TRUE(test.panel.message.has_value());
    EXPECT_EQ(*test.panel.message, "Service démarré (systemctl --user start vexora-driver).");
    fs::remove(device); // unplugged
    // take_unit hands the panel a Failed unit, as the poller would. The cause is looked up at that
    // moment, when the device is already gone.
    take_unit(test, ServiceState::Failed);
    EXPECT_TRUE(test.panel.message_is_error);
    EXPECT_TRUE(test.panel.message->starts_with("Le service du driver est en échec (")) << *test.panel.message;
    EXPECT_NE(test.panel.message->find(".\n→ L'appareil MCF n'est pas branché, ou pas sur " + device.string() +
                                       ". Branchez-le"),
              std::string::npos)
        << *test.panel.message;
}
