/*
 * Brings the panel's window to the front with the proof of a user action that focus-stealing
 * prevention asks for. On X11 it works through the window's X11Window handle: it names the token
 * in _NET_STARTUP_ID, sends _NET_ACTIVE_WINDOW with the token's time or the server's, and ends the
 * start-up notice in 20-byte client messages. On Wayland it binds xdg_activation_v1 on a private
 * event queue and activates the surface with the token. startup_shown does this once for the
 * launch's environment tokens, come_to_front for each later request.
 */
#include "shell/activation.hpp"

#include "shell/x11_functions.hpp"
#include "xdg-activation-v1-client-protocol.h"

#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <wayland-client.h>

namespace shell {

namespace {

// A zero-length append to a property of the window: the PropertyNotify it brings carries the server's time. After
// XSync the event is in the queue; it is taken out of it here (SDL never sees it).
Time server_time(const X11Window& w) {
    const Atom probe = w.atom("_VEXORA_PANEL_TIME");
    unsigned char nothing = 0;
    w.x11->change_property(w.display, w.id, probe, XA_INTEGER, 32, PropModeAppend, &nothing, 0);
    // XSync waits until the server has handled the change, so its event is already queued when the
    // non-blocking check_if_event looks.
    w.x11->sync(w.display, False);
    struct Wanted {
        ::Window window;
        Atom atom;
    } wanted{w.id, probe};
    XEvent event{};
    // Captureless, so it converts to the predicate's function pointer; the window and atom reach
    // it through the XPointer argument.
    const auto matches = [](Display*, XEvent* candidate, XPointer argument) -> Bool {
        const auto* target = reinterpret_cast<const Wanted*>(argument);
        return candidate->type == PropertyNotify && candidate->xproperty.window == target->window &&
               candidate->xproperty.atom == target->atom;
    };
    if (w.x11->check_if_event(w.display, &event, matches, reinterpret_cast<XPointer>(&wanted)))
        return event.xproperty.time;
    return CurrentTime;
}

void set_startup_id(const X11Window& w, const std::string& id) {
    w.x11->change_property(w.display, w.id, w.atom("_NET_STARTUP_ID"), w.atom("UTF8_STRING"), 8, PropModeReplace,
                           reinterpret_cast<const unsigned char*>(id.data()), static_cast<int>(id.size()));
}

void activate(const X11Window& w, Time time) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = w.id;
    event.xclient.message_type = w.atom("_NET_ACTIVE_WINDOW");
    event.xclient.format = 32;
    event.xclient.data.l[0] = 1; // asked by the application
    event.xclient.data.l[1] = static_cast<long>(time);
    event.xclient.data.l[2] = 0;
    // Sent to the root window with the substructure masks, as EWMH asks of client messages meant
    // for the window manager.
    w.x11->send_event(w.display, DefaultRootWindow(w.display), False, SubstructureRedirectMask | SubstructureNotifyMask,
                      &event);
}

// The start-up notification's "remove" message: 20 bytes per client message to the root window, the first on
// _NET_STARTUP_INFO_BEGIN and the rest on _NET_STARTUP_INFO, the text ending with its NUL byte.
void end_startup(const X11Window& w, const std::string& id) {
    std::string text = "remove: ID=";
    for (const char c : id) {
        if (c == ' ' || c == '"' || c == '\\')
            text += '\\';
        text += c;
    }
    text += '\0';
    const Atom begin = w.atom("_NET_STARTUP_INFO_BEGIN"), more = w.atom("_NET_STARTUP_INFO");
    // "remove: ID=" is 11 bytes: an id "abc" gives 15 with the NUL, one message; a 9-byte id gives
    // 21, and the second message carries only the NUL.
    for (size_t at = 0; at < text.size(); at += 20) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = w.id;
        event.xclient.message_type = at == 0 ? begin : more;
        event.xclient.format = 8;
        // event is zeroed on each pass, so the last chunk's unused bytes are NUL.
        std::memcpy(event.xclient.data.b, text.data() + at, std::min<size_t>(20, text.size() - at));
        w.x11->send_event(w.display, DefaultRootWindow(w.display), False, PropertyChangeMask, &event);
    }
}

// The time a startup id carries after "_TIME" (the launcher's moment of the user's action); 0 when none.
Time time_in_token(std::string_view token) {
    // rfind takes the last "_TIME", and all that follows must be digits: "app-42_TIME12345" gives
    // 12345, while "x_TIME12a" and "x_TIME" give 0.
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
    // The roundtrip below dispatches only this queue, so SDL's own Wayland events are neither
    // handled nor taken here.
    wl_event_queue* queue = wl_display_create_queue(display);
    // The wrapper sends the registry made from it to that queue without changing the display's
    // default queue that SDL uses.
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
    // One roundtrip delivers the globals the compositor announces, so activation is set by now if
    // the protocol is offered.
    wl_display_roundtrip_queue(display, queue);
    const bool offered = activation != nullptr;
    if (activation) {
        xdg_activation_v1_activate(activation, token.c_str(), info.info.wl.surface);
        xdg_activation_v1_destroy(activation);
    }
    // The proxies go before their queue, and the flush sends the activate request now rather than
    // at SDL's next flush.
    wl_registry_destroy(registry);
    wl_proxy_wrapper_destroy(wrapper);
    wl_display_flush(display);
    wl_event_queue_destroy(queue);
    return offered;
}

} // namespace

unsigned long x11_server_time(SDL_Window* window) {
    const X11Window w = x11_window(window);
    return w ? server_time(w) : CurrentTime;
}

void come_to_front(SDL_Window* window, const std::string& token) {
    // Shown and unminimized before the activation request, so it concerns a mapped window.
    SDL_ShowWindow(window);
    if (SDL_GetWindowFlags(window) & SDL_WINDOW_MINIMIZED)
        SDL_RestoreWindow(window);
    if (const X11Window w = x11_window(window)) {
        if (!token.empty())
            set_startup_id(w, token);
        // A token without a "_TIME" suffix, or none at all, falls back to the server's present
        // time.
        const Time given = time_in_token(token);
        activate(w, given != CurrentTime ? given : server_time(w));
        if (!token.empty())
            end_startup(w, token);
        w.x11->flush(w.display);
        return;
    }
    // On Wayland without a token, or where xdg-activation is not offered, SDL's raise is all that
    // is left.
    if (token.empty() || !wayland_activate(window, token))
        SDL_RaiseWindow(window);
}

void startup_shown(SDL_Window* window) {
    const auto variable = [](const char* name) {
        const char* value = std::getenv(name);
        return std::string(value ? value : "");
    };
    // Both are copied before unsetenv removes the entries they come from.
    const std::string startup_id = variable("DESKTOP_STARTUP_ID"), token = variable("XDG_ACTIVATION_TOKEN");
    ::unsetenv("DESKTOP_STARTUP_ID");
    ::unsetenv("XDG_ACTIVATION_TOKEN");
    if (const X11Window w = x11_window(window)) {
        const std::string& id = startup_id.empty() ? token : startup_id;
        if (id.empty())
            return;
        set_startup_id(w, id);
        end_startup(w, id);
        w.x11->flush(w.display);
        return;
    }
    // The result is ignored: at first showing there is no fallback raise.
    if (const std::string& id = token.empty() ? startup_id : token; !id.empty())
        (void)wayland_activate(window, id);
}

} // namespace shell
