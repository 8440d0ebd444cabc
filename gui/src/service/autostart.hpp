#pragma once

#include "platform/failure.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

// The panel at the opening of the user's session: an XDG autostart entry, autostart/vexora-panel.desktop under the
// configuration home. Empty path when there is no configuration home.
std::filesystem::path autostart_entry_path();
bool autostart_enabled();
// The entry's text for the panel's program at `program` (the Exec key quoted as desktop entries want it).
std::string autostart_entry_text(const std::filesystem::path& program);

// What failed in writing or removing the entry.
struct AutostartFailure {
    enum class Step : std::uint8_t {
        NoHome, // no configuration home to hold the entry
        Remove, // the entry could not be removed
        Folder, // its folder could not be made
        Write,  // the entry could not be written
    } step = Step::NoHome;
    std::filesystem::path path; // the entry, or its folder
    Failure failure;
};

// Writes the entry (for the program at `program`) or removes it.
std::expected<void, AutostartFailure> set_autostart(bool enabled, const std::filesystem::path& program);

// The failure as the message bar says it after "Erreur : ": "Écriture de PATH : Est un dossier (os error 21)".
std::string autostart_failure_text(const AutostartFailure& failure);
