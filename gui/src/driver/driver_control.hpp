#pragma once

#include "config/driver_config.hpp"
#include "platform/process.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What an action tells the user: the message bar's text and whether it reports a failure.
struct ActionOutcome {
    std::string message;
    bool is_error = false;
};

// Starts config.driver_binary in the configuration directory with its output appended to driver.log.
// A child still running 400 ms later becomes driver_child; a handle it replaces, or one that can no longer
// be checked, goes to released_children so it is reaped once it ends.
ActionOutcome start_driver(const DriverConfig& config, std::optional<ChildProcess>& driver_child,
                           std::vector<ChildProcess>& released_children);

// Kills and reaps the panel's own child, else runs pkill -f with the driver's program name, sparing the panel
// and its ancestors.
ActionOutcome stop_driver(const DriverConfig& config, std::optional<ChildProcess>& driver_child);

// Reaps the released children that have ended, without waiting for the others.
void reap_released_children(std::vector<ChildProcess>& released_children);

// The driver's program name: the file name of the path, "vexora-driver" when it gives none.
std::string driver_program_name(std::string_view driver_binary);

// The name as pkill -f must receive it to match it literally (regex characters escaped, no leading "-").
std::string literal_pkill_pattern(std::string_view name);
