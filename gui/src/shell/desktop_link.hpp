#pragma once

#include "platform/desktop_bus.hpp"

#include <SDL.h>
#include <optional>

struct ControlPanel;

// The window's side of the desktop bus: the panel's notices go out as desktop notifications (and a critical one
// makes the window ask for attention), its files open in the desktop's applications, and the desktop's requests
// (a second launch, a notification's action) reach the window as an SDL event handled on the main thread.
class DesktopLink {
public:
    // `bus` may be empty (no session bus): notices then only ask for attention, files open with xdg-open.
    DesktopLink(SDL_Window* window, ControlPanel& panel, BusPtr bus);

    // True when the event was the bus's: its requests are handled, and the window needs frames.
    bool handle(const SDL_Event& event);

private:
    void raise();
    SDL_Window* window_;
    ControlPanel& panel_;
    Uint32 event_type_;
    std::optional<DesktopBus> bus_;
};
