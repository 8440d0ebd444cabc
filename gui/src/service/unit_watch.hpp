#pragma once

#include "service/service.hpp"

#include <functional>
#include <memory>
#include <thread>

// Follows the user service's unit as the service manager reports it. A thread of its own connects to the user's
// service manager (on the session bus as org.freedesktop.systemd1, else on its private socket in
// XDG_RUNTIME_DIR, the one systemctl --user uses), reads the unit's state, and reads it again at each
// PropertiesChanged of the unit and each reload of the manager; every state read goes to `on_state`, from that
// thread. Where neither connection can be made, the thread reads the state once through systemctl and the
// panel asks again after its own actions (`live()` is false then).
class UnitWatch {
public:
    explicit UnitWatch(std::function<void(UnitState)> on_state);
    ~UnitWatch();
    UnitWatch(const UnitWatch&) = delete;
    UnitWatch& operator=(const UnitWatch&) = delete;

    // The state is followed over the bus (known once the first state was sent).
    bool live() const;
    // Reads the state again: on the watch's thread when it is live; otherwise through systemctl, now, within its
    // time limit, and sent before returning.
    void read_again();

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
    std::thread thread_;
};
