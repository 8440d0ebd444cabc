#include "app/control_panel.hpp"

#include "look/fonts.hpp"
#include "look/theme.hpp"
#include "look/widgets.hpp"
#include "pages/pages.hpp"
#include "platform/file_dialog.hpp"
#include "platform/system_text.hpp"

#include <cmath>
#include <imgui.h>
#include <imgui_internal.h>

namespace {

constexpr ImGuiWindowFlags kBarFlags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                       ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus |
                                       ImGuiWindowFlags_NoScrollWithMouse;

struct Margins {
    float left, right, top, bottom;
};

// A borderless, unmovable bar or area placed by the shell. ImGui's window padding is symmetric: the left and
// top margins place the content, and the bar's height is computed from its row, so right and bottom follow.
void begin_area(const char* id, ImVec2 pos, ImVec2 size, Margins margins, ImU32 fill, float border_width,
                ImU32 border) {
    ImGui::SetNextWindowPos(pos);
    ImGui::SetNextWindowSize(size);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(margins.left, margins.top));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, border_width);
    ImGui::PushStyleColor(ImGuiCol_WindowBg, fill);
    ImGui::PushStyleColor(ImGuiCol_Border, border);
    ImGui::Begin(id, nullptr, kBarFlags);
    ImGui::PopStyleColor(2);
    ImGui::PopStyleVar(3);
}

// Places the next item of a row so that an item `height` tall is centred on the row.
void centre_in_row(float row_top, float row_height, float height) {
    ImGui::SetCursorPosY(row_top + (row_height - height) * 0.5f);
}

constexpr Margins kTopBarMargins{16, 16, 8, 0};
constexpr float kTopRow = 15.f; // the brand's size: the tallest item of the row
constexpr Margins kFooterMargins{16, 16, 5, 5};
constexpr float kFooterRow = 11.f;
constexpr Margins kMessageMargins{16, 16, 8, 8};
constexpr float kMessageRow = 14.f; // the "×" button

const char* const kTabLabels[] = {"📊 Tableau de bord", "⚙️ Paramètres", "🔧 Service"};

void draw_top_bar(ControlPanel& panel, float width) {
    const float height = kTopBarMargins.top + kTopRow + kTopBarMargins.bottom;
    begin_area("##top_bar", ImVec2(0, 0), ImVec2(width, height), kTopBarMargins, colour::white, 1.f, colour::border);
    const float spacing = ImGui::GetStyle().ItemSpacing.x;
    const float top = kTopBarMargins.top;

    centre_in_row(top, kTopRow, 15.f);
    label("⬡  Vexora", 15.f, colour::accent);

    // 20 points of space, then the vertical separator (6 points wide, its line in the middle), then 4 points.
    ImGui::SameLine(0, spacing + 20 + spacing);
    ImGui::SetCursorPosY(top);
    const ImVec2 separator(std::floor(ImGui::GetCursorScreenPos().x), ImGui::GetCursorScreenPos().y);
    ImGui::Dummy(ImVec2(6, kTopRow));
    ImGui::GetWindowDrawList()->AddRectFilled(ImVec2(separator.x + 3, separator.y),
                                              ImVec2(separator.x + 4, separator.y + kTopRow),
                                              ImGui::GetColorU32(ImGuiCol_Separator));
    ImGui::SameLine(0, spacing + 4 + spacing);

    // No vertical item spacing around the tabs: ImGui widens a selectable's highlight by half of it, which the
    // bar's bottom edge would cut.
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(spacing, 0));
    for (int i = 0; i < 3; ++i) {
        if (i > 0)
            ImGui::SameLine(0, spacing);
        const bool current = static_cast<int>(panel.tab) == i;
        centre_in_row(top, kTopRow, 13.f);
        if (selectable_label(kTabLabels[i], current, 13.f, current ? colour::accent : colour::secondary))
            panel.tab = static_cast<Tab>(i);
    }
    ImGui::PopStyleVar();

    // From the right edge: the driver's state at the far right, "Driver" to its left.
    const bool running = panel.status.running;
    const char* state = running ? "● En cours" : "○ Arrêté";
    const float right = ImGui::GetWindowContentRegionMax().x;
    const float state_x = right - text_width(state, 11.5f);
    const float caption_x = state_x - spacing - text_width("Driver", 11.5f);
    ImGui::SameLine(caption_x);
    centre_in_row(top, kTopRow, 11.5f);
    label("Driver", 11.5f, colour::secondary);
    ImGui::SameLine(state_x);
    centre_in_row(top, kTopRow, 11.5f);
    label(state, 11.5f, running ? colour::success : colour::secondary);
    ImGui::End();
}

float footer_height() {
    return kFooterMargins.top + kFooterRow + kFooterMargins.bottom;
}
float message_bar_height() {
    return kMessageMargins.top + kMessageRow + kMessageMargins.bottom;
}

void draw_footer(float width, float display_height) {
    const float height = footer_height();
    begin_area("##footer", ImVec2(0, display_height - height), ImVec2(width, height), kFooterMargins,
               colour::rgb(242, 242, 248), 1.f, colour::border);
    const float top = kFooterMargins.top;
    centre_in_row(top, kFooterRow, 11.f);
    label("📂", 11.f, colour::secondary);
    ImGui::SameLine();
    centre_in_row(top, kFooterRow, 10.5f);
    // Obtained every frame: this also recreates a configuration directory deleted meanwhile.
    label(display_text(config_dir().string()), 10.5f, colour::secondary);
    ImGui::End();
}

void draw_message_bar(ControlPanel& panel, float width, float bottom) {
    const float height = message_bar_height();
    const bool is_error = panel.message_is_error;
    begin_area("##message_bar", ImVec2(0, bottom - height), ImVec2(width, height), kMessageMargins,
               is_error ? colour::rgb(255, 243, 243) : colour::rgb(240, 255, 245), 1.f,
               is_error ? colour::rgb(240, 180, 180) : colour::rgb(160, 220, 185));
    const std::string text = (is_error ? "! " : "ok ") + *panel.message; // a copy: pages may replace it later
    const float top = kMessageMargins.top;
    centre_in_row(top, kMessageRow, 12.5f);
    label(text, 12.5f, is_error ? colour::error : colour::success);

    ImGui::SameLine(ImGui::GetWindowContentRegionMax().x - frameless_button_width("×##dismiss_message", 14.f));
    centre_in_row(top, kMessageRow, 14.f);
    if (frameless_button("×##dismiss_message", 14.f, colour::secondary))
        panel.message.reset();
    ImGui::End();
}

} // namespace

ControlPanel ControlPanel::create(ImGuiContext* context, std::function<void()> wake) {
    ImGui::SetCurrentContext(context);
    apply_theme(ImGui::GetStyle());
    DriverConfig config = load_config();
    StatusChannel channel = make_status_channel();
    start_status_poller(config.driver_host, config.driver_port, std::move(channel.sender), std::move(wake));
    const ServiceState service_state = query_service_state();
    ControlPanel panel{.status = {},
                       .config = std::move(config),
                       .message = std::nullopt,
                       .message_is_error = false,
                       .tab = Tab::Dashboard,
                       .status_rx = std::move(channel.receiver),
                       .driver_child = std::nullopt,
                       .service_state = service_state};
    panel.pick_file = pick_file_dialog;
    return panel;
}

void ControlPanel::update(ImGuiContext* context) {
    ImGui::SetCurrentContext(context);
    // The poller's results: the newest one wins. Then ask for the next frame within 3 seconds.
    collect_status();
    next_frame_within = std::chrono::milliseconds(3000);
    reap_released_children(released_children);

    const ImVec2 display = ImGui::GetIO().DisplaySize;
    draw_top_bar(*this, display.x);
    const float top = kTopBarMargins.top + kTopRow + kTopBarMargins.bottom;
    draw_footer(display.x, display.y);
    float bottom = display.y - footer_height();
    if (message) {
        draw_message_bar(*this, display.x, bottom);
        bottom -= message_bar_height();
    }

    begin_area("##central", ImVec2(0, top), ImVec2(display.x, bottom - top), {18, 18, 18, 18}, colour::background, 0.f,
               0);
    switch (tab) {
    case Tab::Dashboard:
        draw_dashboard(*this);
        break;
    case Tab::Settings:
        draw_config_page(*this);
        break;
    case Tab::Service:
        draw_service_page(*this);
        break;
    }
    ImGui::End();
}

bool ControlPanel::collect_status() {
    const DriverStatus before = status;
    while (auto result = status_rx.try_receive())
        status = std::move(*result);
    return status != before;
}

void ControlPanel::report(const ActionOutcome& outcome) {
    report(outcome.message, outcome.is_error);
}

void ControlPanel::report(std::string text, bool is_error) {
    message = std::move(text);
    message_is_error = is_error;
}
