/*
 * Chooses a Compose cache folder and names it in XCOMPOSECACHE. The folder is given only to a
 * non-root user whose XCOMPOSECACHE is not yet set.
 */
#include "platform/compose_cache.hpp"

#include "platform/files.hpp"
#include "platform/user_paths.hpp"

#include <cstdlib>
#include <unistd.h>

std::optional<std::filesystem::path> compose_cache_folder(uid_t euid) {
    if (euid == 0 || std::getenv("XCOMPOSECACHE") != nullptr)
        return std::nullopt;
    const auto home = user_cache_home();
    if (!home)
        return std::nullopt;
    const std::filesystem::path folder = *home / "vexora-panel" / "compose";
    if (!make_directories(folder, 0700))
        return std::nullopt;
    return folder;
}

void use_compose_cache() {
    // The overwrite flag 0 leaves alone any XCOMPOSECACHE set after the check.
    if (const auto folder = compose_cache_folder(::geteuid()))
        ::setenv("XCOMPOSECACHE", folder->c_str(), 0);
}
