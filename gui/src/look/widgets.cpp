#include "look/widgets.hpp"

#include "fonts/fonts.hpp"
#include "imgui_door/imgui_door.hpp"
#include "look/theme.hpp"
#include "record/item_recorder.hpp"
#include "record/tab_order.hpp"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <optional>
#include <string>

void label(std::string_view text, float size, ImU32 colour) {
    ImGui::PushFont(font_of_size(size));
    ImGui::PushStyleColor(ImGuiCol_Text, colour);
    std::string storage;
    const std::string_view drawn = atlas_text(text, storage);
    ImGui::TextUnformatted(drawn.data(), drawn.data() + drawn.size());
    record_text(text, size, colour);
    ImGui::PopStyleColor();
    ImGui::PopFont();
}

void wrapped_label(std::string_view text, float size, ImU32 colour, float wrap_width) {
    ImGui::PushFont(font_of_size(size));
    ImGui::PushStyleColor(ImGuiCol_Text, colour);
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + wrap_width);
    std::string storage;
    const std::string_view drawn = atlas_text(text, storage);
    ImGui::TextUnformatted(drawn.data(), drawn.data() + drawn.size());
    record_text(text, size, colour);
    ImGui::PopTextWrapPos();
    ImGui::PopStyleColor();
    ImGui::PopFont();
}

float text_height(std::string_view text, float size, float wrap_width) {
    ImGui::PushFont(font_of_size(size));
    std::string storage;
    const std::string_view drawn = atlas_text(text, storage);
    const float height = ImGui::CalcTextSize(drawn.data(), drawn.data() + drawn.size(), false, wrap_width).y;
    ImGui::PopFont();
    return height;
}

namespace {
// The colour `t` of the way from `a` to `b`.
ImVec4 mix(ImVec4 a, ImVec4 b, float t) {
    return ImVec4(a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t, a.z + (b.z - a.z) * t, a.w + (b.w - a.w) * t);
}
constexpr float kFramelessPaddingX = 4; // frameless buttons: no padding above and below
constexpr float kWidgetRounding = 6;

// A rounded rectangle on whole pixels with a border inside its edge, drawn as nested fills: SDL's software
// rasteriser spreads a stroked line over two pixel rows. A 1.5-pixel border is one row of the border colour and
// one of the border and the fill half and half. Sizes in pixels.
void bordered_rect(ImDrawList* draw_list, ImVec2 min, ImVec2 max, ImU32 fill, float rounding, float border_width,
                   ImU32 border) {
    min = ImVec2(std::floor(min.x), std::floor(min.y));
    max = ImVec2(std::floor(max.x), std::floor(max.y));
    // Without the soft fringe: it would blur each straight edge over two pixels.
    const ImDrawListFlags flags = draw_list->Flags;
    draw_list->Flags &= ~ImDrawListFlags_AntiAliasedFill;
    // The border's whole pixels, then its fraction as one pixel of the border mixed into the fill.
    const auto ring = [&](ImU32 colour) {
        draw_list->AddRectFilled(min, max, colour, rounding);
        min = ImVec2(min.x + 1, min.y + 1);
        max = ImVec2(max.x - 1, max.y - 1);
        rounding = std::max(0.f, rounding - 1);
    };
    if (border & IM_COL32_A_MASK) {
        float whole = 0;
        const float fraction = std::modf(std::max(0.f, border_width), &whole);
        for (int i = 0; i < static_cast<int>(whole); ++i)
            ring(border);
        if (fraction > 0)
            ring(ImGui::GetColorU32(
                mix(ImGui::ColorConvertU32ToFloat4(fill), ImGui::ColorConvertU32ToFloat4(border), fraction)));
    }
    draw_list->AddRectFilled(min, max, fill, rounding);
    draw_list->Flags = flags;
}

// The state of the last widget.
WidgetState item_state() {
    if (ImGui::IsItemActive())
        return WidgetState::Pressed;
    if (ImGui::IsItemHovered())
        return WidgetState::Hovered;
    return WidgetState::Inactive;
}

// The rectangle grown by `by` points on every side.
imgui_door::Rect grown(ImVec2 min, ImVec2 max, float by) {
    return imgui_door::Rect{min, max}.expanded(px(by));
}
} // namespace

float text_width(std::string_view text, float size) {
    ImGui::PushFont(font_of_size(size));
    std::string storage;
    const std::string_view drawn = atlas_text(text, storage);
    const float width = ImGui::CalcTextSize(drawn.data(), drawn.data() + drawn.size(), true).x;
    ImGui::PopFont();
    return width;
}

void hover_text(std::string_view text) {
    record_hint(text);
    if (ImGui::IsItemHovered()) {
        ImGui::BeginTooltip();
        label(text, kDefaultTextSize, colour::default_text);
        ImGui::EndTooltip();
    }
}

void space(float n) {
    ImGui::Dummy(ImVec2(0, px(n)));
}

Card::Card(const CardLook& look) : look_(look) {
    ImDrawList* draw_list = ImGui::GetWindowDrawList();
    splitter_.Split(draw_list, 2);
    splitter_.SetCurrentChannel(draw_list, 1);
    origin_ = ImGui::GetCursorScreenPos();
    ImGui::SetCursorScreenPos(ImVec2(origin_.x + look_.left, origin_.y + look_.top));
    ImGui::BeginGroup();
}

Card::~Card() {
    ImGui::EndGroup();
    const ImVec2 content_max = ImGui::GetItemRectMax();
    const ImVec2 max(content_max.x + look_.right, content_max.y + look_.bottom);
    ImDrawList* draw_list = ImGui::GetWindowDrawList();
    splitter_.SetCurrentChannel(draw_list, 0);
    if ((look_.fill & IM_COL32_A_MASK) == IM_COL32_A_MASK) {
        bordered_rect(draw_list, origin_, max, look_.fill, look_.rounding, look_.border_width, look_.border);
    } else { // a see-through fill: the border cannot be the fill's background
        if (look_.fill & IM_COL32_A_MASK)
            draw_list->AddRectFilled(origin_, max, look_.fill, look_.rounding);
        if (look_.border_width > 0)
            draw_list->AddRect(origin_, max, look_.border, look_.rounding, 0, look_.border_width);
    }
    splitter_.Merge(draw_list);
    // The card takes its whole size in the layout.
    ImGui::SetCursorScreenPos(origin_);
    ImGui::Dummy(ImVec2(max.x - origin_.x, max.y - origin_.y));
}

CardLook in_pixels(const CardLook& points) {
    CardLook look = points;
    for (float* length : {&look.left, &look.right, &look.top, &look.bottom, &look.rounding, &look.border_width})
        *length = px(*length);
    return look;
}

CardLook card_look(bool muted) {
    return in_pixels({.left = 14,
                      .right = 14,
                      .top = 10,
                      .bottom = 10,
                      .rounding = 8,
                      .fill = muted ? colour::muted_fill : colour::white,
                      .border_width = 1,
                      .border = colour::border});
}

void status_badge(std::string_view text, ImU32 colour) {
    // A light tint of the colour: its red, green and blue at alpha 24.
    const ImU32 tint = (colour & ~IM_COL32_A_MASK) | (24u << IM_COL32_A_SHIFT);
    Card pill(in_pixels({.left = 8, .right = 8, .top = 3, .bottom = 3, .rounding = 20, .fill = tint}));
    label(text, 12.5f, colour);
    record_role(ItemRole::StateText);
}

void page_title(std::string_view text, float size) {
    label(text, size, colour::title);
    record_heading(1);
}

void section_heading(std::string_view text) {
    label(text, 13.f, colour::heading);
    record_heading(2);
}

bool filled_button(const char* text, ImVec2 size, ImU32 fill) {
    const bool clicked = ImGui::InvisibleButton(text, size);
    // The keyboard focus ring, like every other control's (an invisible button draws none of its own).
    imgui_door::draw_focus_highlight();
    const WidgetState state = item_state();
    const WidgetLook look = widget_look(state);
    ImU32 shaded = fill; // its own fill, a little darker pressed and a little lighter hovered
    if (state == WidgetState::Pressed)
        shaded = ImGui::GetColorU32(mix(ImGui::ColorConvertU32ToFloat4(fill), ImVec4(0, 0, 0, 1), 0.15f));
    else if (state == WidgetState::Hovered)
        shaded = ImGui::GetColorU32(mix(ImGui::ColorConvertU32ToFloat4(fill), ImVec4(1, 1, 1, 1), 0.10f));
    // The outline only hovered and pressed: at rest the button is its fill alone.
    const imgui_door::Rect drawn = grown(ImGui::GetItemRectMin(), ImGui::GetItemRectMax(), look.expansion);
    ImDrawList* draw_list = ImGui::GetWindowDrawList();
    bordered_rect(draw_list, drawn.min, drawn.max, shaded, px(kWidgetRounding),
                  state == WidgetState::Inactive ? 0.f : px(look.border_width), look.border);
    ImGui::PushFont(font_of_size(kDefaultTextSize));
    const std::string_view visible(text, imgui_door::drawn_text_end(text));
    std::string storage;
    const std::string_view shown = atlas_text(visible, storage);
    const char* const end = shown.data() + shown.size();
    const ImVec2 text_size = ImGui::CalcTextSize(shown.data(), end);
    const ImVec2 item_min = ImGui::GetItemRectMin();
    draw_list->AddText(ImVec2(item_min.x + (size.x - text_size.x) * 0.5f, item_min.y + (size.y - text_size.y) * 0.5f),
                       colour::white, shown.data(), end);
    record_text(visible, kDefaultTextSize, colour::white);
    ImGui::PopFont();
    return clicked;
}

bool framed_button(const char* text, float text_size) {
    ImGui::PushFont(font_of_size(text_size));
    const std::string_view visible(text, imgui_door::drawn_text_end(text));
    std::string storage;
    const std::string_view shown = atlas_text(visible, storage);
    const ImVec2 text_extent = ImGui::CalcTextSize(shown.data(), shown.data() + shown.size());
    const ImVec2 padding = px(ImVec2(12, 6));
    const bool clicked =
        ImGui::InvisibleButton(text, ImVec2(text_extent.x + 2 * padding.x, text_extent.y + 2 * padding.y));
    imgui_door::draw_focus_highlight();
    const WidgetLook look = widget_look(item_state());
    const ImVec2 min = ImGui::GetItemRectMin();
    const imgui_door::Rect drawn = grown(min, ImGui::GetItemRectMax(), look.expansion);
    ImDrawList* draw_list = ImGui::GetWindowDrawList();
    bordered_rect(draw_list, drawn.min, drawn.max, look.button_fill, px(kWidgetRounding), px(look.border_width),
                  look.border);
    draw_list->AddText(ImVec2(min.x + padding.x, min.y + padding.y), look.foreground, shown.data(),
                       shown.data() + shown.size());
    record_text(visible, text_size, look.foreground);
    ImGui::PopFont();
    return clicked;
}

bool frameless_button(const char* text, float text_size, ImU32 colour) {
    std::string storage;
    const char* drawn = atlas_label(text, storage);
    ImGui::PushFont(font_of_size(text_size));
    ImGui::PushStyleColor(ImGuiCol_Text, colour);
    ImGui::PushStyleColor(ImGuiCol_Button, 0u);
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, 0u);
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, 0u);
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0.f);
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(px(kFramelessPaddingX), 0));
    const bool clicked = ImGui::Button(drawn);
    record_label(text);
    ImGui::PopStyleVar(2);
    ImGui::PopStyleColor(4);
    ImGui::PopFont();
    return clicked;
}

bool selectable_label(const char* text, bool selected, float text_size, ImU32 colour) {
    std::string storage;
    const char* shown = atlas_label(text, storage); // as the atlas draws it
    ImGui::PushFont(font_of_size(text_size));
    // Pressed since an earlier frame: white text on the accent.
    const bool pressed_before = imgui_door::active_id() != 0 && imgui_door::active_id() == ImGui::GetID(shown);
    const ImU32 text_colour = pressed_before ? widget_look(WidgetState::Pressed).foreground : colour;
    // ImGui draws the text on the front channel; the highlight goes behind it once the state is known.
    ImDrawList* draw_list = ImGui::GetWindowDrawList();
    ImDrawListSplitter splitter;
    splitter.Split(draw_list, 2);
    splitter.SetCurrentChannel(draw_list, 1);
    ImGui::PushStyleColor(ImGuiCol_Text, text_colour);
    ImGui::PushStyleColor(ImGuiCol_Header, 0u);
    ImGui::PushStyleColor(ImGuiCol_HeaderHovered, 0u);
    ImGui::PushStyleColor(ImGuiCol_HeaderActive, 0u);
    const bool clicked = ImGui::Selectable(shown, selected, 0, ImGui::CalcTextSize(shown, nullptr, true));
    record_label(text);
    ImGui::PopStyleColor(4);
    record_text(std::string_view(text, imgui_door::drawn_text_end(text)), text_size, text_colour);
    splitter.SetCurrentChannel(draw_list, 0);
    const WidgetState state = item_state();
    if (state != WidgetState::Inactive) {
        const WidgetLook look = widget_look(state);
        const imgui_door::Rect drawn = grown(ImGui::GetItemRectMin(), ImGui::GetItemRectMax(), look.expansion);
        bordered_rect(draw_list, drawn.min, drawn.max, look.fill, px(kWidgetRounding), px(look.border_width),
                      look.border);
    } else if (selected) {
        draw_list->AddRectFilled(ImGui::GetItemRectMin(), ImGui::GetItemRectMax(), ImGui::GetColorU32(ImGuiCol_Header));
    }
    splitter.Merge(draw_list);
    ImGui::PopFont();
    return clicked;
}

bool check_box(const char* text, bool* value) {
    std::string storage;
    const char* shown = atlas_label(text, storage); // as the atlas draws it
    // ImGui lays the check box out and handles it, drawing nothing visible; its look is drawn after it.
    for (const ImGuiCol slot :
         {ImGuiCol_FrameBg, ImGuiCol_FrameBgHovered, ImGuiCol_FrameBgActive, ImGuiCol_CheckMark, ImGuiCol_Text})
        ImGui::PushStyleColor(slot, 0u);
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0.f);
    const bool changed = ImGui::Checkbox(shown, value);
    record_label(text);
    ImGui::PopStyleVar();
    ImGui::PopStyleColor(5);

    const WidgetState state = item_state();
    const WidgetLook look = widget_look(state);
    const ImGuiStyle& style = ImGui::GetStyle();
    const ImVec2 min = ImGui::GetItemRectMin();
    const float side = ImGui::GetFrameHeight();
    const imgui_door::Rect square = grown(min, ImVec2(min.x + side, min.y + side), look.expansion);
    ImDrawList* draw_list = ImGui::GetWindowDrawList();
    bordered_rect(draw_list, square.min, square.max, look.fill, px(kWidgetRounding), px(look.border_width),
                  look.border);
    if (*value) {
        const float pad = std::max(1.f, std::trunc(side / 6));
        imgui_door::draw_check_mark(draw_list, ImVec2(min.x + pad, min.y + pad), look.foreground, side - 2 * pad);
    }
    // The label beside the box: white would vanish on the page, so a pressed box keeps the hovered text colour.
    const ImU32 text_colour =
        state == WidgetState::Pressed ? widget_look(WidgetState::Hovered).foreground : look.foreground;
    draw_list->AddText(ImVec2(min.x + side + style.ItemInnerSpacing.x, min.y + style.FramePadding.y), text_colour,
                       shown, imgui_door::drawn_text_end(shown));
    record_text(std::string_view(text, imgui_door::drawn_text_end(text)), ImGui::GetFontSize() / pixels_per_point(),
                text_colour);
    return changed;
}

namespace {
constexpr float kParkedBlink = 1.0f; // a time of ImGui's cursor blink (0.8 s shown of every 1.2 s) when it is hidden
constexpr double kBlinkPhase = 0.5;  // the theme's cursor: 0.5 s shown, 0.5 s hidden
constexpr float kCursorWidth = 2;

// The theme's cursor blink: when it was last restarted, for which field, and the last frame it was drawn in.
struct CursorClock {
    ImGuiID id = 0;
    int frame = -1;
    double start = 0;
};
CursorClock cursor_clock;
} // namespace

TextCursor::TextCursor(const char* id) : id_(ImGui::GetID(id)) {
    // ImGui adds this frame's time to its blink before drawing: it lands in the hidden phase.
    if (float* blink = imgui_door::field_cursor_blink(id_))
        *blink = kParkedBlink - ImGui::GetIO().DeltaTime;
}

TextCursor::~TextCursor() {
    // While the field has the keyboard ImGui leaves its cursor's place for the input method: its 1-point line
    // is the column right of that place, from its top down one line. The theme's cursor is 2 points wide, its
    // right edge a point right of that column.
    const std::optional<ImVec2> place = imgui_door::field_cursor_place(id_);
    const float* blink = imgui_door::field_cursor_blink(id_);
    if (!place || !blink)
        return;
    const double now = ImGui::GetTime();
    // ImGui restarts its blink on every key, click and cursor move (and then shows its own cursor for that
    // frame, under the theme's): the theme's blink restarts with it, shown.
    const bool restarted = std::fabs(*blink - kParkedBlink) > 1e-3f;
    if (restarted || cursor_clock.id != id_ || cursor_clock.frame != ImGui::GetFrameCount() - 1)
        cursor_clock.start = now;
    cursor_clock.id = id_;
    cursor_clock.frame = ImGui::GetFrameCount();
    if (std::fmod(now - cursor_clock.start, 2 * kBlinkPhase) >= kBlinkPhase)
        return;
    const ImVec2 at = *place;
    const float point = px(1);
    const float right = at.x + 2 * point;
    ImDrawList* draw_list = ImGui::GetWindowDrawList();
    draw_list->PushClipRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax(), true);
    draw_list->AddRectFilled(ImVec2(right - px(kCursorWidth), at.y + point),
                             ImVec2(right, at.y + ImGui::GetFontSize() - point), colour::text_cursor);
    draw_list->PopClipRect();
}

int text_cursor_wait_ms() {
    if (ImGui::GetCurrentContext() == nullptr || cursor_clock.frame != ImGui::GetFrameCount())
        return static_cast<int>(kBlinkPhase * 1000);
    const double into = std::fmod(ImGui::GetTime() - cursor_clock.start, kBlinkPhase);
    return std::max(1, static_cast<int>(std::ceil((kBlinkPhase - into) * 1000)));
}

void horizontal_rule(float spacing) {
    const float y = std::floor(ImGui::GetCursorScreenPos().y + px(spacing) * 0.5f);
    const float x1 = ImGui::GetWindowPos().x, x2 = x1 + ImGui::GetWindowWidth();
    ImGui::Dummy(ImVec2(0, px(spacing)));
    ImGui::GetWindowDrawList()->AddRectFilled(ImVec2(x1, y), ImVec2(x2, y + px(1)),
                                              ImGui::GetColorU32(ImGuiCol_Separator));
}

float frameless_button_width(const char* text, float text_size) {
    return text_width(text, text_size) + 2 * px(kFramelessPaddingX);
}

void draw_focus_ring() {
    if (!imgui_door::focus_ring_shown())
        return;
    const std::optional<FocusedControl> focused = focused_control();
    if (!focused)
        return;
    const float gap = px(2), width = px(2);
    const imgui_door::Rect ring = focused->rect.expanded(gap + width * 0.5f);
    const imgui_door::Rect clip = imgui_door::window_clip_rect(focused->window).value_or(ring).expanded(gap + width);
    if (!clip.overlaps(ring))
        return; // scrolled out of its window
    ImDrawList* draw_list = ImGui::GetForegroundDrawList();
    draw_list->PushClipRect(clip.min, clip.max, false);
    draw_list->AddRect(ring.min, ring.max, colour::focus_ring, px(6) + gap, 0, width);
    draw_list->PopClipRect();
}
