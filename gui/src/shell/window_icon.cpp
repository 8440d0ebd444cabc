#include "shell/window_icon.hpp"

#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xatom.h>
#include <dlfcn.h>
#include <vector>

namespace shell {

namespace {

// _NET_WM_ICON with every size, one after the other: width, height, then the pixels, each a CARDINAL (a long in
// Xlib's 32-bit format). libX11 is already loaded by SDL's X11 driver, so it is only looked up, never loaded here.
void set_net_wm_icon(Display* display, ::Window window) {
    void* x11 = dlopen("libX11.so.6", RTLD_LAZY | RTLD_NOLOAD);
    if (!x11)
        return;
    using InternAtom = Atom (*)(Display*, const char*, Bool);
    using ChangeProperty = int (*)(Display*, ::Window, Atom, Atom, int, int, const unsigned char*, int);
    using Flush = int (*)(Display*);
    auto intern_atom = reinterpret_cast<InternAtom>(dlsym(x11, "XInternAtom"));
    auto change_property = reinterpret_cast<ChangeProperty>(dlsym(x11, "XChangeProperty"));
    auto flush = reinterpret_cast<Flush>(dlsym(x11, "XFlush"));
    if (intern_atom && change_property && flush) {
        std::vector<unsigned long> words;
        for (const IconImage& image : window_icon_images()) {
            words.push_back(static_cast<unsigned long>(image.size));
            words.push_back(static_cast<unsigned long>(image.size));
            words.insert(words.end(), image.argb.begin(), image.argb.end());
        }
        change_property(display, window, intern_atom(display, "_NET_WM_ICON", False), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(words.data()), static_cast<int>(words.size()));
        flush(display);
    }
    dlclose(x11);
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
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (SDL_GetWindowWMInfo(window, &info) && info.subsystem == SDL_SYSWM_X11)
        set_net_wm_icon(info.info.x11.display, info.info.x11.window);
}

} // namespace shell
