/*
 * Describes an SDL window as an X11 one: libX11's functions are looked up once in the
 * already-loaded library and kept in a function-local static, then joined with SDL's
 * window-manager info. A null window, a non-X11 window or a missing libX11 gives an empty
 * X11Window.
 */
#include "shell/x11_functions.hpp"

#include "platform/shared_library.hpp"

#include <SDL.h>
#include <SDL_syswm.h>
#include <optional>

namespace shell {

namespace {

// libX11's functions, looked up once libX11 is there and kept for the program's life.
const X11Functions* x11_functions() {
    static std::optional<LoadedLibrary<X11Functions>> loaded;
    // While the lookup fails, `loaded` stays empty, so each later call tries again.
    if (!loaded)
        if (auto library = load_library<X11Functions>("libX11.so.6", SharedLibrary::Mode::AlreadyLoaded))
            loaded.emplace(std::move(*library));
    return loaded ? &loaded->functions : nullptr;
}

} // namespace

X11Window x11_window(SDL_Window* window) {
    SDL_SysWMinfo info;
    // SDL_GetWindowWMInfo needs the caller's SDL version filled in first.
    SDL_VERSION(&info.version);
    if (!window || !SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11)
        return {};
    const X11Functions* x11 = x11_functions();
    if (!x11)
        return {};
    return X11Window{.display = info.info.x11.display, .id = info.info.x11.window, .x11 = x11};
}

} // namespace shell
