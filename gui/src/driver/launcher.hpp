#pragma once

#include "config/driver_config.hpp"
#include "platform/process.hpp"
#include "service/service.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What an action tells the user: the message bar's text and whether it reports a failure.
struct ActionOutcome {
    std::string message;
    bool is_error = false;
    bool ended_at_once = false; // a start whose driver ended within the settle time
};

// The waits of a start and a stop, and the pause between the two in a save's restart.
struct DriverTimings {
    std::chrono::milliseconds settle{400};        // a driver that has exited this long after its start failed
    std::chrono::milliseconds stop_limit{3000};   // a stop waits this long for the driver to be gone
    std::chrono::milliseconds restart_pause{500}; // between a save's stop and its start
    std::chrono::milliseconds port_recheck{1000}; // after a stop that left the port free, it is looked at again
};

// Whether a line of driver.log is the one the panel writes before each run it starts ("=== YYYY-MM-DD HH:MM:SS :
// démarrage du driver par Vexora Panel (PROGRAM) ==="), not the driver's own output.
bool is_panel_start_line(std::string_view line);

// Starts config.driver_binary in the configuration directory with its output appended to driver.log.
// A child still running after the settle time (400 ms) becomes driver_child; a handle it replaces, or one that can no
// longer be checked, goes to released_children so it is reaped once it ends.
ActionOutcome start_driver(const DriverConfig& config, std::optional<ChildProcess>& driver_child,
                           std::vector<ChildProcess>& released_children, const DriverTimings& timings = {});

// Reaps the released children that have ended, without waiting for the others.
void reap_released_children(std::vector<ChildProcess>& released_children);

// systemctl --user start vexora-driver; on success `service_state` is asked again.
ActionOutcome start_service_driver(ServiceState& service_state);
