// The window's frame: tabs, top bar state, footer and message bar, driven without a display.
#include "imgui_door/imgui_door.hpp"
#include "look/theme.hpp"
#include "platform/system_text.hpp"
#include "test_env.hpp"
#include "ui_harness.hpp"

#include <algorithm>
#include <future>
#include <gtest/gtest.h>
#include <optional>
#include <string_view>
#include <sys/stat.h>
#include <vector>

TEST(Shell, FirstFramesShowStoppedDriverNoMessageAndTheConfigurationDirectory) {
    ScratchHome home;
    UiHarness ui;
    auto test = make_test_panel();
    ui.frame(test.panel);
    const RecordedItem* state = ui.items().text("○ Arrêté");
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->colour, colour::secondary);
    EXPECT_EQ(state->text_size, 11.5f);
    EXPECT_NE(ui.items().text("Driver"), nullptr);
    EXPECT_EQ(ui.items().text_containing("ok "), nullptr);
    EXPECT_EQ(ui.items().text_containing("! "), nullptr);
    const RecordedItem* footer = ui.items().text(home.config_directory().string());
    ASSERT_NE(footer, nullptr);
    EXPECT_EQ(footer->text_size, 10.5f);
    const RecordedItem* brand = ui.items().text("⬡  Vexora");
    ASSERT_NE(brand, nullptr);
    EXPECT_EQ(brand->colour, colour::accent);
}

TEST(Shell, TopBarFollowsTheNewestPollerResult) {
    ScratchHome home;
    UiHarness ui;
    auto test = make_test_panel();
    test.sender.send(probe_result(test.panel, {.running = true, .version = "1.0"}));
    ui.frame(test.panel);
    ASSERT_NE(ui.items().text("● En cours"), nullptr);
    EXPECT_EQ(ui.items().text("● En cours")->colour, colour::success);

    // Two results waiting at the start of a frame: both are taken, the second one is shown. A frame asked for at
    // once (a focus on its way, a moment due) does not carry over: with nothing due, the periodic pause returns.
    test.panel.next_frame_within = std::chrono::milliseconds(0);
    test.sender.send(probe_result(test.panel, {.running = true, .version = "2.0"}));
    test.sender.send(probe_result(test.panel, {.running = false}));
    ui.frame(test.panel);
    EXPECT_EQ(test.panel.status, DriverStatus{});
    EXPECT_NE(ui.items().text("○ Arrêté"), nullptr);
    EXPECT_EQ(test.panel.status_rx.try_receive(), std::nullopt);
    EXPECT_EQ(test.panel.next_frame_within, std::chrono::milliseconds(3000));
}

TEST(Shell, TabClickSwitchesThePageAndKeepsEveryMember) {
    ScratchHome home;
    UiHarness ui;
    auto test = make_test_panel();
    test.panel.config.device_port = "/dev/ttyUSB7"; // an unsaved edit
    test.panel.message = "gardé";
    ui.frame(test.panel);
    ASSERT_NE(ui.items().text("📊 Tableau de bord"), nullptr);
    EXPECT_EQ(ui.items().text("📊 Tableau de bord")->colour, colour::accent);
    EXPECT_EQ(ui.items().text("🔧 Service")->colour, colour::secondary);

    const struct {
        const char* label;
        Tab tab;
    } tabs[] = {
        {"⚙️ Paramètres", Tab::Settings}, {"🔧 Service", Tab::Service}, {"📊 Tableau de bord", Tab::Dashboard}};
    for (const auto& [label, tab] : tabs) {
        SCOPED_TRACE(label);
        ui.click(test.panel, label);
        EXPECT_EQ(test.panel.tab, tab);
        ui.frame(test.panel);
        EXPECT_EQ(test.panel.config.device_port, "/dev/ttyUSB7");
        ASSERT_TRUE(test.panel.message.has_value());
        EXPECT_EQ(*test.panel.message, "gardé");
        const RecordedItem* current = ui.items().text(label);
        ASSERT_NE(current, nullptr);
        EXPECT_EQ(current->colour, colour::accent) << "the current tab is drawn in the accent colour";
    }
}

TEST(Shell, MessageBarShowsErrorsAndSuccessesAndDismissRemovesIt) {
    ScratchHome home;
    UiHarness ui;
    auto test = make_test_panel();
    test.panel.report("Binaire introuvable", true);
    ui.frame(test.panel);
    const RecordedItem* error = ui.items().text("! Binaire introuvable");
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->colour, colour::error);
    EXPECT_EQ(error->text_size, 12.5f);
    // The bar sits directly above the footer.
    const RecordedItem* footer = ui.items().text(home.config_directory().string());
    ASSERT_NE(footer, nullptr);
    EXPECT_LT(error->rect.max.y, footer->rect.min.y);
    EXPECT_GT(error->rect.min.y, 500.f);

    ui.click(test.panel, "×##dismiss_message");
    EXPECT_FALSE(test.panel.message.has_value());
    EXPECT_FALSE(test.panel.message_is_error); // no error look is left behind for whatever comes next
    ui.frame(test.panel);
    EXPECT_EQ(ui.items().text_containing("Binaire"), nullptr);

    test.panel.report("Driver arrêté.", false);
    ui.frame(test.panel);
    const RecordedItem* success = ui.items().text("ok Driver arrêté.");
    ASSERT_NE(success, nullptr);
    EXPECT_EQ(success->colour, colour::success);
}

TEST(Shell, FooterRecreatesADeletedConfigurationDirectory) {
    ScratchHome home;
    UiHarness ui;
    auto test = make_test_panel();
    ui.frame(test.panel);
    ASSERT_TRUE(std::filesystem::is_directory(home.config_directory()));
    std::filesystem::remove_all(home.config_directory());
    ui.frame(test.panel);
    EXPECT_TRUE(std::filesystem::is_directory(home.config_directory()));
}

namespace {
// The label of the control the keyboard focus is on, from the last frame's items.
std::string focused_label(const UiHarness& ui) {
    const ImGuiID focused = imgui_door::focused_id();
    for (const RecordedItem& item : ui.items().items)
        if (!item.is_text && item.id == focused)
            return item.label;
    return "";
}
} // namespace

TEST(Shell, TabGoesThroughTheTabsAndEveryControlOfThePageAndSpaceActs) {
    ScratchHome home;
    UiHarness ui;
    auto test = make_test_panel();
    test.panel.message = "un message";
    ui.frame(test.panel);
    // The first Tab shows the focus ring on the first control (a window not yet focused takes one press more).
    ui.press(test.panel, ImGuiKey_Tab);
    if (!imgui_door::focus_ring_shown())
        ui.press(test.panel, ImGuiKey_Tab);
    ASSERT_FALSE(!imgui_door::focus_ring_shown());
    std::vector<std::string> order = {focused_label(ui)};
    for (int i = 0; i < 9; ++i) {
        ui.press(test.panel, ImGuiKey_Tab);
        order.push_back(focused_label(ui));
    }
    const std::vector<std::string> expected = {"📊 Tableau de bord",
                                               "⚙️ Paramètres",
                                               "🔧 Service",
                                               "▶  Démarrer##dashboard_start",
                                               "■  Arrêter##dashboard_stop",
                                               "🔄 Actualiser##dashboard_refresh",
                                               "Ouvrir driver.log##journal_open_log",
                                               "📂  Ouvrir le dossier##journal_open_folder",
                                               "×##dismiss_message",
                                               "📊 Tableau de bord"};
    EXPECT_EQ(order, expected);

    // Shift+Tab goes back; Space on "▶  Démarrer" presses it (no driver path: the launcher's message).
    for (int i = 0; i < 6; ++i)
        ui.press(test.panel, ImGuiKey_Tab, false, true);
    ASSERT_EQ(focused_label(ui), "▶  Démarrer##dashboard_start");
    ui.press(test.panel, ImGuiKey_Space);
    ASSERT_TRUE(test.panel.message);
    EXPECT_EQ(*test.panel.message, "Chemin du driver non configuré (onglet Paramètres).");

    // Enter on a focused tab selects its page.
    for (int i = 0; i < 7; ++i)
        ui.press(test.panel, ImGuiKey_Tab);
    ASSERT_EQ(focused_label(ui), "⚙️ Paramètres");
    ui.press(test.panel, ImGuiKey_Enter);
    EXPECT_EQ(test.panel.tab, Tab::Settings);
}

TEST(Shell, MessageBarGrowsWithItsLinesAndWrapsBeforeTheDismissButton) {
    ScratchHome home;
    UiHarness ui;
    auto test = make_test_panel();
    test.panel.message_is_error = true;
    test.panel.message =
        "Le driver s'est arrêté immédiatement (code Some(3)).\n→ Consultez le log : " + std::string(120, 'x');
    ui.frame(test.panel);
    ui.frame(test.panel);
    const RecordedItem* text = ui.items().text_containing("Consultez le log");
    const RecordedItem* dismiss = ui.items().widget("×##dismiss_message");
    const RecordedItem* footer = ui.items().text(home.config_directory().string());
    ASSERT_TRUE(text && dismiss && footer);
    // Two lines plus the wrapped end of the long one: at least three lines of 12.5 points, all above the footer.
    EXPECT_GE(text->rect.height(), 2.5f * 12.5f);
    EXPECT_LE(text->rect.max.y, footer->rect.min.y);
    EXPECT_LE(text->rect.max.x, dismiss->rect.min.x);
}

// A message longer than the bar takes (a 4 MiB key name quoted back, say) is cut with "…"; the whole text goes to
// standard error. A message within the limit is shown whole, its line breaks kept.
TEST(Shell, LongMessageIsCutAndWrittenWholeOnStandardError) {
    ScratchHome home;
    const std::string at_limit = "Erreur :\n" + std::string(kMessageMostCharacters - 9, 'k');
    const std::string huge = "config.json illisible : clé « " + std::string(4 << 20, 'k') + " » en double";
    std::string accents;
    for (std::size_t i = 0; i < kMessageMostCharacters + 1; ++i)
        accents += "é";
    const struct {
        const char* name;
        std::string text;
        std::string shown;
        bool on_stderr;
    } cases[] = {
        {"at the limit", at_limit, at_limit, false},
        {"4 MiB", huge, huge.substr(0, kMessageMostCharacters + 2 /* é and « take two bytes each */) + "…", true},
        {"one two-byte character over", accents, accents.substr(0, 2 * kMessageMostCharacters) + "…", true},
    };
    UiHarness ui;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto test = make_test_panel();
        testing::internal::CaptureStderr();
        test.panel.report(c.text, true);
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(test.panel.message.has_value());
        EXPECT_EQ(*test.panel.message, c.shown);
        EXPECT_EQ(err, c.on_stderr ? "vexora-panel: " + c.text + "\n" : "");
        ui.frame(test.panel);
        ui.frame(test.panel);
        const RecordedItem* dismiss = ui.items().widget("×##dismiss_message");
        ASSERT_NE(dismiss, nullptr);
        // The bar stays within the window, its × on screen.
        EXPECT_GE(dismiss->rect.min.y, 0.f);
        EXPECT_LE(dismiss->rect.max.x, 840.f);
    }
}

// A config.json that gives the defaults is said in the red message bar from the first frame; a named pipe in its
// place is refused at once instead of holding the window up.
TEST(Shell, ConfigurationThatGaveTheDefaultsIsSaidAtStart) {
    const struct {
        const char* name;
        bool pipe;
        std::string what;
    } cases[] = {
        {"named pipe", true, "ce n'est pas un fichier ordinaire (tube nommé) — réglages par défaut chargés."},
        {"key missing", false,
         "clé « device_port » absente — réglages par défaut chargés ; l'ancien fichier sera gardé sous "
         "config.json.illisible-"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchHome home;
        std::filesystem::create_directories(home.config_directory());
        const auto file = home.config_directory() / "config.json";
        if (c.pipe)
            ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
        else
            write_file(file, "{\"driver_binary\": \"/opt/vexora/driver\"}");
        UiHarness ui;
        ControlPanel panel = ControlPanel::create(ui.context(), {}, false);
        EXPECT_EQ(panel.config, DriverConfig{});
        ASSERT_TRUE(panel.message.has_value());
        EXPECT_TRUE(panel.message_is_error);
        EXPECT_TRUE(panel.message->starts_with("config.json illisible (" + file.string() + ") : " + c.what))
            << *panel.message;
        ui.frame(panel);
        EXPECT_NE(ui.items().text("! " + *panel.message), nullptr);
    }
}

// Every page scrolls when it and the message bar do not fit the window: its last control can be brought into the
// page's area with the mouse wheel.
TEST(Shell, EveryPageScrollsWhenItDoesNotFit) {
    ScratchHome home;
    UiHarness ui;
    auto test = make_test_panel();
    ControlPanel& panel = test.panel;
    panel.report("Un message qui prend de la place en bas de la fenêtre.", true);
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(840, 250);
    for (const Tab tab : {Tab::Dashboard, Tab::Settings, Tab::Service}) {
        SCOPED_TRACE(static_cast<int>(tab));
        panel.tab = tab;
        for (int i = 0; i < 60; ++i) // a second: the wheel lets go of the last page's area
            ui.frame(panel);
        const imgui_door::Rect page = ui.items().sections[static_cast<std::size_t>(ItemSection::Page)].rect;
        const auto last_control = [&]() -> const RecordedItem* {
            const RecordedItem* last = nullptr;
            for (const RecordedItem& item : ui.items().items)
                if (!item.is_text && !item.is_window && item.section == ItemSection::Page && !item.label.empty())
                    last = &item;
            return last;
        };
        // The page's own scrolling area: the active child window of the central area.
        std::optional<imgui_door::WindowView> area;
        for (const imgui_door::WindowView& window : imgui_door::windows())
            if (window.drawn && window.parent_name.find("##central") != std::string_view::npos)
                area = window;
        ASSERT_TRUE(area.has_value()) << "the page has no scrolling area of its own";
        EXPECT_GT(area->scroll_max.y, 0.f) << "the page fits: nothing to scroll";
        io.AddMousePosEvent((page.min.x + page.max.x) * 0.5f, (page.min.y + page.max.y) * 0.5f);
        for (int i = 0; i < 20; ++i) {
            io.AddMouseWheelEvent(0, -5);
            ui.frame(panel);
        }
        ui.frame(panel);
        const RecordedItem* last = last_control();
        ASSERT_NE(last, nullptr);
        EXPECT_LE(last->rect.max.y, page.max.y + 0.5f) << last->label << " stays below the page's area";
        EXPECT_GE(last->rect.min.y, page.min.y) << last->label;
        const std::vector<imgui_door::WindowView> windows = imgui_door::windows();
        const auto scrolled = std::ranges::find(windows, area->id, &imgui_door::WindowView::id);
        ASSERT_NE(scrolled, windows.end()) << "the page's scrolling area went away";
        EXPECT_EQ(scrolled->scroll.y, scrolled->scroll_max.y) << "not scrolled to the end";
    }
}

// A config.json that loads but other accounts can read: the settings are used, and the risk is said in amber.
TEST(Shell, ASettingsFileOthersCanReadIsAWarningNotAFailure) {
    ScratchHome home;
    std::filesystem::create_directories(home.config_directory());
    const auto file = home.config_directory() / "config.json";
    DriverConfig stored;
    stored.driver_port = 40001;
    ASSERT_TRUE(save_config(stored));
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    UiHarness ui;
    ControlPanel panel = ControlPanel::create(ui.context(), {}, false);
    EXPECT_EQ(panel.config.driver_port, 40001);
    ASSERT_TRUE(panel.message.has_value());
    EXPECT_TRUE(panel.message->starts_with("config.json lisible par d'autres comptes")) << *panel.message;
    EXPECT_FALSE(panel.message_is_error);
    EXPECT_TRUE(panel.message_is_warning);
    ui.frame(panel);
    EXPECT_NE(ui.items().text("⚠ " + *panel.message), nullptr);
}
