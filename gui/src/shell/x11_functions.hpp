#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>

struct SDL_Window;

namespace shell {

// The libX11 functions the shell calls on the panel's X11 window.
struct X11Functions {
    decltype(&::XInternAtom) intern_atom = nullptr;
    decltype(&::XChangeProperty) change_property = nullptr;
    decltype(&::XSync) sync = nullptr;
    decltype(&::XFlush) flush = nullptr;
    decltype(&::XCheckIfEvent) check_if_event = nullptr;
    decltype(&::XSendEvent) send_event = nullptr;
    decltype(&::XQueryTree) query_tree = nullptr;
    decltype(&::XGetTransientForHint) transient_for = nullptr;
    decltype(&::XGetWindowAttributes) window_attributes = nullptr;
    decltype(&::XRaiseWindow) raise_window = nullptr;
    decltype(&::XFree) free = nullptr;
    decltype(&::XSetErrorHandler) set_error_handler = nullptr;
    decltype(&::XResourceManagerString) resource_manager_string = nullptr;

    template <typename Find> void bind(Find&& find) {
        find(intern_atom, "XInternAtom");
        find(change_property, "XChangeProperty");
        find(sync, "XSync");
        find(flush, "XFlush");
        find(check_if_event, "XCheckIfEvent");
        find(send_event, "XSendEvent");
        find(query_tree, "XQueryTree");
        find(transient_for, "XGetTransientForHint");
        find(window_attributes, "XGetWindowAttributes");
        find(raise_window, "XRaiseWindow");
        find(free, "XFree");
        find(set_error_handler, "XSetErrorHandler");
        find(resource_manager_string, "XResourceManagerString");
    }
};

// The panel's window as X11 knows it: SDL's connection to the server, the window's id, and libX11's functions.
// libX11 is loaded by SDL's X11 driver: it is only looked up, never loaded here. Empty (false) for a window that is
// not an X11 one, or when libX11 lacks one of the functions.
struct X11Window {
    Display* display = nullptr;
    ::Window id = 0;
    const X11Functions* x11 = nullptr;

    explicit operator bool() const { return x11 != nullptr; }
    Atom atom(const char* name) const { return x11->intern_atom(display, name, False); }
};

X11Window x11_window(SDL_Window* window);

} // namespace shell
