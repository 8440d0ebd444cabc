#include "platform/user_paths.hpp"

#include <cerrno>
#include <cstdlib>
#include <pwd.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// The variable's value when it is an absolute path.
std::optional<std::string> absolute_variable(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || value[0] != '/')
        return std::nullopt;
    return std::string(value);
}

// The home directory the user database records for the real user, when it is an absolute path.
std::optional<std::string> user_database_home() {
    const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<size_t>(suggested) : 1024);
    passwd entry{};
    passwd* found = nullptr;
    int error;
    while ((error = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
           buffer.size() < (1u << 20))
        buffer.resize(buffer.size() * 2);
    if (error != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/')
        return std::nullopt;
    return std::string(found->pw_dir);
}

// The folder named by the XDG variable when it holds an absolute path, else `below` in the user's home (HOME, or
// the user database's entry).
std::optional<std::filesystem::path> xdg_folder(const char* variable, const std::filesystem::path& below) {
    if (auto xdg = absolute_variable(variable))
        return std::filesystem::path(*xdg);
    auto home = absolute_variable("HOME");
    if (!home)
        home = user_database_home();
    if (!home)
        return std::nullopt;
    return std::filesystem::path(*home) / below;
}

} // namespace

std::optional<std::filesystem::path> user_config_home() {
    return xdg_folder("XDG_CONFIG_HOME", ".config");
}

std::optional<std::filesystem::path> user_state_home() {
    return xdg_folder("XDG_STATE_HOME", std::filesystem::path(".local") / "state");
}

std::optional<std::filesystem::path> user_cache_home() {
    return xdg_folder("XDG_CACHE_HOME", ".cache");
}
