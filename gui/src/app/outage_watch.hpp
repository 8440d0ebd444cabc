#pragma once

#include "platform/desktop_bus.hpp"

#include <chrono>
#include <optional>
#include <string>

// Decides when the driver's end is an outage worth a desktop notification: the driver was running (the probe
// answered, or the panel's own child ran) and is no longer, without this panel having stopped it. One notice per
// outage; when the driver answers again, one short notice that replaces it.
class OutageWatch {
public:
    using Clock = std::chrono::steady_clock;
    // How long after the panel's own stop an end counts as that stop: a probe cycle, a probe and the stop's wait.
    static constexpr std::chrono::seconds kOwnStopWindow{15};

    // The panel itself stops the driver (its stop, a save's restart, the service's stop or removal).
    void own_stop(Clock::time_point now);
    // The panel starts a driver: an earlier stop no longer covers what follows.
    void own_start() { own_stop_at_.reset(); }
    // A probe result; a notice when the driver went down or came back.
    std::optional<DesktopNotice> on_status(bool running, const std::string& address, Clock::time_point now);
    // The panel's own child ended, with how ("terminé avec le code 3"); a notice when that is an outage.
    std::optional<DesktopNotice> on_child_ended(const std::string& reason, Clock::time_point now);

    bool in_outage() const { return outage_; }

private:
    bool own_stop_covers(Clock::time_point now);
    std::optional<DesktopNotice> outage(std::string reason);

    bool running_ = false;
    bool outage_ = false;
    std::optional<Clock::time_point> own_stop_at_;
};
