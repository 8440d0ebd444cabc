#pragma once

#include <cstdint>
#include <span>

struct SDL_Window;

namespace shell {

// One size of the program's icon: size × size pixels as 32-bit ARGB words (alpha in the top byte, not
// premultiplied), row after row.
struct IconImage {
    int size = 0;
    std::span<const std::uint32_t> argb;
};

// The icon's sizes, smallest first (48 and 128 pixels), rasterised from the installed SVG icon when the program was
// built.
std::span<const IconImage> window_icon_images();

// Gives the window the program's icon: on X11 every size in _NET_WM_ICON, which task bars and Alt+Tab read. Through
// SDL too, which only X11 takes in SDL 2; a Wayland compositor finds the icon through the window's application id and
// the installed desktop entry.
void set_window_icon(SDL_Window* window);

} // namespace shell
