/*
 * Checks a configuration about to be saved for settings that will not work and words each one as a
 * French sentence. save_warnings runs every check in the form's order and returns all that apply,
 * while program_field_warning repeats only the program-path test for the field beside it.
 */
#include "config/save_warnings.hpp"

#include "platform/system_text.hpp"

#include <algorithm>
#include <string_view>
#include <sys/stat.h>

namespace {

// True only for exactly four characters, each 0-9, a-f or A-F, so case does not matter: "03eb"
// passes, while "3EB" and "03EBX" fail.
bool four_hex_digits(std::string_view text) {
    return text.size() == 4 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

std::string usb_id_warning(std::string_view name, std::string_view value) {
    return std::string(name) + " « " + display_text(value) +
           " » : il faut 4 chiffres hexadécimaux (par exemple 03EB), sinon le driver ne reconnaîtra pas l'appareil.";
}

} // namespace

std::vector<std::string> save_warnings(const DriverConfig& config, bool with_program) {
    std::vector<std::string> warnings;
    // The launcher's own test: the path as stored, symbolic links followed. An empty path is said at start.
    struct stat info {};
    // stat follows symbolic links, so a link whose target is gone counts as missing. Any stat
    // failure gives the warning, and an empty path is skipped.
    if (with_program && !config.driver_binary.empty() && ::stat(config.driver_binary.c_str(), &info) != 0)
        warnings.push_back("Le programme du driver est introuvable (" + display_text(config.driver_binary) +
                           ") : le driver ne pourra pas démarrer.");
    if (!four_hex_digits(config.device_vid))
        warnings.push_back(usb_id_warning("VID", config.device_vid));
    if (!four_hex_digits(config.device_pid))
        warnings.push_back(usb_id_warning("PID", config.device_pid));
    // The cloud checks run only for the exact text "cloud"; any other mode value leaves out the
    // URL and key warnings.
    if (config.driver_mode == "cloud") {
        if (config.wss_url.empty())
            warnings.push_back("Mode cloud sans URL WSS : le driver ne pourra pas joindre le service cloud.");
        if (config.api_key.empty())
            warnings.push_back("Mode cloud sans clé API : le service cloud refusera le driver.");
    }
    return warnings;
}

std::optional<std::string> program_field_warning(const std::string& driver_binary) {
    struct stat info {};
    // An empty path gives nothing, and so does one that stat resolves. Any other result gives the
    // sentence.
    if (driver_binary.empty() || ::stat(driver_binary.c_str(), &info) == 0)
        return std::nullopt;
    return std::string("Ce fichier n'existe pas : le driver ne pourra pas démarrer.");
}
