// The panel from the keyboard alone: focus that always lands on a control, pages switched with the desktop's
// keys, a text field's menu from the keyboard, Escape that keeps what was typed.
#include "a11y/tree_builder.hpp"
#include "imgui_door/imgui_door.hpp"
#include "look/theme.hpp"
#include "standin_systemctl.hpp"
#include "test_env.hpp"
#include "ui_harness.hpp"

#include <algorithm>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>

namespace {

// Tabs until the control with this label has the focus; false when it never gets it.
bool tab_to(UiHarness& ui, ControlPanel& panel, std::string_view label) {
    for (int i = 0; i < 30; ++i) {
        if (ui.focused() == label)
            return true;
        ui.press(panel, ImGuiKey_Tab);
    }
    return ui.focused() == label;
}

} // namespace

TEST(Keyboard, FocusLandsOnAControlAfterEscapeOrWhenItsControlGoesAway) {
    ScratchHome home;
    UiHarness ui;
    TestPanel test = make_test_panel();
    ControlPanel& panel = test.panel;
    ui.frame(panel);

    // Escape on a button keeps the focus there; Tab then goes on to the next control.
    ASSERT_TRUE(tab_to(ui, panel, "■  Arrêter##dashboard_stop"));
    ui.press(panel, ImGuiKey_Escape);
    ui.frame(panel);
    EXPECT_EQ(ui.focused(), "■  Arrêter##dashboard_stop");
    ui.press(panel, ImGuiKey_Tab);
    EXPECT_EQ(ui.focused(), "🔄 Actualiser##dashboard_refresh");

    // The message bar's "×" pressed with Space: the bar goes, the focus goes to the page's first control, and
    // Tab and Space go on working from there.
    panel.report("bonjour", false);
    ASSERT_TRUE(tab_to(ui, panel, "×##dismiss_message"));
    ui.press(panel, ImGuiKey_Space);
    for (int i = 0; i < 5 && ui.focused() != "▶  Démarrer##dashboard_start"; ++i) // the shell draws a few frames
        ui.frame(panel);
    EXPECT_FALSE(panel.message.has_value());
    EXPECT_EQ(ui.focused(), "▶  Démarrer##dashboard_start");
    ui.press(panel, ImGuiKey_Tab);
    EXPECT_EQ(ui.focused(), "■  Arrêter##dashboard_stop");
}

TEST(Keyboard, PagesSwitchWithTheDesktopKeys) {
    ScratchHome home;
    UiHarness ui;
    TestPanel test = make_test_panel();
    ControlPanel& panel = test.panel;
    ui.frame(panel);
    const struct {
        const char* keys;
        ImGuiKey key;
        bool ctrl, shift, alt;
        Tab from, to;
    } cases[] = {
        {"Ctrl+Tab", ImGuiKey_Tab, true, false, false, Tab::Dashboard, Tab::Settings},
        {"Ctrl+Tab wraps", ImGuiKey_Tab, true, false, false, Tab::Service, Tab::Dashboard},
        {"Ctrl+Shift+Tab", ImGuiKey_Tab, true, true, false, Tab::Settings, Tab::Dashboard},
        {"Ctrl+Shift+Tab wraps", ImGuiKey_Tab, true, true, false, Tab::Dashboard, Tab::Service},
        {"Ctrl+PageDown", ImGuiKey_PageDown, true, false, false, Tab::Settings, Tab::Service},
        {"Ctrl+PageUp", ImGuiKey_PageUp, true, false, false, Tab::Service, Tab::Settings},
        {"Alt+1", ImGuiKey_1, false, false, true, Tab::Service, Tab::Dashboard},
        {"Alt+2", ImGuiKey_2, false, false, true, Tab::Dashboard, Tab::Settings},
        {"Alt+3", ImGuiKey_3, false, false, true, Tab::Dashboard, Tab::Service},
        {"Tab alone moves the focus, not the page", ImGuiKey_Tab, false, false, false, Tab::Settings, Tab::Settings},
    };
    for (const auto& c : cases) {
        panel.tab = c.from;
        ui.frame(panel);
        ui.press(panel, c.key, c.ctrl, c.shift, c.alt);
        EXPECT_EQ(panel.tab, c.to) << c.keys;
        EXPECT_FALSE(imgui_door::window_switcher_open()) << c.keys << ": ImGui's window switcher opened";
    }
}

TEST(Keyboard, EscapeInATextFieldKeepsTheTextAndMenuKeysOpenItsMenu) {
    ScratchHome home;
    UiHarness ui;
    TestPanel test = make_test_panel();
    ControlPanel& panel = test.panel;
    panel.tab = Tab::Settings;
    ui.frame(panel);
    ui.frame(panel);

    ui.click(panel, "##driver_binary");
    ui.type(panel, "/opt/pilote");
    ui.press(panel, ImGuiKey_Escape);
    ui.frame(panel);
    EXPECT_EQ(panel.config.driver_binary, "/opt/pilote");
    EXPECT_EQ(imgui_door::active_id(), 0u) << "Escape leaves the field";
    EXPECT_EQ(ui.focused(), "##driver_binary") << "the focus stays on it";

    const struct {
        const char* keys;
        ImGuiKey key;
        bool shift;
    } menu_keys[] = {{"Menu", ImGuiKey_Menu, false}, {"Shift+F10", ImGuiKey_F10, true}};
    for (const auto& c : menu_keys) {
        ui.press(panel, c.key, false, c.shift);
        ui.frame(panel);
        for (const char* item : {"Couper", "Copier", "Coller", "Tout sélectionner"})
            EXPECT_NE(ui.items().widget(item), nullptr) << c.keys << ": no " << item;
        ui.press(panel, ImGuiKey_Escape); // closes the menu
        ui.frame(panel);
        EXPECT_EQ(ui.items().widget("Couper"), nullptr) << c.keys;
    }
    ui.press(panel, ImGuiKey_F10);
    ui.frame(panel);
    EXPECT_EQ(ui.items().widget("Couper"), nullptr) << "F10 alone opens no menu";
}

// A button pressed from the keyboard that gives way to others: the focus goes to the control now at its place in
// Tab's order ("Installer le service" to "Désinstaller", the service's "Démarrer" to its "Arrêter").
TEST(Keyboard, FocusGoesToTheControlThatTookThePlaceOfTheOneThatWentAway) {
    ScratchHome home;
    StandinSystemctl systemctl(home);
    std::filesystem::remove(home.home() / ".config/systemd/user/vexora-driver.service"); // not installed yet
    UiHarness ui;
    DriverConfig config;
    config.driver_binary = "/usr/bin/true";
    TestPanel test = make_test_panel(config);
    ControlPanel& panel = test.panel;
    panel.tab = Tab::Service;
    ui.frame(panel);

    struct Step {
        const char* pressed;
        ServiceState after;
        const char* focused;
    };
    const Step steps[] = {
        {"📦  Installer le service##service_install", ServiceState::Stopped, "🗑  Désinstaller##service_remove"},
        {"▶  Démarrer##service_start", ServiceState::Running, "■  Arrêter##service_stop"},
        {"■  Arrêter##service_stop", ServiceState::Stopped, "▶  Démarrer##service_start"},
    };
    for (const Step& step : steps) {
        ASSERT_TRUE(tab_to(ui, panel, step.pressed)) << step.pressed;
        ui.press(panel, ImGuiKey_Space);
        for (int i = 0; i < 5 && ui.focused() != step.focused; ++i) // the shell draws a few frames
            ui.frame(panel);
        EXPECT_EQ(panel.service_state, step.after) << step.pressed;
        EXPECT_EQ(ui.focused(), step.focused) << "after " << step.pressed;
    }
    // Tab goes on from there.
    ui.press(panel, ImGuiKey_Tab);
    EXPECT_NE(ui.focused(), "▶  Démarrer##service_start");
    EXPECT_FALSE(ui.focused().empty());
}

// After a click the focus follows the same rule, but without the ring that keyboard use shows.
TEST(Keyboard, AControlClickedAwayPassesTheFocusOnWithoutARing) {
    ScratchHome home;
    StandinSystemctl systemctl(home);
    std::filesystem::remove(home.home() / ".config/systemd/user/vexora-driver.service");
    UiHarness ui;
    DriverConfig config;
    config.driver_binary = "/usr/bin/true";
    TestPanel test = make_test_panel(config);
    test.panel.tab = Tab::Service;
    ui.click(test.panel, "📦  Installer le service");
    for (int i = 0; i < 5 && ui.focused() != "🗑  Désinstaller##service_remove"; ++i)
        ui.frame(test.panel);
    EXPECT_EQ(test.panel.service_state, ServiceState::Stopped);
    EXPECT_EQ(ui.focused(), "🗑  Désinstaller##service_remove");
    EXPECT_FALSE(imgui_door::focus_ring_shown());
    // Tab then goes on from there, as from a control focused from the keyboard, and the ring shows.
    ui.press(test.panel, ImGuiKey_Tab);
    EXPECT_NE(ui.focused(), "🗑  Désinstaller##service_remove");
    EXPECT_FALSE(ui.focused().empty());
    EXPECT_TRUE(imgui_door::focus_ring_shown());
}

// A click on a page's tab opens the page without a ring, on a panel just opened as after keyboard use.
TEST(Keyboard, AClickOnATabShowsNoRing) {
    ScratchHome home;
    UiHarness ui;
    TestPanel test = make_test_panel();
    for (const bool keys_first : {false, true}) {
        SCOPED_TRACE(keys_first ? "after keyboard use" : "at the start");
        test.panel.tab = Tab::Dashboard;
        if (keys_first)
            ui.press(test.panel, ImGuiKey_Tab);
        ui.click(test.panel, "⚙️ Paramètres");
        for (int i = 0; i < 3; ++i)
            ui.frame(test.panel);
        EXPECT_EQ(test.panel.tab, Tab::Settings);
        EXPECT_FALSE(imgui_door::focus_ring_shown());
    }
}

namespace {

// The shell lays the next frame out at once when the panel asks for it with no wait.
bool asks_next_frame_at_once(const ControlPanel& panel) {
    return panel.next_frame_within == std::chrono::milliseconds(0);
}

// The focused control's section of the window; None when nothing drawn has the focus.
ItemSection focused_section(const UiHarness& ui) {
    for (const RecordedItem& item : ui.items().items)
        if (!item.is_text && item.id == imgui_door::focused_id())
            return item.section;
    return ItemSection::None;
}

} // namespace

// The focus never waits for the periodic frame: the frame that moves it asks for the next one at once, and in that
// next frame the ring is on a control of the page shown.
TEST(Keyboard, TheRingIsOnAControlOneFrameAfterThePageKeys) {
    ScratchHome home;
    UiHarness ui;
    TestPanel test = make_test_panel();
    ControlPanel& panel = test.panel;
    ui.frame(panel);
    ASSERT_TRUE(tab_to(ui, panel, "📊 Tableau de bord")); // the ring on the top bar's tab to begin with

    const struct {
        const char* keys;
        ImGuiKey key;
        bool ctrl, alt;
        Tab to;
        const char* first_control;
    } cases[] = {
        {"Alt+2", ImGuiKey_2, false, true, Tab::Settings, "##driver_binary"},
        {"Ctrl+PageDown", ImGuiKey_PageDown, true, false, Tab::Service, "🔄##service_refresh"},
        {"Ctrl+PageUp", ImGuiKey_PageUp, true, false, Tab::Settings, "##driver_binary"},
        {"Alt+1", ImGuiKey_1, false, true, Tab::Dashboard, "▶  Démarrer##dashboard_start"},
        {"Ctrl+Tab", ImGuiKey_Tab, true, false, Tab::Settings, "##driver_binary"},
    };
    ImGuiIO& io = ImGui::GetIO();
    for (const auto& c : cases) {
        const ImGuiKey mod = c.ctrl ? ImGuiMod_Ctrl : ImGuiMod_Alt;
        io.AddKeyEvent(mod, true);
        io.AddKeyEvent(c.key, true);
        ui.frame(panel); // the page switches
        EXPECT_EQ(panel.tab, c.to) << c.keys;
        EXPECT_TRUE(asks_next_frame_at_once(panel)) << c.keys << ": the focus waits for the periodic frame";
        io.AddKeyEvent(c.key, false);
        io.AddKeyEvent(mod, false);
        ui.frame(panel); // the next frame: the ring is there
        EXPECT_EQ(ui.focused(), c.first_control) << c.keys;
        EXPECT_EQ(focused_section(ui), ItemSection::Page) << c.keys;
        EXPECT_TRUE(imgui_door::focus_ring_shown()) << c.keys << ": no ring";
        ui.frame(panel);
        EXPECT_FALSE(asks_next_frame_at_once(panel)) << c.keys << ": a settled focus keeps asking for frames";
        EXPECT_EQ(ui.focused(), c.first_control) << c.keys;
    }
}

// A button pressed from the keyboard that gives way to another: every frame until the focus is on its successor is
// asked for at once, and the successor has it, with its ring, the frame after the one that drew it first.
TEST(Keyboard, TheRingIsOnTheSuccessorOfAReplacedButtonAtOnce) {
    ScratchHome home;
    StandinSystemctl systemctl(home);
    std::filesystem::remove(home.home() / ".config/systemd/user/vexora-driver.service");
    UiHarness ui;
    DriverConfig config;
    config.driver_binary = "/usr/bin/true";
    TestPanel test = make_test_panel(config);
    ControlPanel& panel = test.panel;
    panel.tab = Tab::Service;
    ui.frame(panel);
    ASSERT_TRUE(tab_to(ui, panel, "📦  Installer le service##service_install"));

    ui.press(panel, ImGuiKey_Space); // installs the service (the shell draws these two frames for the key)
    ASSERT_EQ(panel.service_state, ServiceState::Stopped);
    int frames = 0;
    bool successor_drawn = ui.items().widget("🗑  Désinstaller##service_remove") != nullptr;
    int frames_after_drawn = 0;
    while (ui.focused() != "🗑  Désinstaller##service_remove" && frames < 10) {
        ASSERT_TRUE(asks_next_frame_at_once(panel)) << "frame " << frames << ": the focus waits";
        ui.frame(panel);
        ++frames;
        if (successor_drawn)
            ++frames_after_drawn;
        successor_drawn = successor_drawn || ui.items().widget("🗑  Désinstaller##service_remove") != nullptr;
    }
    EXPECT_EQ(ui.focused(), "🗑  Désinstaller##service_remove");
    EXPECT_LE(frames_after_drawn, 1) << frames << " frames in all";
    EXPECT_TRUE(imgui_door::focus_ring_shown());
    ui.frame(panel);
    EXPECT_FALSE(asks_next_frame_at_once(panel));
}

// The focus ImGui gives the first control at the start is no one's: assistive tools are told of none, so that the
// first Tab, which shows the ring there, is a focus they hear. A click's focus is told at once, ring or not.
TEST(Keyboard, TheFirstTabIsTheFirstFocusToldAndAClickIsToo) {
    ScratchHome home;
    UiHarness ui;
    TestPanel test = make_test_panel();
    ControlPanel& panel = test.panel;
    ui.frame(panel);
    ui.frame(panel);
    EXPECT_EQ(panel.reported_focus(), 0u) << "focused before any key: " << ui.focused();
    ui.press(panel, ImGuiKey_Tab);
    EXPECT_EQ(ui.focused(), "📊 Tableau de bord");
    EXPECT_EQ(panel.reported_focus(), imgui_door::focused_id());

    ui.click(panel, "🔄 Actualiser");
    EXPECT_EQ(ui.focused(), "🔄 Actualiser##dashboard_refresh");
    EXPECT_FALSE(imgui_door::focus_ring_shown());
    EXPECT_EQ(panel.reported_focus(), imgui_door::focused_id());
}

// The question asked before closing with unsaved edits: a modal dialog holding its three buttons, its focus (with
// the ring) on "Enregistrer" however it opened; Enter answers with it, Escape cancels.
TEST(Keyboard, TheCloseQuestionIsADialogWhoseEnterSavesAndEscapeCancels) {
    const struct {
        const char* keys;
        ImGuiKey key;
        bool closes;
        bool saved;
    } cases[] = {{"Enter", ImGuiKey_Enter, true, true}, {"Escape", ImGuiKey_Escape, false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keys);
        ScratchHome home;
        UiHarness ui;
        TestPanel test = make_test_panel();
        ControlPanel& panel = test.panel;
        panel.tab = Tab::Settings;
        ui.frame(panel);
        panel.config.driver_port = 38123; // an unsaved edit
        ASSERT_FALSE(panel.request_close());
        ui.frame(panel); // as after the title bar's close button: no key pressed in the window
        ui.frame(panel);
        EXPECT_EQ(ui.focused(), "Enregistrer##close_save");
        EXPECT_TRUE(imgui_door::focus_ring_shown()) << "no ring on the default button";

        const a11y::Tree tree = a11y::build_tree(ui.items(), {.width = 840, .height = 640});
        const auto dialog = std::find_if(tree.nodes.begin(), tree.nodes.end(),
                                         [](const a11y::Node& node) { return node.role == a11y::Role::Dialog; });
        ASSERT_NE(dialog, tree.nodes.end());
        EXPECT_EQ(dialog->name, "Modifications non enregistrées");
        std::vector<std::string> buttons;
        for (const a11y::Node& node : tree.nodes)
            if (node.parent == static_cast<int>(dialog - tree.nodes.begin()) && node.role == a11y::Role::PushButton)
                buttons.push_back(node.name);
        EXPECT_EQ(buttons, (std::vector<std::string>{"Enregistrer", "Fermer sans enregistrer", "Annuler"}));

        ui.press(panel, c.key);
        ui.frame(panel);
        EXPECT_EQ(panel.close_confirmed, c.closes);
        EXPECT_FALSE(panel.close_asked);
        EXPECT_EQ(load_config().driver_port == 38123, c.saved);
    }
}

namespace {

// WCAG's relative luminance and contrast ratio of two opaque colours.
double luminance(ImU32 colour) {
    const auto channel = [](unsigned int byte) {
        const double c = byte / 255.0;
        return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(colour >> IM_COL32_R_SHIFT & 0xFF) + 0.7152 * channel(colour >> IM_COL32_G_SHIFT & 0xFF) +
           0.0722 * channel(colour >> IM_COL32_B_SHIFT & 0xFF);
}
double contrast(ImU32 a, ImU32 b) {
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The rectangle the focus ring's pixels cover in the last frame; empty when none was drawn.
imgui_door::Rect ring_bounds() {
    imgui_door::Rect bounds{ImVec2(FLT_MAX, FLT_MAX), ImVec2(-FLT_MAX, -FLT_MAX)};
    const ImDrawList* list = ImGui::GetForegroundDrawList();
    for (const ImDrawVert& vertex : list->VtxBuffer)
        if (vertex.col == colour::focus_ring) {
            bounds.min = ImVec2(std::min(bounds.min.x, vertex.pos.x), std::min(bounds.min.y, vertex.pos.y));
            bounds.max = ImVec2(std::max(bounds.max.x, vertex.pos.x), std::max(bounds.max.y, vertex.pos.y));
        }
    return bounds;
}

} // namespace

// The focus ring contrasts 3:1 with the page and with every fill a control has, and runs outside the control, its
// text included, wherever the control is (a tab in the top bar, a filled button, the check box and its caption).
TEST(Keyboard, TheFocusRingRunsOutsideTheControlAndContrasts) {
    for (const ImU32 fill : {colour::background, colour::white, colour::accent, colour::danger_fill, colour::success,
                             colour::rgb(230, 230, 230), colour::rgb(242, 242, 248), colour::rgb(255, 243, 243)})
        EXPECT_GE(contrast(colour::focus_ring, fill), 3.0) << std::hex << fill;

    ScratchHome home;
    UiHarness ui;
    TestPanel test = make_test_panel();
    ControlPanel& panel = test.panel;
    const struct {
        Tab page;
        const char* control;
    } cases[] = {{Tab::Dashboard, "📊 Tableau de bord"},
                 {Tab::Dashboard, "▶  Démarrer##dashboard_start"},
                 {Tab::Settings, "Simuler le MCF (mock)"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.control);
        panel.tab = c.page;
        ui.frame(panel);
        // The first Tab shows the ring where the focus is (a window not yet focused takes one press more).
        for (int i = 0; i < 2 && !imgui_door::focus_ring_shown(); ++i)
            ui.press(panel, ImGuiKey_Tab);
        ASSERT_TRUE(tab_to(ui, panel, c.control));
        ui.frame(panel);
        const imgui_door::Rect control = ui.items().widget(c.control)->rect;
        const imgui_door::Rect ring = ring_bounds();
        ASSERT_LT(ring.min.x, ring.max.x) << "no ring drawn";
        EXPECT_LE(ring.min.x, control.min.x - 2);
        EXPECT_LE(ring.min.y, control.min.y - 2);
        EXPECT_GE(ring.max.x, control.max.x + 2);
        EXPECT_GE(ring.max.y, control.max.y + 2);
    }
}
