#pragma once

#include <optional>
#include <string>

// The desktop's own single-file open dialog (through the portal when the session offers one).
// Blocks until it closes; the chosen path as text (invalid UTF-8 bytes as U+FFFD), or nothing.
std::optional<std::string> pick_file_dialog();
