#pragma once

#include <chrono>
#include <optional>
#include <string>

// The desktop session's message bus, as every part of the panel finds it.

// The session bus's address: DBUS_SESSION_BUS_ADDRESS when it names one, else the user bus socket
// $XDG_RUNTIME_DIR/bus. Nothing when the session has no bus (or the panel has ruled one out, below).
std::optional<std::string> session_bus_address();

// libdbus (opened by SDL) and GLib start a bus of their own when the session names none: they fork dbus-launch
// from whatever thread asks, and a fork while another thread holds the allocator's lock leaves a child that never
// reaches exec. The bus daemon it starts also outlives the panel. This pins the address before any thread starts:
// the one named, else the user bus socket when there is one, else "disabled:", an address no library can connect
// to or launch. A bus that does not answer a hello within 1 s (stopped, or a socket nobody serves) would hold up
// every library's first call without a time limit: it is pinned to "disabled:" too, with one line on standard
// error, and the panel's own bus features are off.
void pin_session_bus_address();

// Whether the bus at this D-Bus address accepts a client and answers its hello within `limit`.
bool bus_answers(const std::string& address, std::chrono::milliseconds limit);
