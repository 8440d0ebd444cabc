#include "shell/window_icon.hpp"

#include "shell/x11_functions.hpp"

#include <SDL.h>
#include <X11/Xatom.h>
#include <vector>

namespace shell {

namespace {

// _NET_WM_ICON with every size, one after the other: width, height, then the pixels, each a CARDINAL (a long in
// Xlib's 32-bit format).
void set_net_wm_icon(const X11Window& w) {
    std::vector<unsigned long> words;
    for (const IconImage& image : window_icon_images()) {
        words.push_back(static_cast<unsigned long>(image.size));
        words.push_back(static_cast<unsigned long>(image.size));
        words.insert(words.end(), image.argb.begin(), image.argb.end());
    }
    w.x11->change_property(w.display, w.id, w.atom("_NET_WM_ICON"), XA_CARDINAL, 32, PropModeReplace,
                           reinterpret_cast<const unsigned char*>(words.data()), static_cast<int>(words.size()));
    w.x11->flush(w.display);
}

} // namespace

void set_window_icon(SDL_Window* window) {
    const std::span<const IconImage> images = window_icon_images();
    if (images.empty())
        return;
    // SDL takes one image (it copies it); the largest, for the window managers that read SDL's own hints.
    const IconImage& largest = images.back();
    if (SDL_Surface* surface =
            SDL_CreateRGBSurfaceWithFormatFrom(const_cast<std::uint32_t*>(largest.argb.data()), largest.size,
                                               largest.size, 32, largest.size * 4, SDL_PIXELFORMAT_ARGB8888)) {
        SDL_SetWindowIcon(window, surface);
        SDL_FreeSurface(surface);
    }
    if (const X11Window w = x11_window(window))
        set_net_wm_icon(w);
}

} // namespace shell
