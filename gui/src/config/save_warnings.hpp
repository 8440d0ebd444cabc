#pragma once

#include "config/driver_config.hpp"

#include <optional>
#include <string>
#include <vector>

// What a configuration as saved leaves that will not work, one French sentence each, in the form's order: a driver
// program path that names nothing, a VID or PID that is not four hexadecimal digits, cloud mode without its URL
// or its key. The save stores the settings all the same; these are said beside its outcome. Without
// `with_program`, the program path is left out (a failed start has just said it).
std::vector<std::string> save_warnings(const DriverConfig& config, bool with_program = true);

// What the form says beside "Binaire driver" while its path names nothing (the launcher's own test): empty for an
// empty path.
std::optional<std::string> program_field_warning(const std::string& driver_binary);
