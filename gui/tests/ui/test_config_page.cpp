// The configuration page, drawn for real without a window: fields bound to the configuration, the numeric
// fields' rule, the mode selector, the masked key, the file picker and the save button with its restart.
#include "config/number_text.hpp"
#include "fonts/fonts.hpp"
#include "imgui_door/imgui_door.hpp"
#include "look/theme.hpp"
#include "platform/system_text.hpp"
#include "standin_process.hpp"
#include "standin_systemctl.hpp"
#include "test_env.hpp"
#include "ui_harness.hpp"

#include <algorithm>
#include <cerrno>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// The glyphs the last frame drew inside `rect`, left to right, read back from the draw data: a glyph quad's
// first vertex carries the atlas position of the glyph it shows. Spaces draw nothing and do not appear.
std::string drawn_glyphs(const imgui_door::Rect& rect) {
    // Maps each visible glyph's top-left atlas coordinate (U0,V0) to the glyph, so a vertex
    // carrying that uv can be traced back to the character it draws. Invisible glyphs such as the
    // space draw no quad and are left out. If two glyph entries share the same coordinate, the one
    // assigned last wins, and its code point is the one reported.
    std::map<std::pair<float, float>, const ImFontGlyph*> by_position;
    for (const ImFont* font : ImGui::GetIO().Fonts->Fonts)
        for (const ImFontGlyph& glyph : font->Glyphs)
            if (glyph.Visible)
                by_position[{glyph.U0, glyph.V0}] = &glyph;
    // Pairs of the quad's left x and its code point. Sorting them puts the glyphs of one line in
    // reading order.
    std::vector<std::pair<float, unsigned>> found;
    // Reads the draw data of the frame most recently rendered, so callers run ui.frame (or an
    // action that renders) before asking what was drawn.
    const ImDrawData* data = ImGui::GetDrawData();
    for (int list = 0; list < data->CmdListsCount; ++list) {
        const ImVector<ImDrawVert>& vertices = data->CmdLists[list]->VtxBuffer;
        // Treats every vertex as a possible first corner of a glyph quad. The bound i + 2 keeps
        // vertices[i + 2] inside the buffer. A quad's opposite corner, carrying (U1,V1), sits two
        // vertices further on.
        for (int i = 0; i + 2 < vertices.Size; ++i) {
            const ImDrawVert& corner = vertices[i];
            auto glyph = by_position.find({corner.uv.x, corner.uv.y});
            // Requiring both the first and the opposite uv corner rejects vertices that share a uv
            // only by chance. Only the quad's first corner is tested against rect, so glyphs of
            // neighbouring labels or fields outside the rect are not counted.
            if (glyph == by_position.end() || vertices[i + 2].uv.x != glyph->second->U1 ||
                vertices[i + 2].uv.y != glyph->second->V1 || !rect.contains(corner.pos))
                continue;
            // Keyed on x alone: glyphs from two lines inside the same rect would interleave. The
            // fields checked here draw one line.
            found.emplace_back(corner.pos.x, glyph->second->Codepoint);
        }
    }
    // Sorts by x first, then by code point when two quads start at the same x.
    std::sort(found.begin(), found.end());
    std::string text;
    for (const auto& [x, codepoint] : found) {
        // Holds up to four UTF-8 bytes plus the terminator. Zero-filling it ends the text after
        // whatever encode_utf8 wrote.
        char utf8[5] = {};
        imgui_door::encode_utf8(utf8, codepoint);
        text += utf8;
    }
    return text;
}

// drawn_glyphs never reports spaces, so expected texts are compared after the same removal. For
// example "COM3 / /dev/ttyUSB0" becomes "COM3//dev/ttyUSB0".
std::string without_spaces(std::string text) {
    std::erase(text, ' ');
    return text;
}

// Whether the last frame filled the point with exactly this colour: a triangle of that colour covers it.
bool filled_at(ImVec2 point, ImU32 colour) {
    // Works on the last rendered frame, like drawn_glyphs, but looks at filled triangles rather
    // than glyph quads.
    const ImDrawData* data = ImGui::GetDrawData();
    for (int list = 0; list < data->CmdListsCount; ++list) {
        const ImDrawList* draw_list = data->CmdLists[list];
        // Each command's triangles are read through the index buffer. IdxOffset locates the
        // command's first index, and VtxOffset is added to every index read, because indices are
        // relative to the command's vertex base.
        for (const ImDrawCmd& command : draw_list->CmdBuffer) {
            // ElemCount counts indices, three per triangle. The bound i + 2 drops an incomplete
            // trailing triple instead of reading past the command.
            for (unsigned i = 0; i + 2 < command.ElemCount; i += 3) {
                const ImDrawVert* corners[3];
                for (unsigned k = 0; k < 3; ++k)
                    corners[k] = &draw_list->VtxBuffer[static_cast<int>(
                        command.VtxOffset + draw_list->IdxBuffer[static_cast<int>(command.IdxOffset + i + k)])];
                // All three corners must carry exactly the colour asked for. A triangle with any
                // corner of another colour, such as a blended edge, does not count as a fill.
                if (corners[0]->col == colour && corners[1]->col == colour && corners[2]->col == colour &&
                    imgui_door::triangle_contains(corners[0]->pos, corners[1]->pos, corners[2]->pos, point))
                    return true;
            }
        }
    }
    // Also false when the frame drew no lists at all.
    return false;
}

// A panel on the configuration page, two frames in so that every table has its column widths.
TestPanel settings_panel(UiHarness& ui, const DriverConfig& config = {}) {
    TestPanel test = make_test_panel(config);
    // The tab is set before the first frame, so both warm-up frames draw the configuration page
    // and not another tab.
    test.panel.tab = Tab::Settings;
    ui.frame(test.panel);
    ui.frame(test.panel);
    // The returned TestPanel also carries the sender, the address queue and the primary-selection
    // slot that later tests read or seed.
    return test;
}

// Clicks the field, selects all its text and types `text` in one frame.
void replace_text(UiHarness& ui, ControlPanel& panel, std::string_view field, std::string_view text) {
    // The click gives the field the keyboard. Ctrl+A then selects its whole text, so the typed
    // text replaces the value instead of being inserted at the caret.
    ui.click(panel, field);
    ui.press(panel, ImGuiKey_A, true);
    ui.type(panel, text);
}

// Tests look this note up by its complete label, so a change of the page's wording must be matched
// here, character for character.
const std::string kCloudNote =
    "ℹ En mode cloud, le driver se connecte au serveur Talvo et certifie les factures poussées via WebSocket.";
// This note is expected only while the panel sees a driver running; the tests below check both
// that it is present and that it is absent.
constexpr const char* kRestartNote = "ℹ Le driver sera redémarré automatiquement";

} // namespace

// The field-number rule: an optional single '+', then ASCII digits only, leading zeros allowed,
// and the value at most max. Anything else gives nullopt. For example "+0000" is 0, and a long run
// of zeros followed by 65535 still fits 65535, while "99999999999999999999999" is refused rather
// than wrapping past 64 bits.
TEST(ConfigPageNumbers, ParseRuleTable) {
    const struct {
        const char* text;
        // The upper bound the field allows: 65535 for the HTTP port, 4294967295 for the baud rate,
        // as the cases below use.
        std::uint64_t max;
        // nullopt is the expected refusal. A number is the value that would be stored.
        std::optional<std::uint64_t> value;
    } cases[] = {
        {"0", 65535, 0},
        {"38917", 65535, 38917},
        {"65535", 65535, 65535},
        {"65536", 65535, std::nullopt},
        {"+80", 65535, 80},
        {"0080", 65535, 80},
        {"+0000", 65535, 0},
        {"00000000000000000000000065535", 65535, 65535},
        {"", 65535, std::nullopt},
        {"+", 65535, std::nullopt},
        {"++1", 65535, std::nullopt},
        {"-1", 65535, std::nullopt},
        {"-0", 65535, std::nullopt},
        {" 80", 65535, std::nullopt},
        {"80 ", 65535, std::nullopt},
        {"8 0", 65535, std::nullopt},
        {"1e3", 65535, std::nullopt},
        {"0x10", 65535, std::nullopt},
        {"80+", 65535, std::nullopt},
        {"١٢", 65535, std::nullopt}, // digits of another script
        {"4294967295", 4294967295u, 4294967295u},
        {"4294967296", 4294967295u, std::nullopt},
        {"99999999999999999999999", 4294967295u, std::nullopt}, // beyond 64 bits as well
        {"115200", 4294967295u, 115200},
    };
    for (const auto& c : cases) {
        // Names the input and its bound in any failure, since the loop runs every case under one
        // test.
        SCOPED_TRACE(std::string("\"") + c.text + "\" up to " + std::to_string(c.max));
        // Compares optionals, so a refusal expected as nullopt fails if any number, even 0, comes
        // back.
        EXPECT_EQ(parse_field_number(c.text, c.max), c.value);
    }
}

TEST(ConfigPage, DefaultsWithoutConfigFile) {
    // An empty home for this test: no configuration file exists there, so load_config falls back
    // to its defaults.
    ScratchHome home;
    UiHarness ui;
    // The panel starts from whatever load_config returned. The next check proves that this equals
    // a default DriverConfig.
    auto test = settings_panel(ui, load_config());
    EXPECT_EQ(test.panel.config, DriverConfig{});
    // Loading and drawing must not create the file; only a save writes config.json.
    EXPECT_FALSE(std::filesystem::exists(home.config_directory() / "config.json"));

    // Each label with its expected font size and exact colour. A label not drawn at all fails the
    // ASSERT_NE below.
    const struct {
        const char* text;
        float size;
        ImU32 colour;
    } texts[] = {
        {"Configuration du driver", 17.f, colour::title},
        {"Binaire driver", 12.f, colour::secondary},
        {"Appareil MCF", 13.f, colour::heading},
        {"Port série", 12.f, colour::secondary},
        {"VID", 12.f, colour::secondary},
        {"PID", 12.f, colour::secondary},
        {"Baudrate", 12.f, colour::secondary},
        {"Serveur HTTP", 13.f, colour::heading},
        {"Adresse", 12.f, colour::secondary},
        {"Port", 12.f, colour::secondary},
        {"Modes :", 13.f, colour::heading},
        {"Mode cloud (WebSocket)", 13.f, colour::heading},
        {"● Local", 12.5f, colour::accent},
        {"☁ Cloud", 12.5f, colour::default_text},
        {"💾  Enregistrer", 12.5f, colour::white},
    };
    for (const auto& t : texts) {
        SCOPED_TRACE(t.text);
        // items().text finds a drawn text by its exact label, so every text here must match byte
        // for byte, emoji included.
        const RecordedItem* item = ui.items().text(t.text);
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(item->text_size, t.size);
        EXPECT_EQ(item->colour, t.colour);
    }

    // What each field shows: the stored value, or its hint while the value is empty.
    const struct {
        const char* field;
        const char* shown;
        float width;
    } fields[] = {
        {"##driver_binary", "/usr/local/bin/vexora-driver", 0},
        {"##device_port", "COM3 / /dev/ttyUSB0", 140},
        {"##device_vid", "03EB", 68},
        {"##device_pid", "6119", 68},
        {"##device_baud", "115200", 80},
        {"##driver_host", "127.0.0.1", 130},
        {"##driver_port", "38917", 70},
    };
    for (const auto& f : fields) {
        SCOPED_TRACE(f.field);
        // Looks up the field by its ImGui id. The part after "##" is the id and is never drawn.
        const RecordedItem* item = ui.items().widget(f.field);
        ASSERT_NE(item, nullptr);
        // Shows either the default value (for example "115200") or the hint while the value is
        // empty (for example "COM3 / /dev/ttyUSB0"). Spaces are removed from the expectation
        // because drawn_glyphs does not report them.
        EXPECT_EQ(drawn_glyphs(item->rect), without_spaces(f.shown));
        if (f.width > 0) {
            // EXPECT_FLOAT_EQ allows a few units in the last place, so layout values computed in
            // floats still compare equal.
            EXPECT_FLOAT_EQ(item->rect.width(), f.width);
        }
    }
    // The path field leaves 110 points of its row for the picker button, which stands inside them.
    const RecordedItem* path = ui.items().widget("##driver_binary");
    // The label part "📂" is what is drawn; "##pick_driver_binary" only makes the id unique.
    const RecordedItem* picker = ui.items().widget("📂##pick_driver_binary");
    ASSERT_NE(path, nullptr);
    ASSERT_NE(picker, nullptr);
    // The picker starts right of the field's end and ends within 110 points of it. The field
    // itself must still be wide, more than 400 points.
    EXPECT_GT(picker->rect.min.x, path->rect.max.x);
    EXPECT_LE(picker->rect.max.x, path->rect.max.x + 110.f);
    EXPECT_GT(path->rect.width(), 400.f);

    const RecordedItem* mock = ui.items().widget("Simuler le MCF (mock)");
    ASSERT_NE(mock, nullptr);
    // The mock check box starts unchecked with the default configuration.
    EXPECT_FALSE(mock->status.checked);

    // "● Local" is highlighted, "☁ Cloud" is not; no cloud rows, no restart note.
    const ImU32 highlight = ImGui::GetColorU32(ImGuiCol_Header);
    // Each mode label is probed at its rectangle's centre. filled_at needs a triangle of that
    // exact colour covering the point.
    EXPECT_TRUE(filled_at(ui.items().widget("● Local")->rect.center(), highlight));
    EXPECT_FALSE(filled_at(ui.items().widget("☁ Cloud")->rect.center(), highlight));
    // In the default mode the cloud labels, the restart note and the cloud fields are all absent.
    for (const char* absent : {"URL WSS", "Clé API", kRestartNote})
        EXPECT_EQ(ui.items().text(absent), nullptr) << absent;
    EXPECT_EQ(ui.items().text(kCloudNote), nullptr);
    EXPECT_EQ(ui.items().widget("##wss_url"), nullptr);
    EXPECT_EQ(ui.items().widget("##api_key"), nullptr);

    // The picker's hover text.
    EXPECT_EQ(ui.items().text("Parcourir…"), nullptr);
    ui.hover(test.panel, "📂##pick_driver_binary");
    EXPECT_NE(ui.items().text("Parcourir…"), nullptr);
}

TEST(ConfigPage, TextFieldsWriteWhatIsTypedIntoTheConfiguration) {
    ScratchHome home;
    UiHarness ui;
    DriverConfig config;
    // Cloud mode, so the URL and key fields exist and can be typed into like the others.
    config.driver_mode = "cloud"; // the cloud rows are there too
    auto test = settings_panel(ui, config);
    const struct {
        const char* field;
        const char* typed;
        // A pointer to member lets one loop compare each field with the string it is bound to.
        std::string DriverConfig::*member;
    } cases[] = {
        {"##driver_binary", " /opt/mon driver ", &DriverConfig::driver_binary},
        {"##device_port", "/dev/ttyUSB0 ", &DriverConfig::device_port},
        {"##device_vid", "03eb", &DriverConfig::device_vid},
        {"##device_pid", " ", &DriverConfig::device_pid},
        {"##driver_host", "0.0.0.0", &DriverConfig::driver_host},
        {"##wss_url", "wss://h.example/ws", &DriverConfig::wss_url},
        {"##api_key", "abc def=#", &DriverConfig::api_key},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        replace_text(ui, test.panel, c.field, c.typed);
        // replace_text clicks, selects and types, so no extra frame is needed. Values such as " "
        // or "/dev/ttyUSB0 " are stored with their spaces.
        EXPECT_EQ(test.panel.config.*c.member, c.typed); // stored in the frame that took the keys, untrimmed
    }
    // Deleting the whole text stores an empty text.
    ui.click(test.panel, "##device_vid");
    ui.press(test.panel, ImGuiKey_A, true);
    ui.press(test.panel, ImGuiKey_Backspace);
    EXPECT_EQ(test.panel.config.device_vid, "");
}

// Whether the last frame drew anything of exactly this colour inside `rect` (a field's outline, its text aside).
bool drawn_in(const imgui_door::Rect& rect, ImU32 colour) {
    // Unlike filled_at, one vertex of the colour inside rect is enough, so a thin outline counts
    // as well as a fill. The field's text is drawn in another colour and does not trigger it.
    const ImDrawData* data = ImGui::GetDrawData();
    for (int list = 0; list < data->CmdListsCount; ++list)
        for (const ImDrawVert& vertex : data->CmdLists[list]->VtxBuffer)
            if (vertex.col == colour && rect.contains(vertex.pos))
                return true;
    return false;
}

TEST(ConfigPage, NumericFieldsStoreOnlyValidNumbersAndKeepTheTypedText) {
    ScratchHome home;
    // The two refusal notes, each naming the field and its range. The test expects exactly one of
    // them, or neither.
    const std::string port_note = "Port : nombre de 0 à 65535";
    const std::string baud_note = "Baudrate : nombre de 0 à 4294967295";
    // Every case starts from the defaults with the whole text selected. Steps are taken one per frame: "⌫" is
    // Backspace, "⇲" the End key, "↦" a click on another field (the field lets go of the keyboard), "↤" a click
    // back on the field and Ctrl+A; anything else is typed. `stored` is the number after each step; `shown` the
    // field's drawn text (spaces draw nothing) and `note` the refusal note (empty: none) once the last step is done.
    const struct {
        const char* field;
        std::vector<std::string> steps;
        // One stored value per step, read right after that step's frame. For "⇲","⌫" on "115200",
        // End puts the caret after the last digit, and Backspace leaves "11520", stored at once.
        std::vector<std::uint64_t> stored;
        const char* shown;
        std::string note;
    } cases[] = {
        {"##device_baud", {"a"}, {115200}, "a", baud_note},
        {"##device_baud", {"⇲", "a"}, {115200, 115200}, "115200a", baud_note},
        {"##device_baud", {"⇲", "⌫"}, {115200, 11520}, "11520", ""},
        {"##device_baud", {"4294967295"}, {4294967295u}, "4294967295", ""},
        {"##device_baud", {"4294967296"}, {115200}, "4294967296", baud_note},
        {"##driver_port", {"65536"}, {38917}, "65536", port_note},
        {"##driver_port", {"65535"}, {65535}, "65535", ""},
        {"##driver_port", {"+80"}, {80}, "+80", ""},
        {"##driver_port", {"0080"}, {80}, "0080", ""},
        {"##driver_port", {"-1"}, {38917}, "-1", port_note},
        {"##driver_port", {" 80"}, {38917}, "80", port_note},
        {"##driver_port", {"+"}, {38917}, "+", port_note},
        {"##driver_port", {"8", "0", "8", "0"}, {8, 80, 808, 8080}, "8080", ""},
        // Emptied, then typed again: only what was typed is stored.
        {"##driver_port", {"⌫", "4", "7", "3", "1", "3"}, {38917, 4, 47, 473, 4731, 47313}, "47313", ""},
        {"##driver_port",
         {"⇲", "⌫", "⌫", "⌫", "⌫", "⌫", "4", "7", "3", "1", "3"},
         {38917, 3891, 389, 38, 3, 3, 4, 47, 473, 4731, 47313},
         "47313",
         ""},
        {"##driver_port", {"⌫"}, {38917}, "", port_note},
        // Out of range: nothing stored; leaving shows the stored number, the note stays until the next edit.
        {"##driver_port", {"70000"}, {38917}, "70000", port_note},
        {"##driver_port", {"70000", "↦"}, {38917, 38917}, "38917", port_note},
        {"##device_baud", {"⌫", "↦"}, {115200, 115200}, "115200", baud_note},
        {"##driver_port", {"70000", "↦", "↤", "7000"}, {38917, 38917, 38917, 7000}, "7000", ""},
    };
    // The two "↦" cases show the refusal rule. "70000" is refused, and 38917 stays stored. Leaving
    // the field redraws "38917" but keeps the note until the next edit. After "↤" and "7000", 7000
    // is stored and the note is gone.
    for (const auto& c : cases) {
        std::string trace = c.field;
        for (const auto& step : c.steps)
            trace += " [" + step + "]";
        SCOPED_TRACE(trace);
        UiHarness ui; // a window of its own: no field remembers a refused edit of the previous case
        auto test = settings_panel(ui);
        // Every case starts with the field focused and its whole text selected, so the first typed
        // step replaces the default.
        ui.click(test.panel, c.field);
        ui.press(test.panel, ImGuiKey_A, true);
        // Reads the number bound to the field under test, widened to 64 bits so the baud rate's
        // range fits as well as the port's.
        const auto stored = [&] {
            return std::string(c.field) == "##device_baud" ? std::uint64_t{test.panel.config.device_baud}
                                                           : std::uint64_t{test.panel.config.driver_port};
        };
        // Tracks whether the latest leave or return step left the field without the keyboard. The
        // check after the loop uses it.
        bool left = false;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            if (c.steps[i] == "⌫") {
                ui.press(test.panel, ImGuiKey_Backspace);
            } else if (c.steps[i] == "⇲") {
                ui.press(test.panel, ImGuiKey_End);
            } else if (c.steps[i] == "↦") {
                // Clicking the host field takes the keyboard away from the numeric field, which is
                // what "leaving" means in these cases.
                ui.click(test.panel, "##driver_host");
                left = true;
            } else if (c.steps[i] == "↤") {
                // Coming back mirrors the start of each case: focus, then select all, so the next
                // typed step replaces the text.
                ui.click(test.panel, c.field);
                ui.press(test.panel, ImGuiKey_A, true);
                left = false;
            } else {
                ui.type(test.panel, c.steps[i]);
            }
            // Checked after every step, not just at the end. A refused text must never reach the
            // configuration even for one frame.
            EXPECT_EQ(stored(), c.stored[i]) << "after step " << i + 1;
        }
        // One more frame so the draw data reflects the state after the last step, not the frame
        // that handled it.
        ui.frame(test.panel);
        const RecordedItem* field = ui.items().widget(c.field);
        ASSERT_NE(field, nullptr);
        EXPECT_EQ(drawn_glyphs(field->rect), c.shown);
        // The field keeps the active id unless the case ends with a "↦" step.
        EXPECT_EQ(imgui_door::active_id() == field->id, !left) << "the field keeps the keyboard until it is left";
        // Exactly the case's note is drawn, in the error colour; the other field's note must be
        // absent.
        for (const std::string& note : {port_note, baud_note}) {
            const RecordedItem* drawn = ui.items().text(note);
            EXPECT_EQ(drawn != nullptr, note == c.note) << note;
            if (drawn) {
                EXPECT_EQ(drawn->colour, colour::error);
            }
        }
        // The field's rectangle contains something drawn in the error colour exactly when a note
        // is expected.
        EXPECT_EQ(drawn_in(field->rect, colour::error), !c.note.empty()) << "the red outline";
    }
}

TEST(ConfigPage, ModeSelectorShowsTheCloudRowsInTheSameFrame) {
    ScratchHome home;
    UiHarness ui;

    // Which label is highlighted for the stored mode, and whether the cloud rows show.
    const struct {
        const char* mode;
        bool cloud;
    } shown[] = {{"local", false}, {"cloud", true}, {"LOCAL", false}, {"Cloud", false}, {"", false}};
    // The exact fill colour of a selected mode button. filled_at compares colours exactly, so any
    // change of this colour or its alpha breaks the check.
    const ImU32 highlight = IM_COL32(74, 80, 214, 30);
    for (const auto& s : shown) {
        SCOPED_TRACE(s.mode);
        DriverConfig config;
        config.driver_mode = s.mode;
        // A fresh panel per case in the same harness. Its two warm-up frames draw the page for
        // that mode.
        auto test = settings_panel(ui, config);
        EXPECT_EQ(filled_at(ui.items().widget("● Local")->rect.center(), highlight), !s.cloud);
        EXPECT_EQ(filled_at(ui.items().widget("☁ Cloud")->rect.center(), highlight), s.cloud);
        EXPECT_EQ(ui.items().widget("##wss_url") != nullptr, s.cloud);
        // Drawing only reads the mode; it never rewrites an unrecognised value to a valid one.
        EXPECT_EQ(test.panel.config.driver_mode, s.mode) << "drawing never changes the mode";
    }

    // Clicking: the frame in which the button is released changes the mode and already draws (or drops) the rows.
    DriverConfig config;
    // Non-ASCII values set before the clicks. They must survive both switches, because hiding the
    // cloud rows does not clear them.
    config.wss_url = "wss://gardé.example/ws";
    config.api_key = "clé-gardée";
    auto test = settings_panel(ui, config);
    const struct {
        const char* label;
        const char* mode;
        bool rows;
    } clicks[] = {{"☁ Cloud", "cloud", true}, {"● Local", "local", false}, {"☁ Cloud", "cloud", true}};
    ImGuiIO& io = ImGui::GetIO();
    for (const auto& c : clicks) {
        SCOPED_TRACE(c.label);
        const RecordedItem* target = ui.find(c.label);
        ASSERT_NE(target, nullptr);
        // Hover, press and release take one frame each. ImGui buttons act on release, so the mode
        // stays unchanged while the button is held down.
        io.AddMousePosEvent(target->rect.center().x, target->rect.center().y);
        ui.frame(test.panel);
        io.AddMouseButtonEvent(0, true);
        ui.frame(test.panel);
        ASSERT_NE(test.panel.config.driver_mode, c.mode) << "changed before the release";
        io.AddMouseButtonEvent(0, false);
        ui.frame(test.panel);
        // The release frame both changes the mode and draws the matching rows. The widget checks
        // below read that same frame.
        EXPECT_EQ(test.panel.config.driver_mode, c.mode);
        EXPECT_EQ(ui.items().widget("##wss_url") != nullptr, c.rows);
        EXPECT_EQ(ui.items().widget("##api_key") != nullptr, c.rows);
        EXPECT_EQ(ui.items().text("URL WSS") != nullptr, c.rows);
        EXPECT_EQ(ui.items().text("Clé API") != nullptr, c.rows);
        const RecordedItem* note = ui.items().text(kCloudNote);
        EXPECT_EQ(note != nullptr, c.rows);
        if (note) {
            // The cloud note is small secondary text, 11 points.
            EXPECT_EQ(note->text_size, 11.f);
            EXPECT_EQ(note->colour, colour::secondary);
        }
        EXPECT_EQ(test.panel.config.wss_url, "wss://gardé.example/ws");
        EXPECT_EQ(test.panel.config.api_key, "clé-gardée");
    }
    // Shown again, the URL is in clear and the key as one bullet per character.
    ui.frame(test.panel);
    EXPECT_EQ(drawn_glyphs(ui.items().widget("##wss_url")->rect), "wss://gardé.example/ws");
    // Ten bullets for "clé-gardée": one per character, not per byte, although each "é" takes two
    // UTF-8 bytes.
    EXPECT_EQ(drawn_glyphs(ui.items().widget("##api_key")->rect), "••••••••••");
}

TEST(ConfigPage, ApiKeyIsDrawnOnlyAsBullets) {
    ScratchHome home;
    UiHarness ui;
    DriverConfig config;
    config.driver_mode = "cloud";
    auto test = settings_panel(ui, config);

    // The hints: an example address, and the form of an organisation key (a prefix then twelve "x").
    const std::string url_hint = drawn_glyphs(ui.items().widget("##wss_url")->rect);
    EXPECT_TRUE(url_hint.starts_with("wss://")) << url_hint;
    EXPECT_TRUE(url_hint.ends_with("/mcf/ws")) << url_hint;
    const std::string key_hint = drawn_glyphs(ui.items().widget("##api_key")->rect);
    // size() counts bytes: 19 in all, of which the last twelve are 'x'.
    EXPECT_EQ(key_hint.size(), 19u) << key_hint;
    EXPECT_TRUE(key_hint.ends_with("xxxxxxxxxxxx")) << key_hint;

    // Both fields fill the card's width but 8 points.
    const float url_width = ui.items().widget("##wss_url")->rect.width();
    EXPECT_EQ(ui.items().widget("##api_key")->rect.width(), url_width);
    EXPECT_GT(url_width, 500.f);

    // An eleven-character ASCII key, so eleven bullets are expected once it is typed.
    const std::string key = "Tr0ub4dor&3";
    const std::string bullets = [&] {
        std::string b;
        for (size_t i = 0; i < key.size(); ++i)
            b += "•";
        return b;
    }();
    // Focuses the empty key field before typing starts, so each typed character lands in it.
    ui.click(test.panel, "##api_key");
    std::string typed_bullets;
    for (const char c : key) { // while it is being typed, key by key
        ui.type(test.panel, std::string(1, c));
        // ImGui decides between hint and text before it takes the frame's keys: the frame of the first key
        // still shows the hint.
        const std::string drawn = drawn_glyphs(ui.items().widget("##api_key")->rect);
        // In the frame that takes a key, the field shows the bullets typed so far or one more. For
        // the very first key it may still show the hint. Any other text means characters were
        // drawn in clear.
        EXPECT_TRUE(drawn == typed_bullets || drawn == typed_bullets + "•" ||
                    (typed_bullets.empty() && drawn == key_hint))
            << "the key shows in clear: " << drawn;
        typed_bullets += "•";
        // After a frame without input, exactly one bullet per typed character is drawn.
        ui.frame(test.panel);
        EXPECT_EQ(drawn_glyphs(ui.items().widget("##api_key")->rect), typed_bullets);
    }
    // The configuration holds the key in clear; only its drawing is masked.
    EXPECT_EQ(test.panel.config.api_key, key);
    EXPECT_EQ(drawn_glyphs(ui.items().widget("##api_key")->rect), bullets);

    // Editing another field and redrawing must leave the key field masked.
    replace_text(ui, test.panel, "##wss_url", "wss://h.example/x");
    ui.frame(test.panel);
    EXPECT_EQ(drawn_glyphs(ui.items().widget("##wss_url")->rect), "wss://h.example/x");
    EXPECT_EQ(drawn_glyphs(ui.items().widget("##api_key")->rect), bullets);
    // Scans every recorded item's label, so the key appearing in clear in any drawn text, not just
    // in its own field, fails the test.
    for (const auto& item : ui.items().items)
        EXPECT_EQ(item.label.find(key), std::string::npos) << "the key in a drawn text";
}

TEST(ConfigPage, MockCheckboxTogglesAndPressedBoxTakesTheAccent) {
    ScratchHome home;
    UiHarness ui;
    auto test = settings_panel(ui);
    ImGuiIO& io = ImGui::GetIO();
    // Two full clicks on the same box: the first checks it, the second unchecks it.
    for (const bool expected : {true, false}) {
        const RecordedItem* box = ui.find("Simuler le MCF (mock)");
        ASSERT_NE(box, nullptr);
        // The square sits at the left end of the check box's rectangle.
        const imgui_door::Rect square{box->rect.min, ImVec2(box->rect.min.x + box->rect.height(), box->rect.max.y)};
        io.AddMousePosEvent(square.center().x, square.center().y);
        ui.frame(test.panel);
        // Hovering alone does not fill the square with the accent colour.
        EXPECT_FALSE(filled_at(square.center(), colour::accent));
        io.AddMouseButtonEvent(0, true);
        ui.frame(test.panel);
        // While the button is held down, the square is filled with the accent colour.
        EXPECT_TRUE(filled_at(square.center(), colour::accent)) << "a pressed check box is filled with the accent";
        io.AddMouseButtonEvent(0, false);
        ui.frame(test.panel);
        // The value flips in the release frame.
        EXPECT_EQ(test.panel.config.mcf_mock, expected);
    }
}

TEST(ConfigPage, PickerReplacesThePathOrKeepsIt) {
    ScratchHome home;
    UiHarness ui;
    using Picked = std::expected<std::optional<std::string>, std::string>;
    const struct {
        const char* typed;
        Picked picked;
        const char* after;
        std::optional<std::string> message; // red in the message bar
    } cases[] = {
        {"/chemin/tapé", "/opt/vexora/bin/vexora-driver", "/opt/vexora/bin/vexora-driver", std::nullopt},
        {"", "/opt/pilote é/driver", "/opt/pilote é/driver", std::nullopt},
        {"/chemin/tapé", std::optional<std::string>(), "/chemin/tapé", std::nullopt},
        {"", std::optional<std::string>(), "", std::nullopt},
        // No dialog at all: the field keeps its text and the bar says why.
        {"/chemin/tapé", std::unexpected("fonction gtk_init_check absente de libgtk-3.so.0"), "/chemin/tapé",
         "sélecteur de fichiers indisponible : fonction gtk_init_check absente de libgtk-3.so.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        auto test = settings_panel(ui);
        int calls = 0;
        std::string title;
        // The panel's file picker is replaced by a lambda that counts calls, records the title and
        // returns the case's result at once, so the click's frame already applies it.
        test.panel.pick_file = [&](const std::string& asked_title) {
            ++calls;
            title = asked_title;
            return c.picked;
        };
        // With an empty typed text the field is left untouched, and its empty value is what the
        // picker result meets.
        if (*c.typed)
            replace_text(ui, test.panel, "##driver_binary", c.typed);
        // The field holds exactly the typed text before the picker runs, so the later check tells
        // a kept text from a replaced one.
        ASSERT_EQ(test.panel.config.driver_binary, c.typed);
        ui.click(test.panel, "📂##pick_driver_binary");
        // One click calls the picker exactly once, with a fixed dialog title.
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(title, "Choisir le binaire du driver");
        // A cancel or an error keeps the text as it was, even when it is empty.
        EXPECT_EQ(test.panel.config.driver_binary, c.after);
        ui.frame(test.panel);
        // An empty value draws the field's hint instead, so the hint is expected then. Spaces are
        // stripped on both sides because paths such as "/opt/pilote é/driver" contain one.
        EXPECT_EQ(without_spaces(drawn_glyphs(ui.items().widget("##driver_binary")->rect)),
                  without_spaces(*c.after ? c.after : "/usr/local/bin/vexora-driver"));
        // A message is set only when no dialog could be shown. It is an error, and the message bar
        // draws it.
        EXPECT_EQ(test.panel.message, c.message);
        EXPECT_EQ(test.panel.message_is_error, c.message.has_value());
        if (c.message) {
            EXPECT_NE(ui.items().text_containing(*c.message), nullptr) << "the message bar shows it";
        }
    }
}

TEST(ConfigPage, SaveWithoutRunningDriverWritesTheFilesAndStartsNothing) {
    ScratchHome home;
    UiHarness ui;
    DriverConfig config;
    config.driver_binary = STANDIN_DRIVER_PATH; // a driver that could be started: it must not be
    auto test = settings_panel(ui, config);
    // Two ordinary edits before the save. No driver is known to run, so no restart note is drawn
    // beside the save button.
    replace_text(ui, test.panel, "##device_port", "/dev/ttyUSB0");
    replace_text(ui, test.panel, "##driver_port", "4000");
    EXPECT_EQ(ui.items().text(kRestartNote), nullptr);

    ui.click(test.panel, "💾  Enregistrer");
    ASSERT_TRUE(test.panel.message.has_value());
    // The success message names the configuration directory.
    EXPECT_EQ(*test.panel.message, "Configuration enregistrée dans " + home.config_directory().string());
    EXPECT_FALSE(test.panel.message_is_error);
    // Nothing was started: no child, nothing released, and no driver.log in the configuration
    // directory.
    EXPECT_FALSE(test.panel.driver_child.has_value());
    EXPECT_TRUE(test.panel.released_children.empty());
    EXPECT_FALSE(std::filesystem::exists(home.config_directory() / "driver.log")) << "a driver was started";

    // Both files are written exactly as the render functions produce them from the edited
    // configuration, including the two edited values.
    const std::string json = read_file(home.config_directory() / "config.json");
    EXPECT_EQ(json, render_config(test.panel.config));
    EXPECT_NE(json.find("\"device_port\": \"/dev/ttyUSB0\""), std::string::npos);
    EXPECT_NE(json.find("\"driver_port\": 4000"), std::string::npos);
    EXPECT_EQ(read_file(home.config_directory() / ".env"), render_env(test.panel.config).value());
}

TEST(ConfigPage, SaveWhileRunningRestartsTheDriver) {
    ScratchHome home;
    UiHarness ui;
    DriverConfig config;
    config.driver_binary = STANDIN_DRIVER_PATH;
    // closed_port provides a port number for the driver to listen on. Saving the configuration
    // first means the driver started next reads the same port.
    config.driver_port = closed_port(); // the stand-in listens where config.json says
    ASSERT_TRUE(save_config(config));
    auto test = settings_panel(ui, config);
    // The test starts the driver itself, so the panel holds a child whose pid can be compared
    // after the restart.
    const ActionOutcome started =
        start_driver(test.panel.config, test.panel.driver_child, test.panel.released_children);
    ASSERT_FALSE(started.is_error) << started.message;
    ASSERT_TRUE(test.panel.driver_child.has_value());
    const int first_pid = test.panel.driver_child->pid();

    // Feeds a probe result reporting a running driver through the panel's status channel. The next
    // frame then draws the restart note.
    test.sender.send(probe_result(test.panel, {.running = true, .version = "1.4.2"}));
    ui.frame(test.panel);
    const RecordedItem* note = ui.items().text(kRestartNote);
    const RecordedItem* button = ui.find("💾  Enregistrer");
    ASSERT_NE(note, nullptr);
    ASSERT_NE(button, nullptr);
    // The note sits right of the save button and overlaps it vertically. The button is 160 by 30
    // points.
    EXPECT_EQ(note->text_size, 11.5f);
    EXPECT_EQ(note->colour, colour::amber);
    EXPECT_GT(note->rect.min.x, button->rect.max.x);
    EXPECT_LT(note->rect.min.y, button->rect.max.y);
    EXPECT_GT(note->rect.max.y, button->rect.min.y);
    EXPECT_FLOAT_EQ(button->rect.width(), 160.f);
    EXPECT_FLOAT_EQ(button->rect.height(), 30.f);

    // A change to the vendor id, then the save. With a driver seen running, the save restarts it.
    replace_text(ui, test.panel, "##device_vid", "2341");
    ui.click(test.panel, "💾  Enregistrer");
    ASSERT_TRUE(test.panel.message.has_value());
    EXPECT_EQ(*test.panel.message,
              "Configuration enregistrée — driver redémarré. (" + home.config_directory().string() + ")");
    EXPECT_FALSE(test.panel.message_is_error);
    ASSERT_TRUE(test.panel.driver_child.has_value()) << "no driver started again";
    const int second_pid = test.panel.driver_child->pid();
    // A different pid, the old process gone and the new one alive show that a real stop and start
    // happened, not a reuse.
    EXPECT_NE(second_pid, first_pid);
    EXPECT_FALSE(process_alive(first_pid)) << "the first driver still runs";
    EXPECT_TRUE(process_alive(second_pid));
    EXPECT_EQ(read_file(home.config_directory() / "config.json"), render_config(test.panel.config));
    // .env now holds the edited vendor id on its own line.
    EXPECT_NE(read_file(home.config_directory() / ".env").find("DEVICE_VID=2341\n"), std::string::npos);

    (void)stop_driver(test.panel.config, test.panel.driver_child);
    EXPECT_FALSE(process_alive(second_pid));
}

TEST(ConfigPage, SaveWhileRunningReportsARestartThatFails) {
    ScratchHome home;
    TempDir bin;
    const std::filesystem::path log = home.config_directory() / "driver.log";
    const struct {
        const char* name;
        std::string new_binary;
        // The exact text the failed start reports. The save message wraps it after its own prefix.
        std::string start_message;
    } cases[] = {
        {"exits at once with code 3", write_script(bin.path() / "exits-3", "exit 3\n").string(),
         "Le driver s'est arrêté immédiatement (code Some(3)).\n→ Consultez le log : " + log.string()},
        {"missing program", "/nonexistent/vexora-driver",
         "Binaire introuvable : /nonexistent/vexora-driver\n→ Vérifiez le chemin dans l'onglet Paramètres."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UiHarness ui;
        DriverConfig config;
        config.driver_binary = STANDIN_DRIVER_PATH;
        config.driver_port = closed_port();
        ASSERT_TRUE(save_config(config));
        auto test = settings_panel(ui, config);
        const ActionOutcome started =
            start_driver(test.panel.config, test.panel.driver_child, test.panel.released_children);
        ASSERT_FALSE(started.is_error) << started.message;
        const int first_pid = test.panel.driver_child->pid();
        test.sender.send(probe_result(test.panel, {.running = true, .version = "1.4.2"}));
        ui.frame(test.panel);

        // A new program path saved while the driver runs: the old driver is stopped, the new one fails.
        test.panel.config.driver_binary = c.new_binary;
        ui.click(test.panel, "💾  Enregistrer");
        ASSERT_TRUE(test.panel.message.has_value());
        // The configuration is saved, but the message is an error: the old driver is stopped, and
        // no new child remains.
        EXPECT_EQ(*test.panel.message, "Configuration enregistrée, mais le redémarrage a échoué : " + c.start_message);
        EXPECT_TRUE(test.panel.message_is_error);
        EXPECT_FALSE(process_alive(first_pid));
        EXPECT_FALSE(test.panel.driver_child.has_value());
        // The file is written even though the restart failed.
        EXPECT_EQ(read_file(home.config_directory() / "config.json"), render_config(test.panel.config));
    }
}

TEST(ConfigPage, SaveFailureReportsTheErrorAndRestartsNothing) {
    ScratchHome home;
    UiHarness ui;
    DriverConfig config;
    config.driver_binary = STANDIN_DRIVER_PATH;
    config.driver_port = closed_port();
    ASSERT_TRUE(save_config(config));
    auto test = settings_panel(ui, config);
    const ActionOutcome started =
        start_driver(test.panel.config, test.panel.driver_child, test.panel.released_children);
    ASSERT_FALSE(started.is_error) << started.message;
    const int pid = test.panel.driver_child->pid();
    // Marks the driver as running through take_status, so the save takes its restart path.
    take_status(test, {.running = true});
    // Clears any earlier message, so the check below sees only what the save reports.
    test.panel.message.reset();

    // The tests run as root, for whom permission bits mean nothing: a regular file where the configuration
    // directory should be makes every write in it fail.
    std::filesystem::remove_all(home.config_directory());
    // With a regular file where the directory should be, a write inside it fails with ENOTDIR.
    // That error's system text follows "Erreur : " in the message.
    write_file(home.config_directory(), "");
    ui.frame(test.panel);
    ui.click(test.panel, "💾  Enregistrer");
    ASSERT_TRUE(test.panel.message.has_value());
    EXPECT_EQ(*test.panel.message, "Erreur : " + system_error_text(ENOTDIR));
    EXPECT_TRUE(test.panel.message_is_error);
    // A failed save leaves the driver alone: same child, same pid, still alive, and nothing
    // released.
    ASSERT_TRUE(test.panel.driver_child.has_value());
    EXPECT_EQ(test.panel.driver_child->pid(), pid) << "the driver was restarted";
    EXPECT_TRUE(process_alive(pid));
    EXPECT_TRUE(test.panel.released_children.empty());

    (void)test.panel.driver_child->kill();
    (void)test.panel.driver_child->wait();
}

namespace {

// How a field is left before the mouse acts on it: without the keyboard, with its cursor at the start, or with
// its last two characters selected.
enum class Caret { Inactive, AtStart, LastTwoSelected };

void place_caret(UiHarness& ui, ControlPanel& panel, const char* field, Caret caret) {
    // Inactive does nothing at all, so the field has no keyboard when the mouse acts.
    if (caret == Caret::Inactive)
        return;
    ui.click(panel, field);
    // Home puts the caret before the first character, End after the last.
    ui.press(panel, caret == Caret::AtStart ? ImGuiKey_Home : ImGuiKey_End);
    // Two Shift+Left presses from the end select the last two characters. For "03EB" that is "EB",
    // and for "115200" it is "00".
    if (caret == Caret::LastTwoSelected)
        for (int i = 0; i < 2; ++i)
            ui.press(panel, ImGuiKey_LeftArrow, false, true);
}

// Every field's bound value as text, by its label.
std::string field_value(const DriverConfig& config, std::string_view field) {
    // Covers only the fields the editing tests use. Numeric values come back through
    // std::to_string, so 80 reads as "80".
    if (field == "##device_port")
        return config.device_port;
    if (field == "##device_vid")
        return config.device_vid;
    if (field == "##device_baud")
        return std::to_string(config.device_baud);
    if (field == "##driver_port")
        return std::to_string(config.driver_port);
    if (field == "##api_key")
        return config.api_key;
    // Any other field name fails the test and returns an empty text, rather than comparing against
    // an unrelated value.
    ADD_FAILURE() << "no such field " << field;
    return {};
}

// Cloud mode, so the key field is drawn. The vendor id and baud rate keep their defaults ("03EB"
// and 115200 in the tables below).
DriverConfig editing_config() {
    DriverConfig config;
    config.device_port = "/dev/tty";
    config.driver_port = 80;
    config.driver_mode = "cloud";
    config.api_key = "secret";
    return config;
}

} // namespace

TEST(ConfigPageEditing, SelectedTextBecomesThePrimarySelection) {
    ScratchHome home;
    UiHarness ui;
    const struct {
        const char* field;
        bool select_all; // Ctrl+A, else the last two characters
        const char* primary;
    } cases[] = {
        {"##device_port", true, "/dev/tty"}, {"##device_vid", false, "EB"}, {"##device_baud", false, "00"},
        {"##driver_port", true, "80"},       {"##api_key", true, "avant"}, // the masked key is never offered
        {"##api_key", false, "avant"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.field) + (c.select_all ? " Ctrl+A" : " last two"));
        // The harness is shared between cases, so the previous case's field is made to let go of
        // the keyboard before a new panel is drawn.
        imgui_door::release_active_control();
        auto test = settings_panel(ui, editing_config());
        *test.primary = "avant";
        ui.click(test.panel, c.field);
        // A click alone only places the caret and leaves the primary selection as it was.
        EXPECT_EQ(*test.primary, "avant") << "a click selects nothing";
        if (c.select_all)
            ui.press(test.panel, ImGuiKey_A, true);
        else
            place_caret(ui, test.panel, c.field, Caret::LastTwoSelected);
        EXPECT_EQ(*test.primary, c.primary);
        // Selecting never changes the field's bound value.
        EXPECT_EQ(field_value(test.panel.config, c.field), field_value(editing_config(), c.field));
    }
}

TEST(ConfigPageEditing, MiddleClickPastesThePrimarySelection) {
    ScratchHome home;
    UiHarness ui;
    const struct {
        const char* field;
        Caret caret;
        const char* primary;
        const char* after;
        // A refused text such as "-80" stays on screen while the field is edited, even though 80
        // remains stored.
        const char* shown = nullptr; // the field's text when it is not `after`: a refused text, kept while it is edited
    } cases[] = {
        {"##device_port", Caret::Inactive, "USB0", "/dev/ttyUSB0"},
        {"##device_port", Caret::AtStart, "é/", "é//dev/tty"},
        {"##device_port", Caret::Inactive, "A\nB\t", "/dev/ttyAB"}, // control characters dropped
        {"##device_port", Caret::Inactive, "", "/dev/tty"},
        {"##device_baud", Caret::Inactive, "0", "1152000"},
        {"##device_baud", Caret::Inactive, "x", "115200"},
        {"##driver_port", Caret::Inactive, "8", "808"},
        {"##driver_port", Caret::Inactive, "99999", "80"},
        {"##driver_port", Caret::AtStart, "4", "480"},
        {"##driver_port", Caret::AtStart, "-", "80", "-80"},
        {"##api_key", Caret::Inactive, "-2", "secret-2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.field) + " [" + c.primary + "]");
        imgui_door::release_active_control();
        auto test = settings_panel(ui, editing_config());
        place_caret(ui, test.panel, c.field, c.caret);
        *test.primary = c.primary;
        ui.click(test.panel, c.field, ImGuiMouseButton_Middle);
        // One more frame, so the drawn text and the active id reflect the paste.
        ui.frame(test.panel);
        EXPECT_EQ(field_value(test.panel.config, c.field), c.after);
        // A middle-click paste reads the primary selection but never changes it.
        EXPECT_EQ(*test.primary, c.primary) << "pasting changed the selection";
        const RecordedItem* field = ui.items().widget(c.field);
        ASSERT_NE(field, nullptr);
        // A field that had the keyboard before the paste keeps it.
        if (c.caret != Caret::Inactive) {
            EXPECT_EQ(imgui_door::active_id(), field->id) << "the field keeps the keyboard";
        }
        // The key field draws bullets, so its glyphs cannot be compared with the text.
        if (std::string(c.field) != "##api_key") {
            EXPECT_EQ(drawn_glyphs(field->rect), without_spaces(c.shown ? c.shown : c.after));
        }
    }
}

TEST(ConfigPageEditing, RightClickMenuCutsCopiesAndPastes) {
    ScratchHome home;
    UiHarness ui;
    // The context menu's four entries, checked in every case for presence and enabled state.
    const char* const menu[] = {"Couper", "Copier", "Coller", "Tout sélectionner"};
    const struct {
        const char* field;
        Caret caret;
        const char* item;
        const char* after;
        const char* clipboard_after; // the clipboard holds "xy" before
    } cases[] = {
        {"##device_vid", Caret::LastTwoSelected, "Couper", "03", "EB"},
        {"##device_vid", Caret::LastTwoSelected, "Copier", "03EB", "EB"},
        {"##device_vid", Caret::LastTwoSelected, "Coller", "03xy", "xy"},
        {"##device_vid", Caret::AtStart, "Coller", "xy03EB", "xy"},
        {"##device_vid", Caret::Inactive, "Coller", "03EBxy", "xy"},
        {"##device_baud", Caret::LastTwoSelected, "Couper", "1152", "00"},
        {"##device_baud", Caret::LastTwoSelected, "Coller", "115200", "xy"}, // "1152xy" is no number
        {"##driver_port", Caret::Inactive, "Coller", "80", "xy"},
        {"##api_key", Caret::LastTwoSelected, "Coller", "secrxy", "xy"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.field) + " " + c.item + " caret " + std::to_string(static_cast<int>(c.caret)));
        imgui_door::release_active_control();
        auto test = settings_panel(ui, editing_config());
        // The clipboard holds "xy" before each case, so a cut or copy shows as a change and a
        // paste inserts "xy".
        ImGui::SetClipboardText("xy");
        place_caret(ui, test.panel, c.field, c.caret);
        ui.click(test.panel, c.field, ImGuiMouseButton_Right);
        const bool selected = c.caret == Caret::LastTwoSelected;
        const bool masked = std::string(c.field) == "##api_key";
        for (const char* item : menu) {
            SCOPED_TRACE(item);
            const RecordedItem* entry = ui.items().widget(item);
            ASSERT_NE(entry, nullptr);
            const bool copies = std::string_view(item) == "Couper" || std::string_view(item) == "Copier";
            // Cut and Copy are disabled when nothing is selected or the field is the masked key.
            // Paste and select-all stay enabled.
            EXPECT_EQ(entry->disabled, copies && (!selected || masked));
        }
        ui.click(test.panel, c.item);
        // A paste that makes a refused number, such as "1152xy" or "80xy", leaves the stored
        // number unchanged.
        EXPECT_EQ(field_value(test.panel.config, c.field), c.after);
        EXPECT_STREQ(ImGui::GetClipboardText(), c.clipboard_after);
        ui.frame(test.panel);
        // One frame after the choice, the menu is gone.
        EXPECT_EQ(ui.items().widget("Couper"), nullptr) << "the menu stays open";
    }
}

TEST(ConfigPageEditing, MaskedKeyGivesNothingAway) {
    ScratchHome home;
    UiHarness ui;
    auto test = settings_panel(ui, editing_config());
    *test.primary = "avant";
    // The primary selection and the clipboard both hold known texts, so any leak of the key would
    // replace one of them.
    ImGui::SetClipboardText("presse");
    ui.click(test.panel, "##api_key");
    ui.press(test.panel, ImGuiKey_A, true);
    // Both entries are disabled. Clicking one does nothing, and Escape closes the menu before the
    // next round.
    for (const char* item : {"Copier", "Couper"}) {
        SCOPED_TRACE(item);
        ui.click(test.panel, "##api_key", ImGuiMouseButton_Right);
        const RecordedItem* entry = ui.items().widget(item);
        ASSERT_NE(entry, nullptr);
        EXPECT_TRUE(entry->disabled);
        ui.click(test.panel, item);
        ui.press(test.panel, ImGuiKey_Escape);
        EXPECT_STREQ(ImGui::GetClipboardText(), "presse");
        // Even Couper leaves the key unchanged.
        EXPECT_EQ(test.panel.config.api_key, "secret");
    }
    // ImGui's own shortcuts do not copy it either.
    ui.click(test.panel, "##api_key");
    ui.press(test.panel, ImGuiKey_A, true);
    ui.press(test.panel, ImGuiKey_C, true);
    EXPECT_STREQ(ImGui::GetClipboardText(), "presse");
    EXPECT_EQ(*test.primary, "avant");
}

TEST(ConfigPageEditing, SelectAllFromTheMenuGivesTheFieldTheKeyboard) {
    ScratchHome home;
    UiHarness ui;
    const struct {
        const char* field;
        Caret caret;
        // After the menu's select-all, the primary selection holds the field's whole text. For the
        // masked key it keeps the seeded "avant".
        const char* primary;
        const char* typed;
        const char* after;
    } cases[] = {
        {"##device_port", Caret::Inactive, "/dev/tty", "COM3", "COM3"},
        {"##device_port", Caret::AtStart, "/dev/tty", "COM4", "COM4"},
        {"##device_baud", Caret::Inactive, "115200", "9600", "9600"},
        {"##api_key", Caret::Inactive, "avant", "neuf", "neuf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        imgui_door::release_active_control();
        auto test = settings_panel(ui, editing_config());
        *test.primary = "avant";
        place_caret(ui, test.panel, c.field, c.caret);
        ui.click(test.panel, c.field, ImGuiMouseButton_Right);
        ui.click(test.panel, "Tout sélectionner");
        ui.frame(test.panel);
        ui.frame(test.panel);
        const RecordedItem* field = ui.items().widget(c.field);
        ASSERT_NE(field, nullptr);
        // Whether or not the field had the keyboard before, choosing select-all from the menu
        // gives it the keyboard.
        EXPECT_EQ(imgui_door::active_id(), field->id);
        EXPECT_EQ(*test.primary, c.primary);
        // The whole text is selected, so typing replaces it; "9600" replaces "115200".
        ui.type(test.panel, c.typed);
        EXPECT_EQ(field_value(test.panel.config, c.field), c.after);
    }
}

TEST(ConfigPage, OnlyASavedAddressGoesToThePoller) {
    ScratchHome home;
    UiHarness ui;
    auto test = settings_panel(ui);
    // Unsaved edits of the port and host reach nothing outside the panel: the address queue stays
    // empty.
    replace_text(ui, test.panel, "##driver_port", "38920");
    replace_text(ui, test.panel, "##driver_host", "localhost");
    ui.frame(test.panel);
    EXPECT_EQ(test.addresses.take_latest(), std::nullopt) << "an unsaved edit reached the poller";

    ui.click(test.panel, "💾  Enregistrer");
    // A save pushes the saved host and port as one address.
    EXPECT_EQ(test.addresses.take_latest(), (DriverAddress{"localhost", 38920}));

    // A save that fails changes nothing on disk: the poller keeps its address.
    replace_text(ui, test.panel, "##driver_port", "38921");
    // The save fails as in the save-failure test. The queue stays empty, so the poller keeps the
    // last saved address.
    std::filesystem::remove_all(home.config_directory());
    write_file(home.config_directory(), "");
    ui.click(test.panel, "💾  Enregistrer");
    EXPECT_TRUE(test.panel.message_is_error);
    EXPECT_EQ(test.addresses.take_latest(), std::nullopt);
}

TEST(ConfigPage, TheStatusFollowsTheSavedPortAndEverySaveRestartsTheDriver) {
    // The driver runs on one port; the port is changed and saved, twice. Each time the driver is restarted on the
    // new port, the poller probes it there, and the next save still sees the driver running.
    ScratchHome home;
    UiHarness ui;
    DriverConfig config;
    config.driver_binary = STANDIN_DRIVER_PATH;
    config.driver_port = closed_port();
    ASSERT_TRUE(save_config(config));
    auto test = settings_panel(ui, config);
    // Held in an optional so each run can end the previous setting and set the variable anew
    // before its save.
    std::optional<ScopedEnv> version;
    version.emplace("STANDIN_VERSION", "run-0");
    ASSERT_FALSE(start_driver(test.panel.config, test.panel.driver_child, test.panel.released_children).is_error);
    // The sender and address queue move into the poller. After this the test reads status only
    // through the panel's collect_status.
    start_status_poller({config.driver_host, config.driver_port, config.driver_binary}, std::move(test.sender),
                        std::move(test.addresses), {});
    // Collects whatever status the poller sent, then gives the reported version, or an empty text
    // while no driver is seen running.
    auto status_version = [&] {
        test.panel.collect_status();
        return test.panel.status.running ? test.panel.status.version : std::string();
    };
    // The first driver answers with version "run-0" once the poller has probed it.
    EXPECT_TRUE(wait_until([&] { return status_version() == "run-0"; }));

    for (const std::string run : {"run-1", "run-2"}) {
        SCOPED_TRACE(run);
        ui.frame(test.panel);
        ASSERT_NE(ui.items().text(kRestartNote), nullptr);
        const int old_pid = test.panel.driver_child->pid();
        // A fresh port for each run, so finding the new version proves the poller moved to the
        // saved port.
        const std::uint16_t port = closed_port();
        replace_text(ui, test.panel, "##driver_port", std::to_string(port));
        version.reset();
        // Set before the save, so the driver started by the restart reports this run's version.
        version.emplace("STANDIN_VERSION", run); // what the restarted driver reports
        ui.click(test.panel, "💾  Enregistrer");
        EXPECT_EQ(*test.panel.message,
                  "Configuration enregistrée — driver redémarré. (" + home.config_directory().string() + ")");
        EXPECT_FALSE(process_alive(old_pid));
        // The poller reports the new version, and a direct probe on the new port finds the driver
        // there.
        EXPECT_TRUE(wait_until([&] { return status_version() == run; }));
        EXPECT_TRUE(probe_driver("127.0.0.1", port).running);
    }
    (void)stop_driver(test.panel.config, test.panel.driver_child);
}

TEST(ConfigPage, ARestartWhoseStopFailsStartsNoSecondDriver) {
    // The running driver (started outside the panel) ignores SIGTERM: the save says so and starts nothing.
    ScratchHome home;
    TempDir bin;
    // A script that ignores SIGTERM and loops forever, so a stop that only sends SIGTERM cannot
    // end it.
    const auto driver = write_script(bin.path() / "stubborn-driver", "trap '' TERM\nwhile :; do sleep 1; done\n");
    // The process runs from the configuration directory in a session of its own, with its output
    // discarded.
    std::filesystem::create_directories(home.config_directory()); // this shop's driver runs there
    SpawnRequest request{.program = driver.string(),
                         .working_directory = home.config_directory(),
                         .stdout_target = StreamTarget::null(),
                         .new_session = true};
    auto running = spawn_process(request);
    ASSERT_TRUE(running.has_value());
    // Waits until find_driver_processes sees exactly this one pid for the program path, so the
    // save below has a process to stop.
    ASSERT_TRUE(wait_until([&] {
        return find_driver_processes(DriverConfig{.driver_binary = driver.string()}) ==
               std::vector<pid_t>{running->pid()};
    }));

    UiHarness ui;
    DriverConfig config;
    config.driver_binary = driver.string();
    auto test = settings_panel(ui, config);
    // The panel has no child of its own; only the status says a driver runs. The save must find
    // the process and stop it.
    take_status(test, {.running = true});
    ui.click(test.panel, "💾  Enregistrer");
    ASSERT_TRUE(test.panel.message.has_value());
    // The message names the pid that would not stop.
    EXPECT_EQ(*test.panel.message, "Configuration enregistrée, mais le redémarrage a échoué : Le driver (processus " +
                                       std::to_string(running->pid()) +
                                       ") ne s'est pas arrêté.\n→ « Forcer l'arrêt » le termine sans attendre.");
    EXPECT_TRUE(test.panel.message_is_error);
    // No child, no driver.log and the old process still alive: nothing was started after the
    // failed stop.
    EXPECT_FALSE(test.panel.driver_child.has_value());
    EXPECT_FALSE(std::filesystem::exists(home.config_directory() / "driver.log")) << "a second driver was started";
    EXPECT_TRUE(process_alive(running->pid()));
    ::kill(-running->pid(), SIGKILL);
    (void)running->wait();
}

TEST(ConfigPage, SaveWhileTheServiceRunsTheDriverRestartsTheService) {
    ScratchHome home;
    // Records every systemctl argument line the panel sends, and answers with the state and exit
    // codes the test sets.
    StandinSystemctl systemctl(home);
    UiHarness ui;
    DriverConfig config;
    // A program that is there (the checks before the service's start find nothing) but that the panel never runs.
    config.driver_binary = write_script(home.home() / "vexora-driver", "exit 0").string();
    config.driver_port = closed_port();
    config.mcf_mock = true;
    auto test = settings_panel(ui, config);
    const std::string directory = home.config_directory().string();
    // Each expected call is one newline-terminated argument line: a state query, a non-blocking
    // stop, or a non-blocking start.
    const std::string is_active = "--user show vexora-driver "
                                  "--property=LoadState,ActiveState,SubState,Result,NRestarts,ExecMainCode,"
                                  "ExecMainStatus,MainPID\n";
    const std::string stop = "--user stop --no-block vexora-driver\n",
                      start = "--user start --no-block vexora-driver\n";
    const struct Case {
        const char* name;
        const char* fail_verb;
        std::string calls;
        // The cases run in order on the same panel. The two failure cases send no query before the
        // stop, because the first save already learned the service's state.
        std::string message;
    } cases[] = {
        {"restarted", nullptr, is_active + stop + is_active + start + is_active,
         "Configuration enregistrée — service redémarré (systemctl --user stop puis start vexora-driver). (" +
             directory + ")"},
        // The service's state is known from the first save on: no need to ask before stopping.
        {"stop fails: no start", "stop", stop,
         "Configuration enregistrée, mais le redémarrage a échoué : Erreur arrêt : systemctl a échoué (code Some(5))"},
        {"start fails", "start", stop + is_active + start,
         "Configuration enregistrée, mais le redémarrage a échoué : Erreur démarrage : systemctl a échoué (code "
         "Some(5))"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an active service whose stop and start succeed. Then at most one
        // verb is set to fail with code 5.
        systemctl.set_active(true);
        systemctl.fail("stop", 0);
        systemctl.fail("start", 0);
        if (c.fail_verb)
            systemctl.fail(c.fail_verb, 5);
        take_status(test, {.running = true});
        ui.frame(test.panel);
        // Discards calls made by earlier frames, so only the save's calls are compared.
        systemctl.take_calls();
        ui.click(test.panel, "💾  Enregistrer");
        EXPECT_EQ(systemctl.take_calls(), c.calls);
        ASSERT_TRUE(test.panel.message.has_value());
        EXPECT_EQ(*test.panel.message, c.message);
        // The message is an error exactly when a verb failed.
        EXPECT_EQ(test.panel.message_is_error, c.fail_verb != nullptr);
        // Under the service the panel never spawns a driver of its own, whether or not the restart
        // works.
        EXPECT_FALSE(test.panel.driver_child.has_value());
        EXPECT_FALSE(std::filesystem::exists(directory + "/driver.log")) << "the panel started a driver itself";
    }
}

// A new driver program under the service: the unit is rewritten and reloaded between the stop and the start, so the
// service runs the program just saved.
TEST(ConfigPage, ANewProgramSavedUnderTheServiceRewritesTheUnitBeforeTheRestart) {
    ScratchHome home;
    StandinSystemctl systemctl(home);
    systemctl.set_active(true);
    UiHarness ui;
    DriverConfig config;
    config.driver_binary = write_script(home.home() / "old-driver", "exit 0").string();
    config.driver_port = closed_port();
    config.mcf_mock = true;
    auto test = settings_panel(ui, config);
    take_status(test, {.running = true});
    const std::string new_program = write_script(home.home() / "new-driver", "exit 0").string();
    // A new program path, changed in the configuration directly and then saved while the service
    // is active.
    test.panel.config.driver_binary = new_program;
    ui.frame(test.panel);
    systemctl.take_calls();
    ui.click(test.panel, "💾  Enregistrer");
    const std::string calls = systemctl.take_calls();
    // Compares positions in the recorded call text. The stop comes before daemon-reload, and the
    // reload comes before the start.
    const auto stop = calls.find("--user stop --no-block vexora-driver");
    const auto reload = calls.find("--user daemon-reload");
    const auto start = calls.find("--user start --no-block vexora-driver");
    ASSERT_NE(stop, std::string::npos) << calls;
    ASSERT_NE(reload, std::string::npos) << calls;
    ASSERT_NE(start, std::string::npos) << calls;
    EXPECT_LT(stop, reload);
    EXPECT_LT(reload, start);
    const std::string unit = read_file(home.home() / ".config/systemd/user/vexora-driver.service");
    // The unit file's ExecStart names the new program, on a line of its own.
    EXPECT_NE(unit.find("\nExecStart=" + new_program + "\n"), std::string::npos) << unit;
    EXPECT_FALSE(test.panel.message_is_error) << *test.panel.message;
}

// Unsaved edits are said beside 💾, and closing asks first; nothing is saved without the user's word.
TEST(ConfigPage, UnsavedEditsAreSaidAndClosingAsksFirst) {
    const struct {
        const char* answer;
        bool closes;
        bool saves;
    } answers[] = {
        {"Annuler", false, false},
        {"Fermer sans enregistrer", true, false},
        {"Enregistrer", true, true},
    };
    for (const auto& a : answers) {
        SCOPED_TRACE(a.answer);
        ScratchHome home;
        UiHarness ui;
        auto test = settings_panel(ui);
        // The saved configuration equals the shown one, so there are no unsaved edits yet.
        test.panel.saved_config = test.panel.config;
        // With nothing unsaved, request_close returns true and asks nothing.
        EXPECT_TRUE(test.panel.request_close()) << "nothing edited: the window closes at once";
        EXPECT_EQ(ui.items().text("Modifications non enregistrées"), nullptr);

        replace_text(ui, test.panel, "##driver_port", "38920");
        ui.frame(test.panel);
        EXPECT_NE(ui.items().text("Modifications non enregistrées"), nullptr);
        // After an edit, request_close returns false: the question is asked instead of closing.
        EXPECT_FALSE(test.panel.request_close());
        ui.frame(test.panel);
        ui.frame(test.panel);
        ui.click(test.panel, a.answer);
        ui.frame(test.panel);
        // Only the two closing answers confirm the close, and only the saving answer writes
        // config.json. Every answer clears the question.
        EXPECT_EQ(test.panel.close_confirmed, a.closes);
        EXPECT_EQ(std::filesystem::exists(home.config_directory() / "config.json"), a.saves);
        EXPECT_FALSE(test.panel.close_asked);
        EXPECT_EQ(ui.items().widget("Fermer sans enregistrer"), nullptr) << "the question is gone";
        if (a.saves) {
            EXPECT_EQ(ui.items().text("Modifications non enregistrées"), nullptr);
        }
    }
}

TEST(ConfigPage, SaveStoresWhatWasTypedAndSaysWhatWillNotWorkInAmber) {
    ScratchHome home;
    UiHarness ui;
    const std::string saved = "Configuration enregistrée dans " + home.config_directory().string();
    const std::string missing = (home.home() / "absent" / "vexora-driver").string();
    const struct {
        const char* what;
        // A std::function, because the missing-program case captures a local path.
        std::function<void(DriverConfig&)> edit;
        std::string message; // after the first line
    } cases[] = {
        {"nothing wrong", [](DriverConfig&) {}, ""},
        {"VID and PID", [](DriverConfig& c) { c.device_vid = "zzzz", c.device_pid = "61190"; },
         "\n→ VID « zzzz » : il faut 4 chiffres hexadécimaux (par exemple 03EB), sinon le driver ne reconnaîtra pas "
         "l'appareil.\n→ PID « 61190 » : il faut 4 chiffres hexadécimaux (par exemple 03EB), sinon le driver ne "
         "reconnaîtra pas l'appareil."},
        {"cloud without URL or key", [](DriverConfig& c) { c.driver_mode = "cloud"; },
         "\n→ Mode cloud sans URL WSS : le driver ne pourra pas joindre le service cloud.\n→ Mode cloud sans clé "
         "API : le service cloud refusera le driver."},
        {"cloud without key", [](DriverConfig& c) { c.driver_mode = "cloud", c.wss_url = "wss://h.example/ws"; },
         "\n→ Mode cloud sans clé API : le service cloud refusera le driver."},
        {"missing program", [&](DriverConfig& c) { c.driver_binary = missing; },
         "\n→ Le programme du driver est introuvable (" + missing + ") : le driver ne pourra pas démarrer."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DriverConfig config;
        c.edit(config);
        auto test = settings_panel(ui, config);
        ui.click(test.panel, "💾  Enregistrer");
        ASSERT_TRUE(test.panel.message.has_value());
        EXPECT_EQ(*test.panel.message, saved + c.message);
        EXPECT_FALSE(test.panel.message_is_error);
        // The warning flag is set exactly when warning lines follow the first line; warnings are
        // never errors.
        EXPECT_EQ(test.panel.message_is_warning, !c.message.empty());
        // Stored as typed, warnings or not.
        EXPECT_EQ(read_file(home.config_directory() / "config.json"), render_config(config));
        ui.frame(test.panel);
        const RecordedItem* bar = ui.items().text_containing(saved);
        ASSERT_NE(bar, nullptr);
        // The bar prefixes "ok " for a clean save and "⚠ " with warnings. Its colour follows:
        // success colour or amber.
        EXPECT_EQ(bar->label, (c.message.empty() ? "ok " : "⚠ ") + saved + c.message);
        EXPECT_EQ(bar->colour, c.message.empty() ? colour::success : colour::amber);
    }
    // The next report is no warning.
    DriverConfig config;
    config.device_vid = "zzzz";
    auto test = settings_panel(ui, config);
    ui.click(test.panel, "💾  Enregistrer");
    ASSERT_TRUE(test.panel.message_is_warning);
    // Any later report clears the warning flag.
    test.panel.report("Le driver est déjà arrêté.", false);
    EXPECT_FALSE(test.panel.message_is_warning);
}

// The picker beside "Port série", over a stand-in sysfs tree: the configured VID:PID's device first and marked, a
// pick fills the field (the stable name when there is one), and VID and PID only when asked.
TEST(ConfigPage, SerialPickerFillsThePortAndOnAskingTheIds) {
    ScratchHome home;
    const fs::path sys = home.home() / "sys";
    const fs::path dev = home.home() / "dev";
    // Builds a sysfs-like tree for one serial device. The USB device directory holds idVendor,
    // idProduct and product. The tty's device link points at the interface subdirectory below it.
    // An empty file stands for the node in dev.
    const auto plug = [&](const std::string& name, const std::string& at, const char* vid, const char* pid,
                          const char* product) {
        const fs::path usb = sys / "devices/usb1" / at;
        fs::create_directories(usb / (at + ":1.0"));
        write_file(usb / "idVendor", std::string(vid) + "\n");
        write_file(usb / "idProduct", std::string(pid) + "\n");
        write_file(usb / "product", std::string(product) + "\n");
        fs::create_directories(sys / "class/tty" / name);
        fs::create_directory_symlink(usb / (at + ":1.0"), sys / "class/tty" / name / "device");
        fs::create_directories(dev);
        write_file(dev / name, "");
    };
    plug("ttyUSB0", "1-2", "0403", "6001", "FT232R USB UART");
    // Stored as lowercase "03eb", yet matched with the default 03EB:6119 and labelled in
    // uppercase.
    plug("ttyACM0", "1-1", "03eb", "6119", "MCF-200");
    fs::create_directories(dev / "serial/by-id");
    // The relative link resolves from dev/serial/by-id to dev/ttyACM0. Picking that device stores
    // this link's path as the port.
    fs::create_symlink("../../ttyACM0", dev / "serial/by-id/usb-Talvo_MCF-200-if00");
    // The configured device's entry is marked with "● " and must come first in the list.
    const std::string configured = "● " + (dev / "ttyACM0").string() + " — MCF-200 (03EB:6119)";
    const std::string other = (dev / "ttyUSB0").string() + " — FT232R USB UART (0403:6001)";
    const struct {
        const char* what;
        std::string pick;
        bool take_ids;
        std::string port, vid, pid;
    } cases[] = {
        {"configured device", configured, false, (dev / "serial/by-id/usb-Talvo_MCF-200-if00").string(), "03EB",
         "6119"},
        {"other device, port only", other, false, (dev / "ttyUSB0").string(), "03EB", "6119"},
        {"other device with its ids", other, true, (dev / "ttyUSB0").string(), "0403", "6001"},
    };
    UiHarness ui;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto test = settings_panel(ui);
        // Points the picker at the scratch class/tty and dev directories built above.
        test.panel.serial_sources = {sys / "class/tty", dev};
        EXPECT_EQ(ui.items().widget(configured), nullptr) << "the list shows only when asked";
        ui.click(test.panel, "Choisir…##serial_picker");
        ui.frame(test.panel);
        const RecordedItem* first = ui.find(configured);
        const RecordedItem* second = ui.find(other);
        ASSERT_NE(first, nullptr);
        ASSERT_NE(second, nullptr);
        EXPECT_LT(first->rect.min.y, second->rect.min.y) << "the configured device comes first";
        // Ticks the option to take the ids before the pick. Without it only the port changes, and
        // the ids stay 03EB and 6119.
        if (c.take_ids)
            ui.click(test.panel, "Reprendre aussi son VID et son PID");
        ui.click(test.panel, c.pick);
        EXPECT_EQ(test.panel.config.device_port, c.port);
        EXPECT_EQ(test.panel.config.device_vid, c.vid);
        EXPECT_EQ(test.panel.config.device_pid, c.pid);
        ui.frame(test.panel);
        // One frame after the pick, the list is closed.
        EXPECT_EQ(ui.items().widget(other), nullptr) << "the list closes with the pick";
    }
}

// A program path that names nothing is said under its field, in amber, while it names nothing.
TEST(ConfigPage, MissingProgramIsSaidBesideItsField) {
    ScratchHome home;
    UiHarness ui;
    const std::string warning = "⚠ Ce fichier n'existe pas : le driver ne pourra pas démarrer.";
    DriverConfig config;
    // A path in the scratch home where no file exists yet.
    config.driver_binary = (home.home() / "vexora-driver").string();
    auto test = settings_panel(ui, config);
    const RecordedItem* said = ui.items().text(warning);
    ASSERT_NE(said, nullptr);
    EXPECT_EQ(said->colour, colour::amber);
    // Once the file exists, the next frame drops the warning: the check runs every frame, not only
    // once.
    write_script(home.home() / "vexora-driver", "exit 0");
    ui.frame(test.panel);
    EXPECT_EQ(ui.items().text(warning), nullptr);
    test.panel.config.driver_binary.clear(); // an empty path is said at start, not here
    ui.frame(test.panel);
    EXPECT_EQ(ui.items().text(warning), nullptr);
}

// « Tester la connexion » runs off the window's thread; its line replaces the note when it comes.
TEST(ConfigPage, CloudLinkTestSaysItsLineWhenItComes) {
    ScratchHome home;
    UiHarness ui;
    DriverConfig config;
    config.driver_mode = "cloud";
    // A loopback URL on a port nothing listens on, so the connection is refused.
    const std::string port = std::to_string(closed_port());
    config.wss_url = "wss://127.0.0.1:" + port + "/ws";
    auto test = settings_panel(ui, config);
    ui.click(test.panel, "Tester la connexion##test_cloud_link");
    // Each poll draws a frame, so the panel takes in the result from the other thread and stops
    // waiting once it is there.
    ASSERT_TRUE(wait_until([&] {
        ui.frame(test.panel);
        return test.panel.link_test_result.has_value();
    }));
    const std::string line =
        "Échec de la connexion à 127.0.0.1 (port " + port + ") : " + system_error_text(ECONNREFUSED) + ".";
    EXPECT_EQ(link_report_text(*test.panel.link_test_result), line);
    const RecordedItem* said = ui.find(line);
    ASSERT_NE(said, nullptr);
    // The failure line is drawn in the error colour.
    EXPECT_EQ(said->colour, colour::error);
    EXPECT_FALSE(test.panel.message.has_value()) << "a test is no action on the driver";
}
