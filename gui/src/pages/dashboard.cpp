#include "pages/pages.hpp"

#include "app/control_panel.hpp"
#include "app/driver_actions.hpp"
#include "look/theme.hpp"
#include "look/widgets.hpp"

#include <imgui.h>
#include <string>
#include <string_view>

namespace {

void grey_caption(std::string_view text) {
    label(text, 11.5f, colour::secondary);
}

// A version as drawn: at most 64 characters, then "…"; the cut falls between two UTF-8 characters.
std::string shown_version(std::string_view version) {
    constexpr std::size_t most = 64;
    std::size_t characters = 0;
    for (std::size_t i = 0; i < version.size(); ++i)
        if ((static_cast<unsigned char>(version[i]) & 0xC0) != 0x80 && characters++ == most)
            return std::string(version.substr(0, i)) + "…";
    return std::string(version);
}

void driver_card(const DriverState& state, const DriverStatus& status) {
    Frame card(card_look());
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

void device_card(const DriverStatus& status) {
    Frame card(card_look());
    grey_caption("Appareil MCF");
    space(4);
    if (status.mock)
        status_badge("⚙ Mode mock (simulé)", colour::accent);
    else if (status.device_ready)
        status_badge("● Connecté", colour::success);
    else
        status_badge("○ Non connecté", colour::amber);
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
    device_card(panel.status);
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
