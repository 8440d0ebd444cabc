#include "look/widgets.hpp"

#include "look/fonts.hpp"
#include "look/item_recorder.hpp"
#include "look/theme.hpp"

#include <cmath>
#include <imgui_internal.h>

void label(std::string_view text, float size, ImU32 colour) {
    ImGui::PushFont(font_of_size(size));
    ImGui::PushStyleColor(ImGuiCol_Text, colour);
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    record_text(text, size, colour);
    ImGui::PopStyleColor();
    ImGui::PopFont();
}

void wrapped_label(std::string_view text, float size, ImU32 colour, float wrap_width) {
    ImGui::PushFont(font_of_size(size));
    ImGui::PushStyleColor(ImGuiCol_Text, colour);
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + wrap_width);
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    record_text(text, size, colour);
    ImGui::PopTextWrapPos();
    ImGui::PopStyleColor();
    ImGui::PopFont();
}

float text_height(std::string_view text, float size, float wrap_width) {
    ImGui::PushFont(font_of_size(size));
    const float height = ImGui::CalcTextSize(text.data(), text.data() + text.size(), false, wrap_width).y;
    ImGui::PopFont();
    return height;
}

namespace {
constexpr float kFramelessPaddingX = 4; // frameless buttons: no padding above and below
} // namespace

float text_width(std::string_view text, float size) {
    ImGui::PushFont(font_of_size(size));
    const float width = ImGui::CalcTextSize(text.data(), text.data() + text.size(), true).x;
    ImGui::PopFont();
    return width;
}

void hover_text(std::string_view text) {
    if (ImGui::IsItemHovered()) {
        ImGui::BeginTooltip();
        label(text, kDefaultTextSize, colour::default_text);
        ImGui::EndTooltip();
    }
}

void space(float n) {
    ImGui::Dummy(ImVec2(0, n));
}

Frame::Frame(const FrameLook& look) : look_(look) {
    ImDrawList* draw_list = ImGui::GetWindowDrawList();
    splitter_.Split(draw_list, 2);
    splitter_.SetCurrentChannel(draw_list, 1);
    origin_ = ImGui::GetCursorScreenPos();
    ImGui::SetCursorScreenPos(ImVec2(origin_.x + look_.left, origin_.y + look_.top));
    ImGui::BeginGroup();
}

Frame::~Frame() {
    ImGui::EndGroup();
    const ImVec2 content_max = ImGui::GetItemRectMax();
    const ImVec2 max(content_max.x + look_.right, content_max.y + look_.bottom);
    ImDrawList* draw_list = ImGui::GetWindowDrawList();
    splitter_.SetCurrentChannel(draw_list, 0);
    if (look_.fill & IM_COL32_A_MASK)
        draw_list->AddRectFilled(origin_, max, look_.fill, look_.rounding);
    if (look_.border_width > 0)
        draw_list->AddRect(origin_, max, look_.border, look_.rounding, 0, look_.border_width);
    splitter_.Merge(draw_list);
    // The frame takes its whole size in the layout.
    ImGui::SetCursorScreenPos(origin_);
    ImGui::Dummy(ImVec2(max.x - origin_.x, max.y - origin_.y));
}

FrameLook card_look(bool muted) {
    return {.left = 14,
            .right = 14,
            .top = 10,
            .bottom = 10,
            .rounding = 8,
            .fill = muted ? colour::muted_fill : colour::white,
            .border_width = 1,
            .border = colour::border};
}

void status_badge(std::string_view text, ImU32 colour) {
    // A light tint of the colour: its red, green and blue at alpha 24.
    const ImU32 tint = (colour & ~IM_COL32_A_MASK) | (24u << IM_COL32_A_SHIFT);
    Frame pill({.left = 8, .right = 8, .top = 3, .bottom = 3, .rounding = 20, .fill = tint});
    label(text, 12.5f, colour);
}

void section_heading(std::string_view text) {
    label(text, 13.f, colour::heading);
}

bool filled_button(const char* text, ImVec2 size, ImU32 fill) {
    const bool clicked = ImGui::InvisibleButton(text, size);
    // The keyboard focus ring, like every other control's (an invisible button draws none of its own).
    ImGui::RenderNavHighlight(ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax()), ImGui::GetItemID());
    const bool hovered = ImGui::IsItemHovered();
    const bool active = ImGui::IsItemActive();
    ImVec2 min = ImGui::GetItemRectMin();
    ImVec2 max = ImGui::GetItemRectMax();
    ImDrawList* draw_list = ImGui::GetWindowDrawList();
    if (hovered || active) { // hovered and pressed widgets grow by one point and take a stronger outline
        min = ImVec2(min.x - 1, min.y - 1);
        max = ImVec2(max.x + 1, max.y + 1);
    }
    ImU32 shaded = fill;
    if (active) // pressed: a little darker
        shaded = ImGui::GetColorU32(ImLerp(ImGui::ColorConvertU32ToFloat4(fill), ImVec4(0, 0, 0, 1), 0.15f));
    else if (hovered) // hovered: a little lighter
        shaded = ImGui::GetColorU32(ImLerp(ImGui::ColorConvertU32ToFloat4(fill), ImVec4(1, 1, 1, 1), 0.10f));
    draw_list->AddRectFilled(min, max, shaded, 6);
    if (active)
        draw_list->AddRect(min, max, colour::accent, 6, 0, 1.5f);
    else if (hovered)
        draw_list->AddRect(min, max, colour::rgb(90, 96, 228), 6, 0, 1.5f);
    ImGui::PushFont(font_of_size(kDefaultTextSize));
    const char* end = ImGui::FindRenderedTextEnd(text);
    const ImVec2 text_size = ImGui::CalcTextSize(text, end);
    const ImVec2 item_min = ImGui::GetItemRectMin();
    draw_list->AddText(ImVec2(item_min.x + (size.x - text_size.x) * 0.5f, item_min.y + (size.y - text_size.y) * 0.5f),
                       colour::white, text, end);
    record_text(std::string_view(text, end), kDefaultTextSize, colour::white);
    ImGui::PopFont();
    return clicked;
}

bool framed_button(const char* text, float text_size) {
    ImGui::PushFont(font_of_size(text_size));
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(12, 6));
    ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetColorU32(ImGuiCol_Text));
    const bool active_before = ImGui::GetActiveID() != 0 && ImGui::GetActiveID() == ImGui::GetID(text);
    if (active_before) // pressed buttons show white text
        ImGui::PushStyleColor(ImGuiCol_Text, colour::white);
    const bool clicked = ImGui::Button(text);
    if (active_before)
        ImGui::PopStyleColor();
    ImGui::PopStyleColor();
    ImGui::PopStyleVar();
    ImGui::PopFont();
    return clicked;
}

bool frameless_button(const char* text, float text_size, ImU32 colour) {
    ImGui::PushFont(font_of_size(text_size));
    ImGui::PushStyleColor(ImGuiCol_Text, colour);
    ImGui::PushStyleColor(ImGuiCol_Button, 0u);
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, 0u);
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, 0u);
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0.f);
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(kFramelessPaddingX, 0));
    const bool clicked = ImGui::Button(text);
    ImGui::PopStyleVar(2);
    ImGui::PopStyleColor(4);
    ImGui::PopFont();
    return clicked;
}

bool selectable_label(const char* text, bool selected, float text_size, ImU32 colour) {
    ImGui::PushFont(font_of_size(text_size));
    ImGui::PushStyleColor(ImGuiCol_Text, colour);
    const bool clicked = ImGui::Selectable(text, selected, 0, ImGui::CalcTextSize(text, nullptr, true));
    record_text(std::string_view(text, ImGui::FindRenderedTextEnd(text)), text_size, colour);
    ImGui::PopStyleColor();
    ImGui::PopFont();
    return clicked;
}

void horizontal_rule(float spacing) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    const float y = std::floor(ImGui::GetCursorScreenPos().y + spacing * 0.5f);
    const float x1 = window->Pos.x, x2 = window->Pos.x + window->Size.x;
    ImGui::Dummy(ImVec2(0, spacing));
    window->DrawList->AddRectFilled(ImVec2(x1, y), ImVec2(x2, y + 1), ImGui::GetColorU32(ImGuiCol_Separator));
}

float frameless_button_width(const char* text, float text_size) {
    return text_width(text, text_size) + 2 * kFramelessPaddingX;
}
