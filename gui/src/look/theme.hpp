#pragma once

#include <imgui.h>

// The panel's one light look with an indigo accent.
namespace colour {
constexpr ImU32 rgb(int r, int g, int b) {
    return IM_COL32(r, g, b, 255);
}

constexpr ImU32 accent = rgb(74, 80, 214);
constexpr ImU32 success = rgb(34, 168, 80);
constexpr ImU32 error = rgb(220, 60, 60);
constexpr ImU32 secondary = rgb(120, 120, 130);
constexpr ImU32 title = rgb(30, 30, 50);
constexpr ImU32 heading = rgb(50, 50, 70);
constexpr ImU32 border = rgb(220, 220, 232);
constexpr ImU32 background = rgb(248, 248, 252);
constexpr ImU32 white = rgb(255, 255, 255);
constexpr ImU32 muted_fill = rgb(245, 245, 250);
constexpr ImU32 amber = rgb(204, 148, 0);
constexpr ImU32 danger_fill = rgb(185, 50, 50);
// The keyboard focus ring: dark enough for 3:1 against the page, the white fields and every filled button.
constexpr ImU32 focus_ring = rgb(8, 8, 16);
constexpr ImU32 info_text = rgb(60, 60, 90);
constexpr ImU32 default_text = rgb(80, 80, 80);
constexpr ImU32 text_cursor = rgb(0, 83, 125);
} // namespace colour

// The look of an interactive widget in each state: fill of check boxes and choices, fill of buttons, outline,
// text and symbols, and how far the drawn widget reaches past its layout rectangle on every side.
enum class WidgetState { Inactive, Hovered, Pressed };
struct WidgetLook {
    ImU32 fill;
    ImU32 button_fill;
    float border_width;
    ImU32 border;
    ImU32 foreground;
    float expansion;
};
WidgetLook widget_look(WidgetState state);

// Replaces the style's colours and shapes with the panel's theme, then sets its spacing; sizes in the current
// context's pixels.
void apply_theme(ImGuiStyle& style);
