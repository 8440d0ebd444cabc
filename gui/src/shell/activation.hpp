#pragma once

#include <string>

struct SDL_Window;

// Coming to the front on the user's behalf: a window manager or compositor that prevents focus stealing gives the
// focus only to a request that carries proof of the user's action, the activation token of a launch or of a
// notification's button.
namespace shell {

// Shows, restores and raises the window with the focus. On X11: _NET_STARTUP_ID names `token`, and
// _NET_ACTIVE_WINDOW goes to the window manager as the application's request (source 1) with a real timestamp, the
// one in the token ("…_TIME<n>") or else the server's present time; the start-up notice of `token` is then ended.
// On Wayland: xdg-activation with `token`, or SDL's own raise without one.
void come_to_front(SDL_Window* window, const std::string& token);

// The window's first showing, for a launch that was given a token in its environment (on X11 DESKTOP_STARTUP_ID,
// else XDG_ACTIVATION_TOKEN; on Wayland the other way round): X11 names it in _NET_STARTUP_ID and ends its start-up
// notice (the "remove" message on _NET_STARTUP_INFO); Wayland activates the window with it. Both variables are then
// removed from the environment, so that no program the panel starts takes them for its own.
void startup_shown(SDL_Window* window);

// The X server's present time for the window's display, taken from a zero-length property change on it; 0 (the
// window manager's "current time") when it cannot be had or the window is not on X11.
unsigned long x11_server_time(SDL_Window* window);

} // namespace shell
