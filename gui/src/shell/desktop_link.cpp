#include "shell/desktop_link.hpp"

#include "app/control_panel.hpp"
#include "app/driver_actions.hpp"
#include "shell/activation.hpp"

namespace shell {

DesktopLink::DesktopLink(SDL_Window* window, ControlPanel& panel, InstanceClaim instance)
    : window_(window), panel_(panel), event_type_(SDL_RegisterEvents(1)), instance_(std::move(instance)) {
    shell::startup_shown(window_);
    const auto wake = [type = event_type_] {
        SDL_Event event{};
        event.type = type;
        SDL_PushEvent(&event); // thread-safe
    };
    // Without a bus the worker does not start; its queue still carries the door's knocks.
    bus_.emplace(std::move(instance_.bus), wake);
    door_keeper_ = std::make_unique<DoorKeeper>(instance_.door.listen_fd.get(), [this](std::string token) {
        bus_->post({DesktopRequest::Activate, std::move(token)});
    });
    panel_.guard.notify = [this](const DesktopNotice& notice) {
        if (bus_)
            bus_->notify(notice);
        // The urgency hint on X11; on Wayland, SDL asks through xdg-activation where the compositor offers it.
        if (notice.critical)
            SDL_FlashWindow(window_, SDL_FLASH_UNTIL_FOCUSED);
    };
    panel_.guard.open_in_desktop = [this](const std::filesystem::path& path) { bus_->open(path); };
    // What kept the panel from being sure to be the session's only one (a name held by another program, a runtime
    // folder others can write to): said in the window too. A configuration problem said at start goes first.
    if (std::string said = instance_claim_text(instance_); !said.empty() && !panel_.message)
        panel_.report_warning(std::move(said));
}

DesktopLink::~DesktopLink() {
    shut();
}

void DesktopLink::shut() {
    door_keeper_.reset();
    bus_.reset();
}

bool DesktopLink::handle(const SDL_Event& event) {
    if (event.type != event_type_ || !bus_)
        return false;
    for (const DesktopRequest& request : bus_->take_requests()) {
        switch (request.kind) {
        case DesktopRequest::Activate:
            shell::come_to_front(window_, request.token);
            break;
        case DesktopRequest::Restart:
            start_driver_now(panel_);
            break;
        case DesktopRequest::OpenFailed:
            panel_.report("Impossible d'ouvrir " + open_failure_text(request.open_failure), true);
            break;
        }
    }
    return true;
}

} // namespace shell
