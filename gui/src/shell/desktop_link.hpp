#pragma once

#include "platform/desktop_bus.hpp"

#include <SDL.h>
#include <memory>
#include <optional>

struct ControlPanel;

namespace shell {

// The window's side of the desktop: the panel's notices go out as desktop notifications (and a critical one makes
// the window ask for attention), its files open in the desktop's applications, and the desktop's requests (a second
// launch through the bus or the panel's door, a notification's action) reach the window as an SDL event handled on
// the main thread.
class DesktopLink {
public:
    // `instance` is the session's claim: its bus connection may be empty (no session bus: notices then only ask for
    // attention, files open with xdg-open), its door answers later launches. Ends the start-up notice of this launch.
    DesktopLink(SDL_Window* window, ControlPanel& panel, InstanceClaim instance);
    ~DesktopLink();

    // True when the event was the desktop's: its requests are handled, and the window needs frames.
    bool handle(const SDL_Event& event);

    // The panel is leaving: its notice still shown is closed (within 1 s), later launches find the door shut.
    void shut();

private:
    SDL_Window* window_;
    ControlPanel& panel_;
    Uint32 event_type_;
    InstanceClaim instance_;
    std::optional<DesktopBus> bus_;
    std::unique_ptr<DoorKeeper> door_keeper_;
};

} // namespace shell
