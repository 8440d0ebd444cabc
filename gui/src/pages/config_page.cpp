// The configuration page: every field of the driver's configuration, edited in place in panel.config, and the
// save button that writes config.json and .env and restarts a running driver.
#include "pages/pages.hpp"

#include "app/control_panel.hpp"
#include "app/driver_actions.hpp"
#include "config/number_text.hpp"
#include "config/save_warnings.hpp"
#include "driver/cloud_link.hpp"
#include "fonts/fonts.hpp"
#include "imgui_door/imgui_door.hpp"
#include "look/theme.hpp"
#include "look/widgets.hpp"
#include "platform/system_text.hpp"
#include "record/item_recorder.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <imgui.h>
#include <imgui_stdlib.h>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace {

constexpr float kFieldLabelSize = 12.f;
constexpr float kNoteSize = 11.f;
constexpr float kRestartNoteSize = 11.5f;

// Hints of the cloud fields: the cloud service's host and its organisation-key prefix come from the build.
constexpr const char* kWssUrlHint = "wss://" PANEL_CLOUD_HOST "/mcf/ws";
constexpr const char* kApiKeyHint = PANEL_KEY_PREFIX "xxxxxxxxxxxx";

// The width from the cursor to the right edge of the card being drawn (the frame does not narrow the region).
float card_width_left() {
    return ImGui::GetContentRegionAvail().x - card_look().right;
}

// A grid of two columns, field labels on the left: a table of its own id with fixed columns. The first column
// is at least `first_min` wide and as wide as its widest label; the second as wide as its widest field.
class FieldGrid {
public:
    FieldGrid(const char* id, std::initializer_list<std::string_view> labels, float first_min, float second_width,
              ImVec2 spacing) {
        float first_width = first_min;
        for (std::string_view text : labels)
            first_width = std::max(first_width, text_width(text, kFieldLabelSize));
        // Without inner borders ImGui puts CellPadding.x on each side of a column boundary, and CellPadding.y
        // above and below every row.
        ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(spacing.x * 0.5f, spacing.y * 0.5f));
        open_ = ImGui::BeginTable(id, 2, ImGuiTableFlags_SizingFixedFit | ImGuiTableFlags_NoHostExtendX);
        if (open_) {
            ImGui::TableSetupColumn("##labels", ImGuiTableColumnFlags_WidthFixed, first_width);
            ImGui::TableSetupColumn("##fields", ImGuiTableColumnFlags_WidthFixed, second_width);
        }
    }
    ~FieldGrid() {
        if (open_)
            ImGui::EndTable();
        ImGui::PopStyleVar();
    }
    FieldGrid(const FieldGrid&) = delete;
    FieldGrid& operator=(const FieldGrid&) = delete;

    explicit operator bool() const { return open_; }

    // Starts a row: its field label, centred on a text field's height; the cursor is then in the field's cell.
    // Returns the label's text, for the field it names.
    std::string_view row(std::string_view text) const {
        ImGui::TableNextRow();
        ImGui::TableNextColumn();
        ImGui::AlignTextToFramePadding();
        label(text, kFieldLabelSize, colour::secondary);
        ImGui::TableNextColumn();
        return text;
    }

private:
    bool open_ = false;
};

// A request carried over to the next frame, applied while the field has the keyboard.
enum class FieldRequest : int { None = 0, PastePrimary = 1, SelectAll = 2 };

// Keys of a field's entries in its window's state storage.
ImGuiID field_key(ImGuiID field, const char* name) {
    return imgui_door::hash_text(name, field);
}

// The page-wide entry: which selection was last offered as PRIMARY (0 after a field showed none).
ImGuiID offered_primary_key() {
    static const ImGuiID key = imgui_door::hash_text("offered primary selection");
    return key;
}

// Pasted text loses its control characters, as ImGui's own paste drops them from a one-line field.
std::string pasteable(std::string_view text) {
    std::string kept;
    for (const char c : text)
        if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f)
            kept += c;
    return kept;
}

std::string primary_selection(const ControlPanel& panel) {
    return panel.get_primary_selection ? pasteable(panel.get_primary_selection()) : std::string();
}

// What a field's ImGui callback is given for one frame, and what it reports back: while the field has the
// keyboard, its text, cursor and selection (byte offsets, start before end).
struct FieldFrame {
    const ControlPanel* panel = nullptr;
    FieldRequest request = FieldRequest::None;
    // A number field's rule, given the whole text after each edit: stores it when it is a valid number.
    std::function<void(std::string_view)> number_rule;
    bool request_done = false;
    bool active = false;
    std::string text;
    int cursor = 0;
    int selection_start = 0;
    int selection_end = 0;
};

int field_callback(ImGuiInputTextCallbackData* data) {
    FieldFrame& frame = *static_cast<FieldFrame*>(data->UserData);
    if (data->EventFlag == ImGuiInputTextFlags_CallbackAlways && frame.request != FieldRequest::None) {
        if (frame.request == FieldRequest::PastePrimary) {
            const std::string text = primary_selection(*frame.panel);
            data->InsertChars(data->CursorPos, text.data(), text.data() + text.size());
        } else {
            data->SelectAll();
            data->CursorPos = data->BufTextLen;
        }
        frame.request_done = true;
    }
    // A number field: every edit goes to its rule; ImGui's copy of the text stays as typed while the field has the
    // keyboard, whether or not the rule stored it.
    if (frame.number_rule && (data->EventFlag == ImGuiInputTextFlags_CallbackEdit || data->BufDirty))
        frame.number_rule(std::string_view(data->Buf, static_cast<size_t>(data->BufTextLen)));
    frame.active = true;
    frame.text.assign(data->Buf, static_cast<size_t>(data->BufTextLen));
    frame.cursor = data->CursorPos;
    frame.selection_start = std::min(data->SelectionStart, data->SelectionEnd);
    frame.selection_end = std::max(data->SelectionStart, data->SelectionEnd);
    return 0;
}

// The X11 habits every text field has around ImGui's own editing: text selected in it is offered as the
// PRIMARY selection, a middle click pastes that selection (at the cursor while the field has the keyboard,
// else at the end), and a right click opens a menu "Couper", "Copier", "Coller", "Tout sélectionner". The
// masked field never gives its text away: no PRIMARY, no copy, no cut. Construct it before the field's
// InputText (with `callback` and `frame` as its callback and user data) and call `after` right after it.
class FieldHabits {
public:
    FieldHabits(ControlPanel& panel, const char* label, bool masked)
        : panel_(panel), id_(ImGui::GetID(label)), masked_(masked), storage_(*ImGui::GetStateStorage()) {
        frame.panel = &panel;
        // Escape leaves the field and keeps what was typed, as GTK entries do: ImGui's own Escape would put back
        // the text the field had when it took the keyboard. The focus stays on the field.
        if (imgui_door::active_id() == id_ && ImGui::IsKeyPressed(ImGuiKey_Escape, false))
            imgui_door::release_active_control();
        frame.request = static_cast<FieldRequest>(storage_.GetInt(field_key(id_, "request")));
        // "Tout sélectionner" gives the field the keyboard again: the request waits until it has it.
        if (frame.request == FieldRequest::SelectAll && imgui_door::active_id() != id_) {
            if (imgui_door::active_id() == 0)
                ImGui::SetKeyboardFocusHere();
            else // another control took the keyboard in between
                clear_request();
        }
    }

    FieldFrame frame;
    static constexpr ImGuiInputTextCallback callback = field_callback;

    // `text` is the field's bound value as text; `store` stores a new text when the field accepts it.
    void after(const std::string& text, const std::function<void(const std::string&)>& store) {
        if (frame.request_done || (frame.request == FieldRequest::PastePrimary && !frame.active))
            clear_request();
        offer_primary();

        const bool hovered = ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenBlockedByActiveItem);
        if (hovered && ImGui::IsMouseClicked(ImGuiMouseButton_Middle)) {
            if (frame.active) // pasted at the cursor in the next frame, through ImGui's copy of the text
                storage_.SetInt(field_key(id_, "request"), static_cast<int>(FieldRequest::PastePrimary));
            else if (const std::string pasted = primary_selection(panel_); !pasted.empty())
                store(text + pasted);
        }

        ImGui::PushID(static_cast<int>(id_));
        // The menu opens on a right click, or from the keyboard with the Menu key or Shift+F10 while the field has
        // the focus.
        const bool focused = frame.active || imgui_door::focused_id() == id_;
        const bool menu_key = focused && (ImGui::IsKeyPressed(ImGuiKey_Menu, false) ||
                                          ImGui::IsKeyChordPressed(ImGuiMod_Shift | ImGuiKey_F10));
        if ((hovered && ImGui::IsMouseClicked(ImGuiMouseButton_Right)) || menu_key) {
            // Opening the menu takes the keyboard from the field: its selection is kept for the menu now.
            const std::string& shown = frame.active ? frame.text : text;
            const int end = static_cast<int>(shown.size());
            storage_.SetInt(field_key(id_, "menu text"), static_cast<int>(imgui_door::hash_text(shown)));
            storage_.SetInt(field_key(id_, "menu start"), frame.active ? frame.selection_start : end);
            storage_.SetInt(field_key(id_, "menu end"), frame.active ? frame.selection_end : end);
            storage_.SetInt(field_key(id_, "menu cursor"), frame.active ? frame.cursor : end);
            ImGui::OpenPopup("##edit_menu");
        }
        if (ImGui::BeginPopup("##edit_menu")) {
            edit_menu(text, store);
            ImGui::EndPopup();
        }
        ImGui::PopID();
    }

private:
    void clear_request() { storage_.SetInt(field_key(id_, "request"), 0); }

    // Offers the field's selection as PRIMARY once it is made (not while the mouse is still dragging it).
    void offer_primary() {
        if (!frame.active || masked_)
            return;
        if (frame.selection_start == frame.selection_end) {
            storage_.SetInt(offered_primary_key(), 0);
            return;
        }
        if (ImGui::IsMouseDown(ImGuiMouseButton_Left))
            return;
        const std::string selected =
            frame.text.substr(static_cast<size_t>(frame.selection_start),
                              static_cast<size_t>(frame.selection_end - frame.selection_start));
        const int bounds[2] = {frame.selection_start, frame.selection_end};
        const int stamp =
            static_cast<int>(imgui_door::hash_text(selected, imgui_door::hash_bytes(bounds, sizeof bounds, id_)));
        if (storage_.GetInt(offered_primary_key()) == stamp)
            return;
        storage_.SetInt(offered_primary_key(), stamp);
        if (panel_.set_primary_selection)
            panel_.set_primary_selection(selected);
    }

    // The menu acts on the bound value with the selection the field had when it was opened; a value changed
    // since then (by the file picker, say) has no selection and its cursor at the end.
    void edit_menu(const std::string& text, const std::function<void(const std::string&)>& store) {
        const int end = static_cast<int>(text.size());
        int start = storage_.GetInt(field_key(id_, "menu start"));
        int stop = storage_.GetInt(field_key(id_, "menu end"));
        int cursor = storage_.GetInt(field_key(id_, "menu cursor"));
        if (storage_.GetInt(field_key(id_, "menu text")) != static_cast<int>(imgui_door::hash_text(text)) ||
            start < 0 || start > stop || stop > end || cursor < 0 || cursor > end)
            start = stop = cursor = end;
        const size_t from = static_cast<size_t>(start);
        const size_t count = static_cast<size_t>(stop - start);
        const bool can_copy = !masked_ && count > 0;
        if (ImGui::MenuItem("Couper", nullptr, false, can_copy)) {
            ImGui::SetClipboardText(text.substr(from, count).c_str());
            store(std::string(text).erase(from, count));
        }
        if (ImGui::MenuItem("Copier", nullptr, false, can_copy))
            ImGui::SetClipboardText(text.substr(from, count).c_str());
        if (ImGui::MenuItem("Coller")) {
            const char* clipboard = ImGui::GetClipboardText();
            const std::string pasted = pasteable(clipboard ? clipboard : "");
            if (!pasted.empty())
                store(count > 0 ? std::string(text).replace(from, count, pasted)
                                : std::string(text).insert(static_cast<size_t>(cursor), pasted));
        }
        if (ImGui::MenuItem("Tout sélectionner"))
            storage_.SetInt(field_key(id_, "request"), static_cast<int>(FieldRequest::SelectAll));
    }

    ControlPanel& panel_;
    ImGuiID id_;
    bool masked_;
    ImGuiStorage& storage_;
};

// A text field named by the label drawn with the text `caption`. A text an assistive tool sets replaces the value as if
// pasted, control characters dropped; a masked field's text is never recorded.
void text_field(ControlPanel& panel, std::string_view caption, const char* id, std::string& value, float width,
                const char* hint = nullptr, ImGuiInputTextFlags flags = 0) {
    if (std::optional<std::string> requested = take_text_request(ImGui::GetID(id)))
        value = pasteable(*requested);
    FieldHabits habits(panel, id, (flags & ImGuiInputTextFlags_Password) != 0);
    ImGui::SetNextItemWidth(width);
    flags |= ImGuiInputTextFlags_CallbackAlways;
    TextCursor cursor(id);
    if (hint)
        ImGui::InputTextWithHint(id, hint, &value, flags, FieldHabits::callback, &habits.frame);
    else
        ImGui::InputText(id, &value, flags, FieldHabits::callback, &habits.frame);
    record_field(caption, (flags & ImGuiInputTextFlags_Password) ? nullptr : &value, hint);
    if (!(flags & ImGuiInputTextFlags_Password)) // ImGui draws the value itself, not through atlas_text
        note_missing_glyphs(value);
    habits.after(value, [&value](const std::string& text) { value = text; });
}

// A number edited as text, named by the label drawn with the text `caption`. While the field has the keyboard it
// shows the text as typed, even empty or out of range; each edit (typed, pasted or cut) is parsed whole and stored
// when it is a valid number of the field's range, and nothing else is stored. A text that is not such a number
// gives the field a red border until the next edit; once the field lets go of the keyboard it shows the stored
// number again. Returns the note to show under the field's grid while the last edit was refused.
template <typename Number>
std::optional<std::string> number_field(ControlPanel& panel, std::string_view caption, const char* id, Number& value,
                                        float width) {
    constexpr auto maximum = std::numeric_limits<Number>::max();
    ImGuiStorage& storage = *ImGui::GetStateStorage();
    const ImGuiID refused_key = field_key(ImGui::GetID(id), "refused");
    const auto edit = [&value, &storage, refused_key](std::string_view text) {
        const std::optional<std::uint64_t> parsed = parse_field_number(text, maximum);
        if (parsed)
            value = static_cast<Number>(*parsed);
        storage.SetBool(refused_key, !parsed);
    };
    // A text set by an assistive tool follows the same rule as a paste.
    if (std::optional<std::string> requested = take_text_request(ImGui::GetID(id)))
        edit(pasteable(*requested));
    FieldHabits habits(panel, id, false);
    habits.frame.number_rule = edit;
    std::string text = std::to_string(value);
    const bool refused = storage.GetBool(refused_key);
    if (refused) {
        ImGui::PushStyleColor(ImGuiCol_Border, colour::error);
        ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, std::max(1.f, px(1)));
    }
    ImGui::SetNextItemWidth(width);
    {
        TextCursor cursor(id);
        ImGui::InputText(id, &text, ImGuiInputTextFlags_CallbackEdit | ImGuiInputTextFlags_CallbackAlways,
                         FieldHabits::callback, &habits.frame);
    }
    if (refused) {
        ImGui::PopStyleVar();
        ImGui::PopStyleColor();
    }
    const std::string stored = std::to_string(value);
    record_field(caption, &stored, nullptr);
    record_number(maximum);
    habits.after(stored, [&edit](const std::string& text) { edit(text); });
    // Read again: the menu's paste or cut in `after` is an edit too.
    if (!storage.GetBool(refused_key))
        return std::nullopt;
    return std::string(caption) + " : nombre de 0 à " + std::to_string(maximum);
}

// The notes of the numeric fields whose last edit was refused, under their card's grid, in red.
void refused_notes(std::initializer_list<std::optional<std::string>> notes) {
    for (const std::optional<std::string>& note : notes)
        if (note)
            label(*note, kNoteSize, colour::error);
}

void driver_program_card(ControlPanel& panel) {
    Card card(card_look());
    constexpr std::string_view caption = "Binaire driver";
    const float first_width = std::max(px(110), text_width(caption, kFieldLabelSize));
    const float column_spacing = px(8);
    const float row_width = card_width_left() - first_width - column_spacing;
    FieldGrid grid("##driver_program_grid", {caption}, px(110), row_width, ImVec2(column_spacing, 0));
    if (!grid)
        return;

    // The row is as tall as the framed button; the label and the field are centred on it.
    const float button_height = ImGui::GetFontSize() + 2 * px(6);
    ImGui::TableNextRow();
    ImGui::TableNextColumn();
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() + (button_height - px(kFieldLabelSize)) * 0.5f);
    label(caption, kFieldLabelSize, colour::secondary);
    ImGui::TableNextColumn();
    const float top = ImGui::GetCursorPosY();
    ImGui::SetCursorPosY(top + (button_height - ImGui::GetFrameHeight()) * 0.5f);
    text_field(panel, caption, "##driver_binary", panel.config.driver_binary, row_width - px(110),
               "/usr/local/bin/vexora-driver");
    ImGui::SameLine();
    ImGui::SetCursorPosY(top);
    if (framed_button("📂##pick_driver_binary", kDefaultTextSize)) {
        // Blocks until the dialog closes; a cancelled dialog changes nothing, an impossible one says why.
        if (panel.pick_file) {
            auto picked = panel.pick_file("Choisir le binaire du driver");
            if (!picked)
                panel.report("sélecteur de fichiers indisponible : " + picked.error(), true);
            else if (*picked)
                panel.config.driver_binary = std::move(**picked);
        }
    }
    hover_text("Parcourir…");
    if (const std::optional<std::string> warning = program_field_warning(panel.config.driver_binary)) {
        ImGui::TableNextRow();
        ImGui::TableNextColumn();
        ImGui::TableNextColumn();
        label("⚠ " + *warning, kNoteSize, colour::amber);
    }
}

// The serial devices present, under the device card's fields: the configured VID:PID's first and marked with
// "●"; picking one fills "Port série" (its stable /dev/serial/by-id name when it has one), and VID and PID when
// asked. The list is read again every two seconds while it shows.
void serial_picker(ControlPanel& panel) {
    panel.follow_serial_ports(true);
    DriverConfig& config = panel.config;
    space(4);
    if (panel.serial_ports.empty()) {
        label("Aucun appareil série branché.", kNoteSize, colour::secondary);
        return;
    }
    for (std::size_t i = 0; i < panel.serial_ports.size(); ++i) {
        const SerialPort& port = panel.serial_ports[i];
        std::string about = display_text(port.path);
        if (!port.product.empty())
            about += " — " + printable_text(cut_text(port.product, 40), LineBreaks::AsSpaces);
        if (!port.vid.empty())
            about += " (" + display_text(port.usb_id()) + ")";
        const std::string id = (port.matches ? "● " : "") + about + "##serial_port_" + std::to_string(i);
        if (selectable_label(id.c_str(), config.device_port == port.field_value(), kNoteSize,
                             port.matches ? colour::accent : colour::default_text)) {
            config.device_port = port.field_value();
            if (panel.serial_take_ids && !port.vid.empty()) {
                config.device_vid = port.vid;
                config.device_pid = port.pid;
            }
            panel.serial_picker_open = false;
        }
        record_role(ItemRole::Choice, config.device_port == port.field_value());
        // Read out whole, its path's "/" included, and "●" in words.
        record_name(port.matches ? "Appareil configuré : " + about : about);
        if (port.matches || !port.by_id.empty())
            hover_text((port.matches ? std::string("L'appareil configuré (VID:PID). ") : std::string()) +
                       (port.by_id.empty() ? "" : "Nom stable : " + display_text(port.by_id)));
    }
    check_box("Reprendre aussi son VID et son PID", &panel.serial_take_ids);
}

void device_card(ControlPanel& panel) {
    DriverConfig& config = panel.config;
    Card card(card_look());
    section_heading("Appareil MCF");
    space(4);
    std::optional<std::string> baud_note;
    {
        // The port's row has the picker's button after its field.
        const float picker_width = frameless_button_width("Choisir…##serial_picker", kDefaultTextSize);
        FieldGrid grid("##device_grid", {"Port série", "VID", "PID", "Baudrate"}, 0.f,
                       px(140) + ImGui::GetStyle().ItemSpacing.x + picker_width, px(ImVec2(8, 5)));
        if (!grid)
            return;
        text_field(panel, grid.row("Port série"), "##device_port", config.device_port, px(140), "COM3 / /dev/ttyUSB0");
        ImGui::SameLine();
        // Text only, in the accent colour: the row keeps the field's height.
        if (frameless_button("Choisir…##serial_picker", kDefaultTextSize, colour::accent)) {
            panel.serial_picker_open = !panel.serial_picker_open;
            panel.serial_read_at.reset(); // read at once
        }
        record_name(panel.serial_picker_open ? "Masquer les appareils série" : "Choisir parmi les appareils série");
        hover_text("Appareils série branchés");
        text_field(panel, grid.row("VID"), "##device_vid", config.device_vid, px(68));
        text_field(panel, grid.row("PID"), "##device_pid", config.device_pid, px(68));
        baud_note = number_field(panel, grid.row("Baudrate"), "##device_baud", config.device_baud, px(80));
    }
    refused_notes({baud_note});
    if (panel.serial_picker_open)
        serial_picker(panel);
}

void server_card(ControlPanel& panel) {
    DriverConfig& config = panel.config;
    Card card(card_look());
    section_heading("Serveur HTTP");
    space(4);
    std::optional<std::string> port_note;
    {
        FieldGrid grid("##server_grid", {"Adresse", "Port"}, 0.f, px(130), px(ImVec2(8, 5)));
        if (!grid)
            return;
        text_field(panel, grid.row("Adresse"), "##driver_host", config.driver_host, px(130));
        port_note = number_field(panel, grid.row("Port"), "##driver_port", config.driver_port, px(70));
    }
    refused_notes({port_note});
}

// Two columns of equal width, one card in each.
void device_and_server_cards(ControlPanel& panel) {
    const float spacing = ImGui::GetStyle().ItemSpacing.x;
    const float column_width = (ImGui::GetContentRegionAvail().x - spacing) * 0.5f;
    const ImVec2 start = ImGui::GetCursorScreenPos();
    ImGui::BeginGroup();
    device_card(panel);
    ImGui::EndGroup();
    ImGui::SameLine();
    ImGui::SetCursorScreenPos(ImVec2(start.x + column_width + spacing, start.y));
    ImGui::BeginGroup();
    server_card(panel);
    ImGui::EndGroup();
}

void modes_card(DriverConfig& config) {
    Card card(card_look());
    ImGui::AlignTextToFramePadding();
    section_heading("Modes :");
    ImGui::SameLine(0, px(12));
    check_box("Simuler le MCF (mock)", &config.mcf_mock);
}

void mode_selector(DriverConfig& config) {
    const bool cloud = config.driver_mode == "cloud";
    if (selectable_label("● Local", !cloud, kDefaultTextSize, cloud ? colour::default_text : colour::accent))
        config.driver_mode = "local";
    record_role(ItemRole::Choice, !cloud);
    ImGui::SameLine(0, px(6));
    if (selectable_label("☁ Cloud", cloud, kDefaultTextSize, cloud ? colour::accent : colour::default_text))
        config.driver_mode = "cloud";
    record_role(ItemRole::Choice, cloud);
}

void cloud_card(ControlPanel& panel) {
    DriverConfig& config = panel.config;
    Card card(card_look());
    section_heading("Mode cloud (WebSocket)");
    space(6);
    mode_selector(config);
    // Read again after the selector: a click shows or hides the rows in the same frame.
    if (config.driver_mode != "cloud")
        return;
    // The test of the link, on the selector's row: it looks the URL's host up and opens a TLS connection, no key.
    ImGui::SameLine(0, px(16));
    // Text only, in the accent colour: the row keeps the selector's height.
    if (frameless_button("Tester la connexion##test_cloud_link", kDefaultTextSize, colour::accent))
        test_cloud_link_now(panel);
    space(8);
    const float first_width =
        std::max({px(90), text_width("URL WSS", kFieldLabelSize), text_width("Clé API", kFieldLabelSize)});
    const float column_spacing = px(8);
    const float field_width = card_width_left() - first_width - column_spacing - px(8);
    {
        FieldGrid grid("##cloud_grid", {"URL WSS", "Clé API"}, px(90), field_width, ImVec2(column_spacing, px(6)));
        if (grid) {
            text_field(panel, grid.row("URL WSS"), "##wss_url", config.wss_url, field_width, kWssUrlHint);
            const std::string_view key_caption = grid.row("Clé API");
            // ImGui draws every character of a password field as the font's '*': the masked font's is a bullet.
            ImGui::PushFont(masked_font());
            text_field(panel, key_caption, "##api_key", config.api_key, field_width, kApiKeyHint,
                       ImGuiInputTextFlags_Password);
            ImGui::PopFont();
        }
    }
    space(4);
    // The last test's line (or the test under way) in place of the note.
    if (panel.link_test.valid()) {
        label("Test de la connexion en cours…", kNoteSize, colour::secondary);
        return;
    }
    if (panel.link_test_result) {
        using Outcome = LinkReport::Outcome;
        const Outcome outcome = panel.link_test_result->outcome;
        wrapped_label(link_report_text(*panel.link_test_result), kNoteSize,
                      outcome == Outcome::Plain || outcome == Outcome::Trusted ? colour::success
                      : outcome == Outcome::Untrusted                          ? colour::amber
                                                                               : colour::error,
                      card_width_left());
        return;
    }
    label("ℹ En mode cloud, le driver se connecte au serveur Talvo et certifie les factures poussées via WebSocket.",
          kNoteSize, colour::secondary);
}

// Writes config.json and .env; a running driver is stopped and started again so it reads them (through the user
// service while it runs the driver). The poller moves to the saved address once that is done.
} // namespace

namespace {

void save_row(ControlPanel& panel) {
    const ImVec2 button_size = px(ImVec2(160, 30));
    const float top = ImGui::GetCursorPosY();
    if (filled_button("💾  Enregistrer", button_size, colour::accent))
        save_settings(panel);
    if (panel.has_unsaved_edits()) {
        ImGui::SameLine();
        ImGui::SetCursorPosY(top + (button_size.y - px(kRestartNoteSize)) * 0.5f);
        label("Modifications non enregistrées", kRestartNoteSize, colour::amber);
    }
    if (panel.driver.driver_up() || panel.driver.service_holds_driver()) {
        ImGui::SameLine();
        ImGui::SetCursorPosY(top + (button_size.y - px(kRestartNoteSize)) * 0.5f);
        label("ℹ Le driver sera redémarré automatiquement", kRestartNoteSize, colour::amber);
    }
}

} // namespace

void draw_config_page(ControlPanel& panel) {
    if (ImGui::BeginChild("##config_page", ImVec2(0, 0), ImGuiChildFlags_None, ImGuiWindowFlags_NavFlattened)) {
        page_title("Configuration du driver", 17.f);
        space(10);
        driver_program_card(panel);
        space(8);
        device_and_server_cards(panel);
        space(8);
        modes_card(panel.config);
        space(8);
        cloud_card(panel);
        space(10);
        save_row(panel);
    }
    ImGui::EndChild();
}
