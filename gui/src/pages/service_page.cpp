// The service page: the state of the per-user service and the buttons that install, remove, start and stop it.
// It keeps nothing of its own; every click acts on the panel at once, in the frame that handles it.
#include "pages/pages.hpp"

#include "app/control_panel.hpp"
#include "app/driver_actions.hpp"
#include "config/driver_config.hpp"
#include "fonts/fonts.hpp"
#include "look/theme.hpp"
#include "look/widgets.hpp"
#include "service/autostart.hpp"
#include "service/service.hpp"

#include <algorithm>
#include <imgui.h>
#include <optional>
#include <string_view>
#include <vector>

namespace {

constexpr float kRowGap = 8.f; // points between the state caption and the badge, and between the buttons

// The badge of each state: its label and its colour.
struct StateLook {
    std::string_view label;
    ImU32 colour;
};

StateLook state_look(ServiceState state) {
    constexpr ImU32 amber = colour::rgb(204, 148, 0);
    switch (state) {
    case ServiceState::Reading:
        return {"○ Lecture de l'état…", colour::secondary};
    case ServiceState::Starting:
        return {"● Démarrage…", amber};
    case ServiceState::Restarting:
        return {"⚠ Relancé par systemd…", amber};
    case ServiceState::Stopping:
        return {"■ Arrêt en cours…", amber};
    case ServiceState::Failed:
        return {"⚠ En échec", colour::error};
    case ServiceState::NotInstalled:
        return {"○ Non installé", colour::secondary};
    case ServiceState::Stopped:
        return {"⏸ Arrêté", amber};
    case ServiceState::Running:
        return {"● En cours", colour::success};
    }
    return {"○ Non installé", colour::secondary};
}

float line_height(float text_size) {
    return font_of_size(text_size)->FontSize;
}

void refresh(ControlPanel& panel) {
    panel.read_service_again();
}

// The box with the caption, the badge and, at its right edge, the refresh button. It spans the page's width.
void draw_state_box(ControlPanel& panel, float page_width) {
    const CardLook look = card_look();
    const StateLook state = state_look(panel.service_state);
    const char* refresh_label = "🔄##service_refresh";
    const float refresh_width = frameless_button_width(refresh_label, 14.f);
    // The tallest item sets the row; the others are centred on it. Each item is placed by position rather
    // than with SameLine, so no item carries a taller neighbour's height below the row.
    const float badge_height = line_height(kDefaultTextSize) + px(3 + 3); // the pill's margins above and below
    const float row_height = std::max({line_height(11.5f), badge_height, line_height(14.f)});

    const float box_left = ImGui::GetCursorScreenPos().x;
    Card box(look);
    const ImVec2 row = ImGui::GetCursorScreenPos();
    const float row_right = box_left + page_width - look.right;
    auto place = [&](float x, float height) {
        ImGui::SetCursorScreenPos(ImVec2(x, row.y + (row_height - height) * 0.5f));
    };

    place(row.x, line_height(11.5f));
    label("État du service", 11.5f, colour::secondary);

    place(ImGui::GetItemRectMax().x + px(kRowGap), badge_height);
    status_badge(state.label, state.colour);

    place(row_right - refresh_width, line_height(14.f));
    if (frameless_button(refresh_label, 14.f, colour::default_text))
        refresh(panel);
    hover_text("Actualiser le statut");
}

enum class Action { Install, Remove, Stop, Start };

struct ButtonLook {
    Action action;
    const char* label;
    float width, height;
    ImU32 fill;
};

constexpr ButtonLook kInstall{Action::Install, "📦  Installer le service##service_install", 190, 32, colour::accent};
constexpr ButtonLook kRemove{Action::Remove, "🗑  Désinstaller##service_remove", 150, 32, colour::danger_fill};
constexpr ButtonLook kStop{Action::Stop, "■  Arrêter##service_stop", 110, 32, colour::danger_fill};
constexpr ButtonLook kStart{Action::Start, "▶  Démarrer##service_start", 120, 32, colour::success};

std::vector<ButtonLook> buttons_for(ServiceState state) {
    switch (state) {
    case ServiceState::Reading:
        return {};
    case ServiceState::NotInstalled:
        return {kInstall};
    case ServiceState::Stopped:
    case ServiceState::Failed:
    case ServiceState::Stopping:
        return {kRemove, kStart};
    case ServiceState::Running:
    case ServiceState::Starting:
    case ServiceState::Restarting:
        return {kRemove, kStop};
    }
    return {kInstall};
}

void act(ControlPanel& panel, Action action) {
    switch (action) {
    case Action::Install:
        install_driver_service(panel);
        break;
    case Action::Remove:
        remove_driver_service(panel);
        break;
    case Action::Stop:
        stop_driver_service(panel);
        break;
    case Action::Start:
        start_driver_service(panel);
        break;
    }
}

// The buttons side by side, 8 points apart, a button going to the next line when it would pass the right edge.
void draw_button_row(ControlPanel& panel, float page_width) {
    const float right = ImGui::GetCursorScreenPos().x + page_width;
    const std::vector<ButtonLook> buttons = buttons_for(panel.service_state);
    std::optional<Action> clicked;
    for (std::size_t i = 0; i < buttons.size(); ++i) {
        const ImVec2 size = px(ImVec2(buttons[i].width, buttons[i].height));
        if (i > 0 && ImGui::GetItemRectMax().x + px(kRowGap) + size.x <= right)
            ImGui::SameLine(0, px(kRowGap));
        if (filled_button(buttons[i].label, size, buttons[i].fill))
            clicked = buttons[i].action;
    }
    // Acted on after the row is drawn, so the row shows the state it was clicked in.
    if (clicked)
        act(panel, *clicked);
}

void draw_information_box() {
    Card box(card_look(true));
    label("ℹ  Le service lit sa configuration depuis le fichier .env dans le répertoire de config.", 12.f,
          colour::info_text);
}

} // namespace

void draw_service_page(ControlPanel& panel) {
    // Scrolls when the page and the message bar do not fit the window.
    ImGui::BeginChild("##service_page", ImVec2(0, 0), ImGuiChildFlags_None, ImGuiWindowFlags_NavFlattened);
    const float page_width = ImGui::GetContentRegionAvail().x;
    page_title("Service système", 17.f);
    space(4);
    label("systemd — service utilisateur", 11.5f, colour::secondary);
    space(10);
    draw_state_box(panel, page_width);
    space(8);
    draw_button_row(panel, page_width);
    space(8);
    // The panel from login: with the service running the driver all day, its end is watched all day too.
    if (!panel.autostart)
        panel.autostart = autostart_enabled();
    bool autostart = *panel.autostart;
    if (check_box("Ouvrir le panneau à l'ouverture de session", &autostart))
        set_panel_autostart(panel, autostart);
    if (panel.service_state != ServiceState::NotInstalled && panel.service_state != ServiceState::Reading) {
        space(10);
        draw_information_box();
        space(10);
        draw_service_journal(panel);
    }
    ImGui::EndChild();
}
