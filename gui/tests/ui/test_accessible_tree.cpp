// The accessibility tree built from what the real pages draw, and texts set by assistive tools, without a display.
#include "a11y/tree_builder.hpp"
#include "imgui_door/imgui_door.hpp"
#include "look/theme.hpp"
#include "test_env.hpp"
#include "ui_harness.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

namespace {

using a11y::Node;
using a11y::Role;

a11y::Tree tree_of(UiHarness& ui, ControlPanel& panel) {
    ui.frame(panel);
    return a11y::build_tree(ui.items(), {.width = 840, .height = 640});
}

const Node* find(const a11y::Tree& tree, Role role, std::string_view name) {
    for (const Node& node : tree.nodes)
        if (node.role == role && node.name == name)
            return &node;
    return nullptr;
}

// The recorder the harness attached: assistive tools' texts go into it.
ItemRecorder& recorder_of(UiHarness& ui) {
    return *static_cast<ItemRecorder*>(imgui_door::item_watch(ui.context(), imgui_door::WatchKind::Recorder));
}

} // namespace

TEST(AccessibleTree, EachPageGivesItsControlsRolesAndNames) {
    ScratchHome home;
    UiHarness ui;
    auto test = make_test_panel();
    test.panel.message = "gardé";
    const struct {
        Tab tab;
        const char* page;
        std::vector<std::pair<Role, const char*>> nodes;
    } pages[] = {
        {Tab::Dashboard,
         "Tableau de bord",
         {{Role::Heading, "Statut en temps réel"},
          {Role::Heading, "Contrôle du driver"},
          {Role::Label, "Arrêté"}, // the words only: no state dot
          {Role::PushButton, "Démarrer"},
          {Role::PushButton, "Arrêter"},
          {Role::PushButton, "Actualiser"}}},
        {Tab::Settings,
         "Paramètres",
         {{Role::Text, "Binaire driver"},
          {Role::PushButton, "Parcourir…"},
          {Role::Text, "Baudrate"},
          {Role::Text, "Adresse"},
          {Role::CheckBox, "Simuler le MCF (mock)"},
          {Role::RadioButton, "Local"},
          {Role::RadioButton, "Cloud"},
          {Role::PushButton, "Enregistrer"}}},
        {Tab::Service,
         "Service",
         {{Role::Heading, "Service système"},
          {Role::Label, "Non installé"},
          {Role::PushButton, "Actualiser le statut"},
          {Role::PushButton, "Installer le service"}}},
    };
    for (const auto& p : pages) {
        SCOPED_TRACE(p.page);
        test.panel.tab = p.tab;
        const a11y::Tree tree = tree_of(ui, test.panel);
        ASSERT_FALSE(tree.nodes.empty());
        EXPECT_EQ(tree.nodes[0].role, Role::Frame);
        const Node* page = find(tree, Role::Panel, p.page);
        ASSERT_NE(page, nullptr);
        const int page_index = static_cast<int>(page - tree.nodes.data());
        for (const auto& [role, name] : p.nodes) {
            const auto in_page = [&](const Node& node) {
                return node.role == role && node.name == name && node.parent == page_index;
            };
            EXPECT_TRUE(std::any_of(tree.nodes.begin(), tree.nodes.end(), in_page)) << name;
        }
        // The shell around every page: the tabs, one of them selected, the message and its closing button.
        for (const char* tab : {"Tableau de bord", "Paramètres", "Service"}) {
            const Node* node = find(tree, Role::PageTab, tab);
            ASSERT_NE(node, nullptr);
            EXPECT_EQ(node->selected, std::string_view(tab) == p.page);
            EXPECT_EQ(tree.nodes[static_cast<std::size_t>(node->parent)].role, Role::PageTabList);
        }
        EXPECT_NE(find(tree, Role::Notification, "gardé"), nullptr);
        EXPECT_NE(find(tree, Role::PushButton, "Fermer le message"), nullptr);
    }
}

TEST(AccessibleTree, PageTitlesAndSectionHeadingsAreTheOnlyHeadings) {
    ScratchHome home;
    UiHarness ui;
    DriverConfig config;
    config.driver_mode = "cloud";
    auto test = make_test_panel(config);
    const struct {
        Tab tab;
        std::vector<std::pair<std::string, int>> headings; // in the order drawn
    } pages[] = {
        {Tab::Dashboard, {{"Statut en temps réel", 1}, {"Contrôle du driver", 2}, {"Journal du driver", 2}}},
        {Tab::Settings,
         {{"Configuration du driver", 1},
          {"Appareil MCF", 2},
          {"Serveur HTTP", 2},
          {"Modes :", 2},
          {"Mode cloud (WebSocket)", 2}}},
        {Tab::Service, {{"Service système", 1}}},
    };
    for (const auto& p : pages) {
        test.panel.tab = p.tab;
        std::vector<std::pair<std::string, int>> headings;
        for (const Node& node : tree_of(ui, test.panel).nodes)
            if (node.role == Role::Heading)
                headings.emplace_back(node.name, node.heading_level);
        EXPECT_EQ(headings, p.headings);
    }
}

// The tree holds what widgets declare, not what they look like nor where they are drawn: a text in a heading's
// colour is a label, a declared heading is one in any colour, and a field is named by the label it declares.
TEST(AccessibleTree, RolesAndLabelsAreDeclaredNotGuessed) {
    ItemRecorder recorder;
    recorder.sections[static_cast<std::size_t>(ItemSection::Page)].drawn = true;
    const auto text = [&](const char* words, ImU32 colour, int heading_level = 0) {
        recorder.items.push_back({.label = words,
                                  .colour = colour,
                                  .is_text = true,
                                  .section = ItemSection::Page,
                                  .role = heading_level ? ItemRole::Heading : ItemRole::Automatic,
                                  .heading_level = heading_level});
    };
    const auto field = [&](ImGuiID id, const char* label, const char* caption) {
        recorder.items.push_back({.id = id,
                                  .label = label,
                                  .section = ItemSection::Page,
                                  .placeholder = "indice",
                                  .is_field = true,
                                  .value = "valeur",
                                  .field_label = caption});
    };
    text("Titre", colour::title);
    text("Sous-titre", colour::heading);
    text("Déclaré", colour::default_text, 1);
    text("Section", colour::secondary, 2);
    text("Hôte", colour::secondary);
    text("Une note entre le libellé et son champ", colour::secondary);
    field(1, "##host", "Hôte");
    field(2, "##after", "Libellé après");
    text("Libellé après", colour::secondary);
    text("Texte sans rapport", colour::secondary);
    field(3, "##bare", "");
    const a11y::Tree tree = a11y::build_tree(recorder, {.width = 800, .height = 600});

    const struct {
        Role role;
        const char* name;
        int level;
    } texts[] = {
        {Role::Label, "Titre", 0},     {Role::Label, "Sous-titre", 0}, {Role::Heading, "Déclaré", 1},
        {Role::Heading, "Section", 2}, {Role::Label, "Hôte", 0},       {Role::Label, "Libellé après", 0},
    };
    for (const auto& t : texts) {
        const Node* node = find(tree, t.role, t.name);
        ASSERT_NE(node, nullptr) << t.name;
        EXPECT_EQ(node->heading_level, t.level) << t.name;
    }
    const struct {
        const char* id;
        const char* name;
        const char* label; // the label it is related to, or null
    } fields[] = {
        {"host", "Hôte", "Hôte"},
        {"after", "Libellé après", "Libellé après"},
        {"bare", "indice", nullptr}, // no declared label: the text drawn before it does not name it
    };
    for (const auto& f : fields) {
        SCOPED_TRACE(f.id);
        const auto node =
            std::find_if(tree.nodes.begin(), tree.nodes.end(), [&](const Node& n) { return n.id == f.id; });
        ASSERT_NE(node, tree.nodes.end());
        EXPECT_EQ(node->role, Role::Text);
        EXPECT_EQ(node->name, f.name);
        EXPECT_EQ(node->labelled_by, f.label ? find(tree, Role::Label, f.label)->key : 0u);
    }
}

TEST(AccessibleTree, FieldsAreNamedByTheirLabelsAndTheApiKeyIsNeverCopied) {
    ScratchHome home;
    UiHarness ui;
    DriverConfig config;
    config.driver_mode = "cloud";
    config.api_key = "org_key_tres_secret";
    auto test = make_test_panel(config);
    test.panel.tab = Tab::Settings;
    const a11y::Tree tree = tree_of(ui, test.panel);
    const Node* address = find(tree, Role::Text, "Adresse");
    ASSERT_NE(address, nullptr);
    EXPECT_EQ(address->text, "127.0.0.1");
    const Node* label = find(tree, Role::Label, "Adresse");
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(address->labelled_by, label->key);
    EXPECT_EQ(find(tree, Role::Text, "Baudrate")->text, "115200");
    // A field's hint is its placeholder: neither its value nor its description.
    const Node* serial_port = find(tree, Role::Text, "Port série");
    ASSERT_NE(serial_port, nullptr);
    EXPECT_EQ(serial_port->placeholder, "COM3 / /dev/ttyUSB0");
    EXPECT_EQ(serial_port->description, "");
    EXPECT_EQ(serial_port->text, "");
    // Number fields say so, with their largest value, for the Value interface.
    const struct {
        const char* field;
        bool number;
        std::uint64_t maximum;
    } numbers[] = {{"Port", true, 65535}, {"Baudrate", true, 4294967295u}, {"Adresse", false, 0}, {"VID", false, 0}};
    for (const auto& n : numbers) {
        const Node* field = find(tree, Role::Text, n.field);
        ASSERT_NE(field, nullptr) << n.field;
        EXPECT_EQ(field->number, n.number) << n.field;
        EXPECT_EQ(field->maximum, n.maximum) << n.field;
    }
    const Node* key = find(tree, Role::PasswordText, "Clé API");
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(key->text, "");
    for (const Node& node : tree.nodes)
        for (const std::string* value : {&node.name, &node.description, &node.text})
            EXPECT_EQ(value->find("tres_secret"), std::string::npos) << node.name;
    // Rectangles are the layout's, in whole pixels.
    const RecordedItem* field = ui.items().widget("##driver_host");
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(address->rect.x, static_cast<int>(std::lround(field->rect.min.x)));
    EXPECT_EQ(address->rect.width, static_cast<int>(std::lround(field->rect.max.x)) - address->rect.x);
}

TEST(AccessibleTree, TextsSetByAnAssistiveToolFollowTheFieldsRules) {
    ScratchHome home;
    UiHarness ui;
    auto test = make_test_panel();
    test.panel.tab = Tab::Settings;
    ui.frame(test.panel);
    const ImGuiID port = ui.items().widget("##driver_port")->id;
    const ImGuiID host = ui.items().widget("##driver_host")->id;
    const ImGuiID key = ui.items().widget("##api_key") ? ui.items().widget("##api_key")->id : 0;
    EXPECT_EQ(key, 0u); // no cloud rows in local mode
    const struct {
        ImGuiID field;
        const char* text;
        std::uint16_t port;
        const char* host;
    } cases[] = {
        {port, "80a", 38917, "127.0.0.1"}, // not a number: dropped
        {port, "65536", 38917, "127.0.0.1"},
        {port, "+8080", 8080, "127.0.0.1"},
        {host, "pilote.local", 8080, "pilote.local"},
        {host, "", 8080, ""},
        // Filtered like pasted text: control characters are dropped, in numbers too.
        {host, "pilote\t.local", 8080, "pilote.local"},
        {host,
         "a\x01"
         "b\x1b[c\x7f",
         8080, "ab[c"},
        {host, "ligne\nsuivante\r", 8080, "lignesuivante"},
        {port, "80\t81", 8081, "lignesuivante"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        recorder_of(ui).text_requests[c.field] = c.text;
        ui.frame(test.panel);
        EXPECT_EQ(test.panel.config.driver_port, c.port);
        EXPECT_EQ(test.panel.config.driver_host, c.host);
        EXPECT_TRUE(recorder_of(ui).text_requests.empty());
    }
    // The program path too: a line break would end up in the unit's ExecStart line.
    recorder_of(ui).text_requests[ui.items().widget("##driver_binary")->id] = "/opt/vexora\n/driver\t";
    ui.frame(test.panel);
    EXPECT_EQ(test.panel.config.driver_binary, "/opt/vexora/driver");
}

TEST(AccessibleTree, StateTextsKeepTheirObjectWhenTheyChangeAndPagesDoNotShareThem) {
    ScratchHome home;
    UiHarness ui;
    auto test = make_test_panel();
    const a11y::Tree stopped = tree_of(ui, test.panel);
    test.sender.send(probe_result(test.panel, {.running = true, .version = "1.0", .mock = true}));
    const a11y::Tree running = tree_of(ui, test.panel);
    // The top bar's state and the two badges: the same objects, with their new texts, announced when they change.
    for (const auto& [before, after] : {std::pair{"Arrêté", "En cours"}, {"Non connecté", "Mode mock (simulé)"}}) {
        SCOPED_TRACE(after);
        std::vector<std::uint64_t> keys_before, keys_after;
        for (const Node& node : stopped.nodes)
            if (node.name == before && node.announced)
                keys_before.push_back(node.key);
        for (const Node& node : running.nodes)
            if (node.name == after && node.announced)
                keys_after.push_back(node.key);
        EXPECT_FALSE(keys_after.empty());
        EXPECT_EQ(keys_before, keys_after);
    }
    test.panel.tab = Tab::Service;
    const a11y::Tree service = tree_of(ui, test.panel);
    const Node* badge = find(service, Role::Label, "Non installé");
    ASSERT_NE(badge, nullptr);
    for (const Node& node : running.nodes)
        EXPECT_NE(node.key, badge->key) << node.name;
}

TEST(AccessibleTree, NamesHoldTheWordsOnly) {
    const struct {
        const char* text;
        const char* name;
    } cases[] = {
        {"○ Arrêté", "Arrêté"},
        {"● En cours", "En cours"},
        {"⚙ Mode mock (simulé)", "Mode mock (simulé)"},
        {"⚙️ Paramètres", "Paramètres"},
        {"⬡  Vexora", "Vexora"},
        {"ℹ En mode cloud, le driver se connecte", "En mode cloud, le driver se connecte"},
        {"📂 Dossier", "Dossier"},
        {"/home/ana/.config/norvik-driver", "/home/ana/.config/norvik-driver"},
        {"38917", "38917"},
        {"(aucun)", "(aucun)"},
        {"○", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(a11y::without_leading_decoration(c.text), c.name) << c.text;
}

TEST(AccessibleTree, TheSameMessageReportedAgainIsANewNotification) {
    ScratchHome home;
    UiHarness ui;
    auto test = make_test_panel();
    test.panel.report("Driver arrêté.", false);
    const a11y::Tree first = tree_of(ui, test.panel);
    test.panel.report("Driver arrêté.", false);
    const a11y::Tree again = tree_of(ui, test.panel);
    const Node* before = find(first, Role::Notification, "Driver arrêté.");
    const Node* after = find(again, Role::Notification, "Driver arrêté.");
    ASSERT_NE(before, nullptr);
    ASSERT_NE(after, nullptr);
    EXPECT_NE(before->key, after->key) << "a new object, announced as it shows";
    const a11y::Tree unchanged = tree_of(ui, test.panel);
    const Node* same = find(unchanged, Role::Notification, "Driver arrêté.");
    ASSERT_NE(same, nullptr);
    EXPECT_EQ(same->key, after->key) << "a frame without a new report keeps the object";
}

// A message is one object, named by the message alone (not by the "ok " or "! " drawn before it), and nothing inside
// it says it again; both are notifications, a failure an urgent one.
TEST(AccessibleTree, AMessageIsSaidOnceWithoutItsPrefix) {
    ScratchHome home;
    UiHarness ui;
    auto test = make_test_panel();
    const struct {
        const char* message;
        bool is_error;
    } cases[] = {{"Driver arrêté.", false}, {"Échec : le driver ne répond pas.", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        test.panel.report(c.message, c.is_error);
        const a11y::Tree tree = tree_of(ui, test.panel);
        const Node* bar = find(tree, Role::Notification, c.message);
        ASSERT_NE(bar, nullptr);
        EXPECT_EQ(bar->urgent, c.is_error);
        const int bar_index = static_cast<int>(bar - tree.nodes.data());
        std::vector<std::string> inside;
        for (const Node& node : tree.nodes) {
            if (node.parent == bar_index)
                inside.push_back(node.name);
            EXPECT_EQ(node.name.find(c.message), node.name == c.message ? 0u : std::string::npos)
                << "said again by " << node.name;
        }
        EXPECT_EQ(inside, std::vector<std::string>{"Fermer le message"});
    }
}

// A message reported by a page during a frame shows from the next frame on: the frame that reports it still shows
// the previous message as the same object, not as a new one (which would be announced again).
TEST(AccessibleTree, TheMessageBeforeANewOneIsNotAnnouncedAgain) {
    ScratchHome home;
    UiHarness ui;
    auto test = make_test_panel(); // no driver path: "Démarrer" reports a failure
    test.panel.report("Driver arrêté.", false);
    const a11y::Tree first = tree_of(ui, test.panel);
    const Node* shown = find(first, Role::Notification, "Driver arrêté.");
    ASSERT_NE(shown, nullptr);
    const std::uint64_t key = shown->key;
    ui.hover(test.panel, "▶  Démarrer##dashboard_start");
    ImGuiIO& io = ImGui::GetIO();
    for (const bool down : {true, false}) {
        io.AddMouseButtonEvent(ImGuiMouseButton_Left, down);
        const a11y::Tree tree = tree_of(ui, test.panel);
        for (const Node& node : tree.nodes) {
            if (node.name == "Driver arrêté.") {
                EXPECT_EQ(node.key, key) << "the previous message as a new object";
            }
        }
    }
    const a11y::Tree after = tree_of(ui, test.panel);
    EXPECT_NE(find(after, Role::Notification, "Chemin du driver non configuré (onglet Paramètres)."), nullptr);
    EXPECT_EQ(find(after, Role::Notification, "Driver arrêté."), nullptr);
}

// A field's menu is a menu of menu items, the greyed ones (nothing selected to cut or copy) not sensitive.
TEST(AccessibleTree, AFieldsMenuIsAMenuOfItems) {
    ScratchHome home;
    UiHarness ui;
    auto test = make_test_panel();
    test.panel.tab = Tab::Settings;
    ui.frame(test.panel);
    ui.click(test.panel, "##driver_host");
    ui.press(test.panel, ImGuiKey_End); // no selection
    ui.press(test.panel, ImGuiKey_Menu);
    const a11y::Tree tree = tree_of(ui, test.panel);
    const auto menu =
        std::find_if(tree.nodes.begin(), tree.nodes.end(), [](const Node& node) { return node.role == Role::Menu; });
    ASSERT_NE(menu, tree.nodes.end());
    std::vector<std::pair<std::string, bool>> items; // name, greyed
    for (const Node& node : tree.nodes) {
        if (node.parent == static_cast<int>(menu - tree.nodes.begin())) {
            EXPECT_EQ(node.role, Role::MenuItem) << node.name;
            items.emplace_back(node.name, node.disabled);
        }
        if (node.role == Role::CheckBox) {
            EXPECT_EQ(node.name, "Simuler le MCF (mock)") << "a menu entry as a check box";
        }
    }
    EXPECT_EQ(items, (std::vector<std::pair<std::string, bool>>{
                         {"Couper", true}, {"Copier", true}, {"Coller", false}, {"Tout sélectionner", false}}));
}

// A control scrolled out of view stays what it is: a button with its name, for a tool to press.
TEST(AccessibleTree, AControlScrolledOutOfViewKeepsItsRole) {
    ScratchHome home;
    std::filesystem::create_directories(home.config_directory());
    std::ofstream(home.config_directory() / "driver.log") << "premier départ\n";
    UiHarness ui;
    auto test = make_test_panel();
    const a11y::Tree full = tree_of(ui, test.panel); // drawn whole once
    ASSERT_NE(find(full, Role::PushButton, "Ouvrir driver.log"), nullptr);
    ImGui::GetIO().DisplaySize = ImVec2(840, 300); // the journal's buttons now below the page's area
    ui.frame(test.panel);
    const a11y::Tree tree = tree_of(ui, test.panel);
    const Node* button = find(tree, Role::PushButton, "Ouvrir driver.log");
    ASSERT_NE(button, nullptr) << "gone, or no longer a button";
    const imgui_door::Rect page = ui.items().sections[static_cast<std::size_t>(ItemSection::Page)].rect;
    ASSERT_GE(button->rect.y, static_cast<int>(page.max.y)) << "still in view";
    EXPECT_NE(button->widget, 0u) << "no action";
    EXPECT_EQ(find(tree, Role::Label, "Ouvrir driver.log"), nullptr);
}

// The page left last stays in the tree, hidden, under a container named after it; the one before it goes; a page
// shown again is not doubled. A page is named after what is drawn, even in the frame where a click changed it.
TEST(AccessibleTree, ThePageLeftLastStaysHiddenUnderItsOwnName) {
    ScratchHome home;
    UiHarness ui;
    auto test = make_test_panel();
    a11y::PageHistory history;
    const auto after_frame_on = [&](Tab tab) {
        test.panel.tab = tab;
        a11y::Tree tree = tree_of(ui, test.panel);
        history.keep_left_page(tree);
        return tree;
    };
    const auto pages = [](const a11y::Tree& tree) {
        std::vector<std::pair<std::string, bool>> found;
        for (const Node& node : tree.nodes)
            if (node.parent == 0 && node.id == "page")
                found.emplace_back(node.name, node.hidden);
        return found;
    };
    using Pages = std::vector<std::pair<std::string, bool>>;
    EXPECT_EQ(pages(after_frame_on(Tab::Dashboard)), (Pages{{"Tableau de bord", false}}));
    a11y::Tree tree = after_frame_on(Tab::Settings);
    EXPECT_EQ(pages(tree), (Pages{{"Paramètres", false}, {"Tableau de bord", true}}));
    // The left page's controls are under its hidden container, without a place on screen or the focus.
    const Node* start = find(tree, Role::PushButton, "Démarrer");
    ASSERT_NE(start, nullptr);
    const Node& container = tree.nodes[static_cast<std::size_t>(start->parent)];
    EXPECT_EQ(container.name, "Tableau de bord");
    EXPECT_TRUE(start->hidden && container.hidden && !start->focused);
    EXPECT_EQ(start->rect.width, 0);
    EXPECT_FALSE(find(tree, Role::Text, "Binaire driver")->hidden);

    EXPECT_EQ(pages(after_frame_on(Tab::Settings)), (Pages{{"Paramètres", false}, {"Tableau de bord", true}}));
    EXPECT_EQ(pages(after_frame_on(Tab::Service)), (Pages{{"Service", false}, {"Paramètres", true}}));
    EXPECT_EQ(pages(after_frame_on(Tab::Settings)), (Pages{{"Paramètres", false}, {"Service", true}}));

    // A click on a tab chooses the page before it is drawn: that frame's page is named after what it draws.
    ui.click(test.panel, "🔧 Service");
    const a11y::Tree clicked = a11y::build_tree(ui.items(), {.width = 840, .height = 640});
    ASSERT_EQ(pages(clicked).size(), 1u);
    EXPECT_EQ(pages(clicked)[0].first, "Service");
    EXPECT_NE(find(clicked, Role::PushButton, "Installer le service"), nullptr);
}
