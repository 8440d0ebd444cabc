// The driver's end seen at once: the panel's own child (a real process writing to the real driver.log) ends, its
// watch wakes the window, and the next frame shows how it ended and its last log line; outages become one desktop
// notice each, and the panel's own stops none.

#include "look/theme.hpp"
#include "standin_process.hpp"
#include "test_env.hpp"
#include "ui_harness.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A driver that writes a few lines, then runs until `go` exists and ends as `ending` says.
fs::path write_driver(const fs::path& dir, const fs::path& go, const std::string& ending) {
    std::string body;
    for (int i = 1; i <= 14; ++i)
        body += "echo 'ligne " + std::to_string(i) + "'\n";
    body += "echo 'erreur : port 38917 occupé' >&2\n";
    body += "while [ ! -e '" + go.string() + "' ]; do sleep 0.02; done\n" + ending + "\n";
    return write_script(dir / "driver", body);
}

const RecordedItem* field(const UiHarness& ui, std::string_view label) {
    for (const auto& item : ui.items().items)
        if (item.is_field && item.label == label)
            return &item;
    return nullptr;
}

} // namespace

TEST(DriverJournal, TheChildsEndShowsInTheNextFrameWithItsReasonAndLastLine) {
    const struct Case {
        const char* ending;
        const char* reason;
    } cases[] = {
        {"exit 3", "terminé avec le code 3"},
        {"kill -9 $$", "tué par le signal 9 (Killed)"},
    };
    UiHarness ui;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ending);
        ScratchHome home;
        TempDir bin;
        const fs::path go = bin.path() / "go";
        DriverConfig config;
        config.driver_binary = write_driver(bin.path(), go, c.ending).string();
        auto test = make_test_panel(config);
        std::atomic<int> wakes = 0;
        std::vector<DesktopNotice> notices;
        test.panel.guard.wake = [&] { ++wakes; };
        test.panel.guard.notify = [&](const DesktopNotice& notice) { notices.push_back(notice); };

        ui.click(test.panel, "▶  Démarrer##dashboard_start");
        ASSERT_TRUE(test.panel.driver_child);
        ASSERT_FALSE(test.panel.message_is_error) << *test.panel.message;
        ui.frame(test.panel);
        EXPECT_NE(ui.items().text_containing("En cours depuis ce panneau (pid "), nullptr);

        write_file(go, "");
        const auto asked = std::chrono::steady_clock::now();
        // The watch on the child's pidfd wakes the loop; the loop's wake handler is collect_status.
        ASSERT_TRUE(wait_until([&] { return wakes.load() > 0; }));
        // A figure, not a check: from the request to end to the wake (the script polls its file every 20 ms).
        std::printf("end to wake: %.1f ms\n",
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked).count());
        EXPECT_TRUE(test.panel.collect_status()) << "the end counts as a change: a frame is drawn";
        ui.frame(test.panel);

        EXPECT_FALSE(test.panel.driver_child);
        ASSERT_TRUE(test.panel.message);
        EXPECT_TRUE(test.panel.message_is_error) << "the green start message does not stay";
        EXPECT_EQ(*test.panel.message,
                  "Le driver s'est arrêté : " + std::string(c.reason) +
                      ".\n→ Dernière ligne du log : « erreur : port 38917 occupé »\n→ Consultez le log : " +
                      (home.config_directory() / "driver.log").string());
        const RecordedItem* last_run =
            ui.items().text_containing("Dernière exécution : " + std::string(c.reason) + " à ");
        ASSERT_NE(last_run, nullptr);
        EXPECT_EQ(last_run->colour, colour::error);
        const RecordedItem* log = field(ui, "##driver_log");
        ASSERT_NE(log, nullptr);
        EXPECT_TRUE(log->value.ends_with("ligne 14\nerreur : port 38917 occupé")) << log->value;
        // At the default window size, the lines that fit between the card's heading and its buttons, the newest
        // last, and the buttons on screen without scrolling the page.
        const size_t shown = static_cast<size_t>(std::count(log->value.begin(), log->value.end(), '\n')) + 1;
        EXPECT_GE(shown, 3u) << log->value;
        EXPECT_LE(shown, 12u) << log->value;
        const RecordedItem* open_log = ui.items().widget("Ouvrir driver.log##journal_open_log");
        const RecordedItem* page = nullptr;
        for (const auto& item : ui.items().items)
            if (item.is_window && item.label.substr(item.label.rfind('/') + 1).starts_with("##dashboard_scroll"))
                page = &item; // the page's scrolling area, not the log box's own child window inside it
        ASSERT_NE(open_log, nullptr);
        ASSERT_NE(page, nullptr);
        EXPECT_LE(log->rect.max.y, open_log->rect.min.y);
        EXPECT_LE(open_log->rect.max.y, page->rect.max.y) << "the buttons are below the fold";
        EXPECT_GT(open_log->rect.min.y, page->rect.min.y);
        ASSERT_EQ(notices.size(), 1u) << "one notice for the end";
        EXPECT_TRUE(notices[0].critical);
        EXPECT_NE(notices[0].body.find(c.reason), std::string::npos) << notices[0].body;

        // Later frames and probes saying "not running" add no second notice.
        test.sender.send(probe_result(test.panel, {}));
        test.panel.collect_status();
        ui.frame(test.panel);
        EXPECT_EQ(notices.size(), 1u);
    }
}

TEST(DriverJournal, StoppedByThePanelIsNoOutage) {
    ScratchHome home;
    TempDir bin;
    DriverConfig config;
    config.driver_binary = write_driver(bin.path(), bin.path() / "never", "exit 0").string();
    auto test = make_test_panel(config);
    std::vector<DesktopNotice> notices;
    test.panel.guard.notify = [&](const DesktopNotice& notice) { notices.push_back(notice); };
    UiHarness ui;
    ui.click(test.panel, "▶  Démarrer##dashboard_start");
    ASSERT_TRUE(test.panel.driver_child);
    test.sender.send(probe_result(test.panel, {.running = true}));
    test.panel.collect_status();
    ui.click(test.panel, "■  Arrêter##dashboard_stop");
    EXPECT_FALSE(test.panel.driver_child);
    test.sender.send(probe_result(test.panel, {}));
    test.panel.collect_status();
    ui.frame(test.panel);
    EXPECT_TRUE(notices.empty()) << notices.front().body;
    EXPECT_FALSE(test.panel.message_is_error);
}

TEST(DriverJournal, CardButtonsOpenTheLogAndTheFolder) {
    ScratchHome home;
    auto test = make_test_panel();
    std::vector<fs::path> opened;
    test.panel.guard.open_in_desktop = [&](const fs::path& path) { opened.push_back(path); };
    UiHarness ui;
    ui.frame(test.panel);
    EXPECT_NE(ui.items().text("Journal du driver"), nullptr);
    EXPECT_NE(ui.items().text("Aucune exécution terminée depuis l'ouverture du panneau."), nullptr);
    EXPECT_NE(ui.items().text("driver.log est vide ou absent."), nullptr);
    ui.click(test.panel, "Ouvrir driver.log##journal_open_log");
    ui.click(test.panel, "📂  Ouvrir le dossier##journal_open_folder");
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_EQ(opened[0], home.config_directory() / "driver.log");
    EXPECT_EQ(opened[1], home.config_directory());
}

// The card's "Dernière exécution" follows every run of the panel's own driver: a refused start, a run, the user's
// stop; the log is shown without terminal escape sequences; while the service holds the driver, the card shows the
// service's journal instead of driver.log, which the service never writes.
TEST(DriverJournal, TheCardFollowsEveryRunAndTheServicesJournalWhenTheServiceRunsTheDriver) {
    ScratchHome home;
    TempDir bin;
    UiHarness ui;
    DriverConfig config;
    config.driver_binary = (bin.path() / "missing-driver").string();
    auto test = make_test_panel(config);
    ui.click(test.panel, "▶  Démarrer");
    ui.frame(test.panel);
    EXPECT_NE(ui.items().text_containing("Dernière exécution : échec du démarrage à "), nullptr);
    EXPECT_NE(ui.items().text_containing(": Binaire introuvable : "), nullptr);

    // A run that ends within its first moments is a start that failed, with its time.
    test.panel.config.driver_binary = write_script(bin.path() / "short-driver", "exit 2\n").string();
    ui.click(test.panel, "▶  Démarrer");
    ui.frame(test.panel);
    const RecordedItem* short_run = ui.items().text_containing("Dernière exécution : échec du démarrage à ");
    ASSERT_NE(short_run, nullptr);
    EXPECT_NE(short_run->label.find(" : Le driver s'est arrêté immédiatement (code Some(2))."), std::string::npos)
        << short_run->label;

    test.panel.config.driver_binary =
        write_script(bin.path() / "driver",
                     "printf '\\033[31mrouge\\033[0m \\033]0;titre\\007fin\\n'\nexec sleep 600\n")
            .string();
    ui.click(test.panel, "▶  Démarrer");
    ASSERT_TRUE(test.panel.driver_child.has_value()) << *test.panel.message;
    ui.frame(test.panel);
    EXPECT_NE(ui.items().text_containing("En cours depuis ce panneau (pid "), nullptr);
    EXPECT_TRUE(wait_until([&] {
        ui.frame(test.panel);
        const RecordedItem* log = field(ui, "##driver_log");
        return log && log->value.find("rouge fin") != std::string::npos;
    }));

    // Each run the panel starts opens with its own time-stamped line in driver.log, before the run's output.
    const std::string written = read_file(home.config_directory() / "driver.log");
    const std::string start_line =
        " : démarrage du driver par Vexora Panel (" + test.panel.config.driver_binary + ") ===\n";
    EXPECT_TRUE(written.starts_with("=== ")) << written;
    const size_t second_start = written.rfind(start_line);
    ASSERT_NE(second_start, std::string::npos) << written;
    EXPECT_NE(written.find("short-driver) ===\n"), std::string::npos) << "the short run's line: " << written;
    EXPECT_TRUE(written.substr(second_start + start_line.size()).starts_with("\x1b[31mrouge")) << written;

    EXPECT_EQ(field(ui, "##driver_log")->value.find('\x1b'), std::string::npos);
    EXPECT_EQ(field(ui, "##driver_log")->value.find("titre"), std::string::npos);

    ui.click(test.panel, "■  Arrêter");
    ui.frame(test.panel);
    EXPECT_NE(ui.items().text_containing("Dernière exécution : arrêté par vous à "), nullptr);

    take_unit(test, ServiceState::Running);
    ui.frame(test.panel);
    EXPECT_NE(ui.items().text("Le service systemd fait tourner le driver : ses dernières lignes du journal."), nullptr);
    EXPECT_EQ(ui.items().text_containing("Dernière exécution"), nullptr);
}
