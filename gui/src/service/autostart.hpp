#pragma once

#include <expected>
#include <filesystem>
#include <string>

// The panel at the opening of the user's session: an XDG autostart entry, autostart/vexora-panel.desktop under the
// configuration home. Empty path when there is no configuration home.
std::filesystem::path autostart_entry_path();
bool autostart_enabled();
// The entry's text for the panel's program at `program` (the Exec key quoted as desktop entries want it).
std::string autostart_entry_text(const std::filesystem::path& program);
// Writes the entry (for the program at `program`) or removes it; the error is a French message.
std::expected<void, std::string> set_autostart(bool enabled, const std::filesystem::path& program);
