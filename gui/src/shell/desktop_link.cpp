#include "shell/desktop_link.hpp"

#include "app/control_panel.hpp"
#include "app/driver_actions.hpp"

DesktopLink::DesktopLink(SDL_Window* window, ControlPanel& panel, BusPtr bus)
    : window_(window), panel_(panel), event_type_(SDL_RegisterEvents(1)) {
    // Without a bus it still carries the requests back to the window: an opener's failure, from its thread.
    bus_.emplace(std::move(bus), [type = event_type_] {
        SDL_Event event{};
        event.type = type;
        SDL_PushEvent(&event); // thread-safe
    });
    panel_.guard.notify = [this](const DesktopNotice& notice) {
        if (bus_)
            bus_->notify(notice);
        // The urgency hint on X11; on Wayland, SDL asks through xdg-activation where the compositor offers it.
        if (notice.critical)
            SDL_FlashWindow(window_, SDL_FLASH_UNTIL_FOCUSED);
    };
    panel_.guard.open_in_desktop = [this](const std::filesystem::path& path) { bus_->open(path); };
}

void DesktopLink::raise() {
    SDL_ShowWindow(window_);
    if (SDL_GetWindowFlags(window_) & SDL_WINDOW_MINIMIZED)
        SDL_RestoreWindow(window_);
    SDL_RaiseWindow(window_); // on X11 a _NET_ACTIVE_WINDOW request to the window manager
}

bool DesktopLink::handle(const SDL_Event& event) {
    if (event.type != event_type_ || !bus_)
        return false;
    for (const DesktopRequest& request : bus_->take_requests()) {
        switch (request.kind) {
        case DesktopRequest::Activate:
            raise();
            break;
        case DesktopRequest::Restart:
            start_driver_now(panel_);
            break;
        case DesktopRequest::OpenFailed:
            panel_.report("Impossible d'ouvrir " + request.text, true);
            break;
        }
    }
    return true;
}
