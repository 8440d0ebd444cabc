#include "look/theme.hpp"

#include "look/units.hpp"

#include <initializer_list>

namespace {
ImVec4 rgba(int r, int g, int b, int a = 255) {
    return ImVec4(r / 255.f, g / 255.f, b / 255.f, a / 255.f);
}
} // namespace

WidgetLook widget_look(WidgetState state) {
    switch (state) {
    case WidgetState::Hovered:
        return {colour::rgb(230, 231, 248), colour::rgb(220, 220, 220), 1.5f,
                colour::rgb(90, 96, 228),   colour::rgb(30, 30, 60),    1};
    case WidgetState::Pressed:
        return {colour::accent, colour::rgb(165, 165, 165), 1.5f, colour::accent, colour::white, 1};
    case WidgetState::Inactive:
        break;
    }
    return {colour::white, colour::rgb(230, 230, 230), 1, colour::rgb(220, 220, 230), colour::rgb(60, 60, 60), 0};
}

// What ImGui cannot express, and what stands in for it:
// - one fill serves both check boxes and text fields (FrameBg): it is the deep background of text fields;
//   check boxes, buttons and choices draw their own fill, outline and expansion by state (look/widgets.cpp);
// - no shadows;
// - colours are straight alpha, not premultiplied: the selection tint (74, 80, 214, 30) is taken as the accent
//   at alpha 30;
// - ImGui's text cursor is hidden and the theme's drawn over each text field (look/widgets.cpp);
// - there is no hyperlink or striped-row colour.
void apply_theme(ImGuiStyle& style) {
    ImGuiStyle themed;
    ImGui::StyleColorsLight(&themed);
    ImVec4* c = themed.Colors;
    c[ImGuiCol_Text] = rgba(80, 80, 80);
    c[ImGuiCol_TextDisabled] = rgba(120, 120, 130);
    c[ImGuiCol_WindowBg] = rgba(248, 248, 252);
    c[ImGuiCol_ChildBg] = rgba(0, 0, 0, 0);
    c[ImGuiCol_PopupBg] = rgba(255, 255, 255);
    c[ImGuiCol_Border] = rgba(220, 220, 230); // widget outlines; floating windows are rare here
    c[ImGuiCol_BorderShadow] = rgba(0, 0, 0, 0);
    c[ImGuiCol_FrameBg] = rgba(242, 242, 248);
    c[ImGuiCol_FrameBgHovered] = rgba(230, 231, 248);
    c[ImGuiCol_FrameBgActive] = rgba(242, 242, 248);
    c[ImGuiCol_TitleBg] = rgba(248, 248, 248);
    c[ImGuiCol_TitleBgActive] = rgba(248, 248, 248);
    c[ImGuiCol_TitleBgCollapsed] = rgba(248, 248, 248);
    c[ImGuiCol_MenuBarBg] = rgba(248, 248, 252);
    c[ImGuiCol_ScrollbarBg] = rgba(0, 0, 0, 0);
    c[ImGuiCol_ScrollbarGrab] = rgba(200, 200, 208);
    c[ImGuiCol_ScrollbarGrabHovered] = rgba(170, 170, 185);
    c[ImGuiCol_ScrollbarGrabActive] = rgba(74, 80, 214);
    c[ImGuiCol_CheckMark] = rgba(60, 60, 60);
    c[ImGuiCol_SliderGrab] = rgba(230, 230, 230);
    c[ImGuiCol_SliderGrabActive] = rgba(74, 80, 214);
    c[ImGuiCol_Button] = rgba(230, 230, 230);
    c[ImGuiCol_ButtonHovered] = rgba(220, 220, 220);
    c[ImGuiCol_ButtonActive] = rgba(165, 165, 165);
    c[ImGuiCol_Header] = rgba(74, 80, 214, 30);
    c[ImGuiCol_HeaderHovered] = rgba(230, 231, 248);
    c[ImGuiCol_HeaderActive] = rgba(74, 80, 214, 60);
    c[ImGuiCol_Separator] = rgba(190, 190, 190);
    c[ImGuiCol_SeparatorHovered] = rgba(90, 96, 228);
    c[ImGuiCol_SeparatorActive] = rgba(74, 80, 214);
    c[ImGuiCol_ResizeGrip] = rgba(220, 220, 230);
    c[ImGuiCol_ResizeGripHovered] = rgba(90, 96, 228);
    c[ImGuiCol_ResizeGripActive] = rgba(74, 80, 214);
    c[ImGuiCol_TableHeaderBg] = rgba(242, 242, 248);
    c[ImGuiCol_TableBorderStrong] = rgba(190, 190, 190);
    c[ImGuiCol_TableBorderLight] = rgba(220, 220, 230);
    c[ImGuiCol_TableRowBg] = rgba(0, 0, 0, 0);
    c[ImGuiCol_TableRowBgAlt] = rgba(5, 5, 5, 0);
    c[ImGuiCol_TextSelectedBg] = rgba(74, 80, 214, 30);
    // ImGui's own focus ring is not drawn: it runs through a selectable's text and takes the colour of the accent
    // buttons. The panel draws its own (draw_focus_ring).
    c[ImGuiCol_NavHighlight] = rgba(0, 0, 0, 0);
    c[ImGuiCol_ModalWindowDimBg] = rgba(0, 0, 0, 25);

    themed.WindowRounding = 10;
    themed.WindowBorderSize = 1;
    themed.PopupRounding = 6;
    themed.PopupBorderSize = 1;
    themed.ChildRounding = 0;
    themed.FrameRounding = 6;
    themed.FrameBorderSize = 1;
    themed.GrabRounding = 6;
    themed.ScrollbarRounding = 6;
    themed.TabRounding = 6;
    themed.TouchExtraPadding = ImVec2(0, 0);
    themed.DisplaySafeAreaPadding = ImVec2(3, 3); // the clip margin; the resize corner is ImGui's own
    // Spacing on top of the visuals.
    themed.ItemSpacing = ImVec2(8, 7);
    themed.WindowPadding = ImVec2(16, 16);
    themed.IndentSpacing = 18;
    // Buttons pad 12 × 6 (pushed where buttons are drawn); text fields keep ImGui's 4 × 2.
    themed.FramePadding = ImVec2(4, 2);
    // All of it in points: the layout's pixels are that many times the window's scale, borders included.
    const float scale = pixels_per_point();
    themed.ScaleAllSizes(scale);
    for (float* border : {&themed.WindowBorderSize, &themed.ChildBorderSize, &themed.PopupBorderSize,
                          &themed.FrameBorderSize, &themed.TabBorderSize})
        *border *= scale;
    style = themed;
}
