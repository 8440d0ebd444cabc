#pragma once

#include "look/units.hpp"

#include <imgui.h>
#include <string_view>

// The shared pieces the pages are drawn with. Text sizes are in points; widths, heights and positions passed
// in or given back are in pixels (the layout's unit), unless a comment says points.

// A label of its own size and colour.
void label(std::string_view text, float size, ImU32 colour);

// A label wrapped at `wrap_width` from its left edge.
void wrapped_label(std::string_view text, float size, ImU32 colour, float wrap_width);

// The height of a label at that size wrapped at `wrap_width`.
float text_height(std::string_view text, float size, float wrap_width);

// The width of a label at that size (any "##" part excluded).
float text_width(std::string_view text, float size);

// The hover text of the last widget, shown while the pointer is over it (drawn as a label, in the tooltip's
// usual look, so that it can be found like any text).
void hover_text(std::string_view text);

// Vertical space of n points (ImGui adds the item spacing after it, like any item).
void space(float n);

// A card's margins, corner radius and border width, in pixels.
struct CardLook {
    float left = 0, right = 0, top = 0, bottom = 0;
    float rounding = 0;
    ImU32 fill = 0;
    float border_width = 0;
    ImU32 border = 0;
};

// A card around the content drawn while it lives: from its construction the content goes into a group on the
// front channel; at its destruction the filled, rounded, stroked rectangle of its size plus the margins is drawn
// behind it.
class Card {
public:
    explicit Card(const CardLook& look);
    ~Card();
    Card(const Card&) = delete;
    Card& operator=(const Card&) = delete;

private:
    CardLook look_;
    ImDrawListSplitter splitter_;
    ImVec2 origin_;
};

// A look given in points, in pixels.
CardLook in_pixels(const CardLook& points);

// The card's look: margins 14 × 10 points, radius 8, a 1-point border; white, or the muted fill.
CardLook card_look(bool muted = false);

// A horizontal separator line across the window, `spacing` points tall in all, its 1-point line in the middle.
// Drawn as a filled pixel row: SDL's software rasteriser splits a stroked half-pixel line into uneven triangles.
void horizontal_rule(float spacing);

// A short state text as a pale pill of its colour, the text in the colour.
void status_badge(std::string_view text, ImU32 colour);

// A page's title: a heading of level 1 in the title colour, (30, 30, 50), at that size.
void page_title(std::string_view text, float size);

// A section heading: size 13, (50, 50, 70); a heading of level 2.
void section_heading(std::string_view text);

// The keyboard focus ring (while it shows): 2 points wide, 2 points outside the focused control, so that the page
// shows between them, in the ring's dark colour; drawn over everything, so no bar cuts it. Called once a frame, after
// every control is drawn.
void draw_focus_ring();

// A button of exactly that size with a fill, white centred text at the default size and corner radius 6.
bool filled_button(const char* label, ImVec2 size, ImU32 fill);

// A button of natural size with the theme's button fill, outline and text by state, and padding 12 × 6.
bool framed_button(const char* label, float text_size);

// A button with neither frame nor fill: only its text, in that size and colour.
bool frameless_button(const char* label, float text_size, ImU32 colour);
// Its width, to place it from a right edge.
float frameless_button_width(const char* label, float text_size);

// A selectable label sized to its text, highlighted when selected; hovered and pressed as the theme says.
bool selectable_label(const char* label, bool selected, float text_size, ImU32 colour);

// A check box with the theme's fill, outline, check mark and text by state.
bool check_box(const char* label, bool* value);

// The theme's text cursor (2 points wide, (0, 83, 125), 0.5 s on and 0.5 s off) in place of ImGui's for one
// text field: made just before the field's InputText call with the same id, which hides ImGui's own cursor,
// and ended just after it, which draws the theme's while the field has the keyboard.
class TextCursor {
public:
    explicit TextCursor(const char* id);
    ~TextCursor();
    TextCursor(const TextCursor&) = delete;
    TextCursor& operator=(const TextCursor&) = delete;

private:
    ImGuiID id_;
};

// Milliseconds from the last frame until the text cursor drawn in it turns on or off; 500 when none was drawn.
int text_cursor_wait_ms();
