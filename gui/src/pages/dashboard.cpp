#include "pages/pages.hpp"

#include "app/control_panel.hpp"
#include "app/driver_actions.hpp"
#include "fonts/fonts.hpp"
#include "look/theme.hpp"
#include "look/widgets.hpp"
#include "platform/system_text.hpp"

#include <cfloat>
#include <imgui.h>
#include <string>
#include <string_view>
#include <vector>

namespace {

void grey_caption(std::string_view text) {
    label(text, 11.5f, colour::secondary);
}

// A version as drawn: on one line (control characters as spaces or U+FFFD), cut with "…" where it would pass the
// card's inner width at the version's size; the cut falls between two characters.
std::string shown_version(std::string_view version) {
    // No card is wider than this many characters: the rest is never measured.
    const std::string line = printable_text(cut_text(version, 512), LineBreaks::AsSpaces);
    const CardLook look = card_look();
    const ImGuiStyle& style = ImGui::GetStyle();
    // The card's column is half the page; the version's room, that less the card's inner margins.
    const float page = ImGui::GetWindowContentRegionMax().x - ImGui::GetWindowContentRegionMin().x;
    const float room = (page - style.ItemSpacing.x) * 0.5f - look.left - look.right;
    ImFont* font = font_of_size(11.f);
    const auto fits = [&](const std::string& text) {
        return font->CalcTextSizeA(font->FontSize, FLT_MAX, 0, text.data(), text.data() + text.size()).x <= room;
    };
    if (fits("v" + line))
        return line;
    // Character starts, then the longest start that fits with "v" before it and "…" after it.
    std::vector<std::size_t> ends;
    for (std::size_t i = 1; i <= line.size(); ++i)
        if (i == line.size() || (static_cast<unsigned char>(line[i]) & 0xC0) != 0x80)
            ends.push_back(i);
    std::size_t low = 0, high = ends.size(); // ends[low - 1] fits (none when 0); ends[high - 1] does not
    while (high - low > 1) {
        const std::size_t middle = (low + high) / 2;
        if (fits("v" + line.substr(0, ends[middle - 1]) + "…"))
            low = middle;
        else
            high = middle;
    }
    return line.substr(0, low == 0 ? 0 : ends[low - 1]) + "…";
}

void driver_card(const DriverState& state, const DriverStatus& status) {
    Card card(card_look());
    grey_caption("Driver");
    space(4);
    const DriverStateLook look = driver_state_look(state);
    if (look.tone == DriverStateLook::Good) {
        status_badge(look.label, colour::success);
        if (!status.version.empty()) {
            space(4);
            label("v" + shown_version(status.version), 11.f, colour::secondary);
        }
    } else {
        status_badge(look.label, look.tone == DriverStateLook::Passing ? colour::amber : colour::error);
        if (!state.reason().empty() &&
            (state.phase() == DriverState::Phase::Failed || state.phase() == DriverState::Phase::Looping ||
             state.phase() == DriverState::Phase::Restarting)) {
            space(4);
            label(state.reason(), 11.f, colour::secondary);
        }
    }
}

void device_card(ControlPanel& panel) {
    const DriverStatus& status = panel.status;
    Card card(card_look());
    grey_caption("Appareil MCF");
    space(4);
    if (status.mock)
        status_badge("⚙ Mode mock (simulé)", colour::accent);
    else if (status.device_ready)
        status_badge("● Connecté", colour::success);
    else
        status_badge("○ Non connecté", colour::amber);
    // When the driver cannot say (it does not answer), what the system sees: the configured device plugged or not.
    const DriverConfig& config = panel.config;
    if (!status.running && config.driver_mode != "cloud" && !config.mcf_mock) {
        panel.follow_serial_ports(false); // the periodic frame (3 s at most) reads again
        const SerialPort* port = configured_serial_port(panel.serial_ports, config.device_port);
        // Beside the badge, centred on it: the card keeps its height.
        const float badge_top = ImGui::GetItemRectMin().y, badge_height = ImGui::GetItemRectSize().y;
        ImGui::SameLine(0, px(8));
        const float line_height = text_height("branché", 11.f, FLT_MAX);
        ImGui::SetCursorScreenPos(
            ImVec2(ImGui::GetCursorScreenPos().x, badge_top + (badge_height - line_height) * 0.5f));
        label(port ? "branché sur " + display_text(port->path) : std::string("débranché"), 11.f, colour::secondary);
    }
}

} // namespace

void draw_dashboard(ControlPanel& panel) {
    ImGui::BeginChild("##dashboard_scroll", ImVec2(0, 0), ImGuiChildFlags_None, ImGuiWindowFlags_NavFlattened);
    page_title("Statut en temps réel", 18.f);
    const std::string address = "http://" + panel.config.driver_host + ":" + std::to_string(panel.config.driver_port);
    grey_caption(address);
    space(14);

    // Two columns of equal width, one card in each.
    const float column_width = (ImGui::GetContentRegionAvail().x - ImGui::GetStyle().ItemSpacing.x) * 0.5f;
    const float columns_left = ImGui::GetCursorPosX();
    ImGui::BeginGroup();
    driver_card(panel.driver, panel.status);
    ImGui::EndGroup();
    ImGui::SameLine(columns_left + column_width + ImGui::GetStyle().ItemSpacing.x);
    ImGui::BeginGroup();
    device_card(panel);
    ImGui::EndGroup();
    space(8);
    space(16);
    horizontal_rule(6);
    space(10);
    section_heading("Contrôle du driver");
    space(6);

    // While the user service holds the driver, start and stop go through it.
    if (filled_button("▶  Démarrer##dashboard_start", px(ImVec2(140, 30)), colour::accent))
        start_driver_now(panel);
    ImGui::SameLine();
    if (filled_button("■  Arrêter##dashboard_stop", px(ImVec2(120, 30)), colour::danger_fill))
        stop_driver_now(panel);
    if (can_force_stop(panel)) {
        ImGui::SameLine();
        if (filled_button("⚠  Forcer l'arrêt##dashboard_force", px(ImVec2(150, 30)), colour::danger_fill))
            force_stop_now(panel);
    }
    ImGui::SameLine(0, ImGui::GetStyle().ItemSpacing.x + px(8) + ImGui::GetStyle().ItemSpacing.x);
    // Natural height is 12.5 + 2 × 6: centre it on the 30-point row.
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() + px((30 - (12.5f + 12)) * 0.5f));
    if (framed_button("🔄 Actualiser##dashboard_refresh", 12.5f))
        refresh_driver_status(panel);

    if (!panel.driver.driver_up() && panel.config.driver_binary.empty()) {
        space(6);
        label("⚠  Configurez le chemin du binaire driver dans l'onglet Paramètres.", 12.f, colour::amber);
    }
    space(10);
    draw_driver_journal(panel);
    ImGui::EndChild();
}
