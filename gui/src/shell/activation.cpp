#include "shell/activation.hpp"

#include "xdg-activation-v1-client-protocol.h"

#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <string_view>
#include <type_traits>
#include <wayland-client.h>

namespace shell {

namespace {

// The libX11 calls used here. libX11 is already loaded by SDL's X11 driver, so it is only looked up.
class X11 {
public:
    explicit X11(SDL_Window* window) {
        SDL_SysWMinfo info;
        SDL_VERSION(&info.version);
        if (!window || !SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11)
            return;
        library_ = dlopen("libX11.so.6", RTLD_LAZY | RTLD_NOLOAD);
        if (!library_)
            return;
        bool complete = true;
        const auto find = [&](auto& function, const char* name) {
            function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(dlsym(library_, name));
            complete = complete && function != nullptr;
        };
        find(intern_atom, "XInternAtom");
        find(change_property, "XChangeProperty");
        find(sync, "XSync");
        find(check_if_event, "XCheckIfEvent");
        find(send_event, "XSendEvent");
        find(flush, "XFlush");
        if (complete) {
            display = info.info.x11.display;
            window_id = info.info.x11.window;
        }
    }
    ~X11() {
        if (library_)
            dlclose(library_);
    }
    X11(const X11&) = delete;
    X11& operator=(const X11&) = delete;

    explicit operator bool() const { return display != nullptr; }

    Atom atom(const char* name) const { return intern_atom(display, name, False); }

    // A zero-length append to a property of the window: the PropertyNotify it brings carries the server's time.
    // After XSync the event is in the queue; it is taken out of it here (SDL never sees it).
    Time server_time() const {
        const Atom probe = atom("_VEXORA_PANEL_TIME");
        unsigned char nothing = 0;
        change_property(display, window_id, probe, XA_INTEGER, 32, PropModeAppend, &nothing, 0);
        sync(display, False);
        struct Wanted {
            Window window;
            Atom atom;
        } wanted{window_id, probe};
        XEvent event{};
        const auto matches = [](Display*, XEvent* candidate, XPointer argument) -> Bool {
            const auto* w = reinterpret_cast<const Wanted*>(argument);
            return candidate->type == PropertyNotify && candidate->xproperty.window == w->window &&
                   candidate->xproperty.atom == w->atom;
        };
        if (check_if_event(display, &event, matches, reinterpret_cast<XPointer>(&wanted)))
            return event.xproperty.time;
        return CurrentTime;
    }

    void set_startup_id(const std::string& id) const {
        change_property(display, window_id, atom("_NET_STARTUP_ID"), atom("UTF8_STRING"), 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(id.data()), static_cast<int>(id.size()));
    }

    void activate(Time time) const {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window_id;
        event.xclient.message_type = atom("_NET_ACTIVE_WINDOW");
        event.xclient.format = 32;
        event.xclient.data.l[0] = 1; // asked by the application
        event.xclient.data.l[1] = static_cast<long>(time);
        event.xclient.data.l[2] = 0;
        send_event(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask,
                   &event);
    }

    // The start-up notification's "remove" message: 20 bytes per client message to the root window, the first on
    // _NET_STARTUP_INFO_BEGIN and the rest on _NET_STARTUP_INFO, the text ending with its NUL byte.
    void end_startup(const std::string& id) const {
        std::string text = "remove: ID=";
        for (const char c : id) {
            if (c == ' ' || c == '"' || c == '\\')
                text += '\\';
            text += c;
        }
        text += '\0';
        const Atom begin = atom("_NET_STARTUP_INFO_BEGIN"), more = atom("_NET_STARTUP_INFO");
        for (size_t at = 0; at < text.size(); at += 20) {
            XEvent event{};
            event.xclient.type = ClientMessage;
            event.xclient.window = window_id;
            event.xclient.message_type = at == 0 ? begin : more;
            event.xclient.format = 8;
            std::memcpy(event.xclient.data.b, text.data() + at, std::min<size_t>(20, text.size() - at));
            send_event(display, DefaultRootWindow(display), False, PropertyChangeMask, &event);
        }
    }

    Display* display = nullptr;
    Window window_id = 0;
    decltype(&::XInternAtom) intern_atom = nullptr;
    decltype(&::XChangeProperty) change_property = nullptr;
    decltype(&::XSync) sync = nullptr;
    decltype(&::XCheckIfEvent) check_if_event = nullptr;
    decltype(&::XSendEvent) send_event = nullptr;
    decltype(&::XFlush) flush = nullptr;

private:
    void* library_ = nullptr;
};

// The time a startup id carries after "_TIME" (the launcher's moment of the user's action); 0 when none.
Time time_in_token(std::string_view token) {
    const size_t at = token.rfind("_TIME");
    if (at == std::string_view::npos)
        return CurrentTime;
    Time time = 0;
    bool digits = false;
    for (const char c : token.substr(at + 5)) {
        if (c < '0' || c > '9')
            return CurrentTime;
        time = time * 10 + static_cast<Time>(c - '0');
        digits = true;
    }
    return digits ? time : CurrentTime;
}

// xdg-activation-v1 with `token` on the window's surface, over a queue of its own. False when the compositor does not
// offer the protocol or the window is not on Wayland.
bool wayland_activate(SDL_Window* window, const std::string& token) {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_WAYLAND)
        return false;
    wl_display* display = info.info.wl.display;
    wl_event_queue* queue = wl_display_create_queue(display);
    auto* wrapper = static_cast<wl_display*>(wl_proxy_create_wrapper(display));
    wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(wrapper), queue);
    wl_registry* registry = wl_display_get_registry(wrapper);
    xdg_activation_v1* activation = nullptr;
    static constexpr wl_registry_listener listener{
        .global =
            [](void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t) {
                if (std::string_view(interface) == xdg_activation_v1_interface.name)
                    *static_cast<xdg_activation_v1**>(data) = static_cast<xdg_activation_v1*>(
                        wl_registry_bind(registry, name, &xdg_activation_v1_interface, 1));
            },
        .global_remove = [](void*, wl_registry*, uint32_t) {}};
    wl_registry_add_listener(registry, &listener, &activation);
    wl_display_roundtrip_queue(display, queue);
    const bool offered = activation != nullptr;
    if (activation) {
        xdg_activation_v1_activate(activation, token.c_str(), info.info.wl.surface);
        xdg_activation_v1_destroy(activation);
    }
    wl_registry_destroy(registry);
    wl_proxy_wrapper_destroy(wrapper);
    wl_display_flush(display);
    wl_event_queue_destroy(queue);
    return offered;
}

} // namespace

unsigned long x11_server_time(SDL_Window* window) {
    const X11 x11(window);
    return x11 ? x11.server_time() : CurrentTime;
}

void come_to_front(SDL_Window* window, const std::string& token) {
    SDL_ShowWindow(window);
    if (SDL_GetWindowFlags(window) & SDL_WINDOW_MINIMIZED)
        SDL_RestoreWindow(window);
    if (const X11 x11(window); x11) {
        if (!token.empty())
            x11.set_startup_id(token);
        const Time given = time_in_token(token);
        x11.activate(given != CurrentTime ? given : x11.server_time());
        if (!token.empty())
            x11.end_startup(token);
        x11.flush(x11.display);
        return;
    }
    if (token.empty() || !wayland_activate(window, token))
        SDL_RaiseWindow(window);
}

void startup_shown(SDL_Window* window) {
    const auto variable = [](const char* name) {
        const char* value = std::getenv(name);
        return std::string(value ? value : "");
    };
    const std::string startup_id = variable("DESKTOP_STARTUP_ID"), token = variable("XDG_ACTIVATION_TOKEN");
    ::unsetenv("DESKTOP_STARTUP_ID");
    ::unsetenv("XDG_ACTIVATION_TOKEN");
    if (const X11 x11(window); x11) {
        const std::string& id = startup_id.empty() ? token : startup_id;
        if (id.empty())
            return;
        x11.set_startup_id(id);
        x11.end_startup(id);
        x11.flush(x11.display);
        return;
    }
    if (const std::string& id = token.empty() ? startup_id : token; !id.empty())
        (void)wayland_activate(window, id);
}

} // namespace shell
