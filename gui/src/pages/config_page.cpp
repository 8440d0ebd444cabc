// The configuration page: every field of the driver's configuration, edited in place in panel.config, and the
// save button that writes config.json and .env and restarts a running driver.
#include "pages/pages.hpp"

#include "app/control_panel.hpp"
#include "config/number_text.hpp"
#include "look/fonts.hpp"
#include "look/theme.hpp"
#include "look/widgets.hpp"
#include "platform/system_text.hpp"

#include <algorithm>
#include <chrono>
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
    void row(std::string_view text) const {
        ImGui::TableNextRow();
        ImGui::TableNextColumn();
        ImGui::AlignTextToFramePadding();
        label(text, kFieldLabelSize, colour::secondary);
        ImGui::TableNextColumn();
    }

private:
    bool open_ = false;
};

void text_field(const char* id, std::string& value, float width, const char* hint = nullptr,
                ImGuiInputTextFlags flags = 0) {
    ImGui::SetNextItemWidth(width);
    TextCursor cursor(id);
    if (hint)
        ImGui::InputTextWithHint(id, hint, &value, flags);
    else
        ImGui::InputText(id, &value, flags);
}

// A number edited as text. The text is made afresh from the stored number every frame; an edit is parsed
// whole and stored when it is a valid number of the field's range. ImGui keeps its own copy of the text
// while the field has the keyboard, so after every edit that copy is set back to the stored number: a
// rejected edit disappears and an accepted one shows without its "+" or leading zeros.
template <typename Number> void number_field(const char* id, Number& value, float width) {
    std::string text = std::to_string(value);
    ImGui::SetNextItemWidth(width);
    TextCursor cursor(id);
    ImGui::InputText(
        id, &text, ImGuiInputTextFlags_CallbackEdit,
        [](ImGuiInputTextCallbackData* data) {
            Number& stored = *static_cast<Number*>(data->UserData);
            const std::string_view typed(data->Buf, static_cast<size_t>(data->BufTextLen));
            if (auto parsed = parse_field_number(typed, std::numeric_limits<Number>::max()))
                stored = static_cast<Number>(*parsed);
            const std::string shown = std::to_string(stored);
            if (typed != shown) {
                data->DeleteChars(0, data->BufTextLen);
                data->InsertChars(0, shown.c_str());
            }
            return 0;
        },
        &value);
}

void driver_program_card(ControlPanel& panel) {
    Frame card(card_look());
    constexpr std::string_view caption = "Binaire driver";
    const float first_width = std::max(110.f, text_width(caption, kFieldLabelSize));
    constexpr float column_spacing = 8.f;
    const float row_width = card_width_left() - first_width - column_spacing;
    FieldGrid grid("##driver_program_grid", {caption}, 110.f, row_width, ImVec2(column_spacing, 0));
    if (!grid)
        return;

    // The row is as tall as the framed button; the label and the field are centred on it.
    const float button_height = ImGui::GetFontSize() + 2 * 6.f;
    ImGui::TableNextRow();
    ImGui::TableNextColumn();
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() + (button_height - kFieldLabelSize) * 0.5f);
    label(caption, kFieldLabelSize, colour::secondary);
    ImGui::TableNextColumn();
    const float top = ImGui::GetCursorPosY();
    ImGui::SetCursorPosY(top + (button_height - ImGui::GetFrameHeight()) * 0.5f);
    text_field("##driver_binary", panel.config.driver_binary, row_width - 110.f, "/usr/local/bin/vexora-driver");
    ImGui::SameLine();
    ImGui::SetCursorPosY(top);
    if (framed_button("📂##pick_driver_binary", kDefaultTextSize)) {
        // Blocks until the dialog closes; a cancelled or impossible dialog changes nothing.
        if (panel.pick_file)
            if (std::optional<std::string> path = panel.pick_file())
                panel.config.driver_binary = std::move(*path);
    }
    hover_text("Parcourir…");
}

void device_card(DriverConfig& config) {
    Frame card(card_look());
    section_heading("Appareil MCF");
    space(4);
    FieldGrid grid("##device_grid", {"Port série", "VID", "PID", "Baudrate"}, 0.f, 140.f, ImVec2(8, 5));
    if (!grid)
        return;
    grid.row("Port série");
    text_field("##device_port", config.device_port, 140.f, "COM3 / /dev/ttyUSB0");
    grid.row("VID");
    text_field("##device_vid", config.device_vid, 68.f);
    grid.row("PID");
    text_field("##device_pid", config.device_pid, 68.f);
    grid.row("Baudrate");
    number_field("##device_baud", config.device_baud, 80.f);
}

void server_card(DriverConfig& config) {
    Frame card(card_look());
    section_heading("Serveur HTTP");
    space(4);
    FieldGrid grid("##server_grid", {"Adresse", "Port"}, 0.f, 130.f, ImVec2(8, 5));
    if (!grid)
        return;
    grid.row("Adresse");
    text_field("##driver_host", config.driver_host, 130.f);
    grid.row("Port");
    number_field("##driver_port", config.driver_port, 70.f);
}

// Two columns of equal width, one card in each.
void device_and_server_cards(DriverConfig& config) {
    const float spacing = ImGui::GetStyle().ItemSpacing.x;
    const float column_width = (ImGui::GetContentRegionAvail().x - spacing) * 0.5f;
    const ImVec2 start = ImGui::GetCursorScreenPos();
    ImGui::BeginGroup();
    device_card(config);
    ImGui::EndGroup();
    ImGui::SameLine();
    ImGui::SetCursorScreenPos(ImVec2(start.x + column_width + spacing, start.y));
    ImGui::BeginGroup();
    server_card(config);
    ImGui::EndGroup();
}

void modes_card(DriverConfig& config) {
    Frame card(card_look());
    ImGui::AlignTextToFramePadding();
    section_heading("Modes :");
    ImGui::SameLine(0, 12);
    check_box("Simuler le MCF (mock)", &config.mcf_mock);
}

void mode_selector(DriverConfig& config) {
    const bool cloud = config.driver_mode == "cloud";
    if (selectable_label("● Local", !cloud, kDefaultTextSize, cloud ? colour::default_text : colour::accent))
        config.driver_mode = "local";
    ImGui::SameLine(0, 6);
    if (selectable_label("☁ Cloud", cloud, kDefaultTextSize, cloud ? colour::accent : colour::default_text))
        config.driver_mode = "cloud";
}

void cloud_card(DriverConfig& config) {
    Frame card(card_look());
    section_heading("Mode cloud (WebSocket)");
    space(6);
    mode_selector(config);
    // Read again after the selector: a click shows or hides the rows in the same frame.
    if (config.driver_mode != "cloud")
        return;
    space(8);
    const float first_width =
        std::max({90.f, text_width("URL WSS", kFieldLabelSize), text_width("Clé API", kFieldLabelSize)});
    constexpr float column_spacing = 8.f;
    const float field_width = card_width_left() - first_width - column_spacing - 8.f;
    {
        FieldGrid grid("##cloud_grid", {"URL WSS", "Clé API"}, 90.f, field_width, ImVec2(column_spacing, 6));
        if (grid) {
            grid.row("URL WSS");
            text_field("##wss_url", config.wss_url, field_width, kWssUrlHint);
            grid.row("Clé API");
            // ImGui draws every character of a password field as the font's '*': the masked font's is a bullet.
            ImGui::PushFont(masked_font());
            text_field("##api_key", config.api_key, field_width, kApiKeyHint, ImGuiInputTextFlags_Password);
            ImGui::PopFont();
        }
    }
    space(4);
    label("ℹ En mode cloud, le driver se connecte au serveur Talvo et certifie les factures poussées via WebSocket.",
          kNoteSize, colour::secondary);
}

// Writes config.json and .env; a running driver is stopped and started again so it reads them.
void save(ControlPanel& panel) {
    if (auto saved = save_config(panel.config); !saved) {
        panel.report("Erreur : " + saved.error(), true);
        return;
    }
    if (panel.status.running) {
        // Whatever the stop and the start report, the message is the save's: the dashboard shows the
        // driver's state after the next probe.
        (void)stop_driver(panel.config, panel.driver_child);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        (void)start_driver(panel.config, panel.driver_child, panel.released_children);
        panel.report("Configuration enregistrée — driver redémarré. (" + display_text(config_dir().string()) + ")",
                     false);
    } else {
        panel.report("Configuration enregistrée dans " + display_text(config_dir().string()), false);
    }
}

void save_row(ControlPanel& panel) {
    const ImVec2 button_size(160, 30);
    const float top = ImGui::GetCursorPosY();
    if (filled_button("💾  Enregistrer", button_size, colour::accent))
        save(panel);
    if (panel.status.running) {
        ImGui::SameLine();
        ImGui::SetCursorPosY(top + (button_size.y - kRestartNoteSize) * 0.5f);
        label("ℹ Le driver sera redémarré automatiquement", kRestartNoteSize, colour::amber);
    }
}

} // namespace

void draw_config_page(ControlPanel& panel) {
    if (ImGui::BeginChild("##config_page", ImVec2(0, 0), ImGuiChildFlags_None, ImGuiWindowFlags_NavFlattened)) {
        label("Configuration du driver", 17.f, colour::title);
        space(10);
        driver_program_card(panel);
        space(8);
        device_and_server_cards(panel.config);
        space(8);
        modes_card(panel.config);
        space(8);
        cloud_card(panel.config);
        space(10);
        save_row(panel);
    }
    ImGui::EndChild();
}
