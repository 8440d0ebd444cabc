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

} // namespace

std::optional<std::filesystem::path> user_config_home() {
    if (auto xdg = absolute_variable("XDG_CONFIG_HOME"))
        return std::filesystem::path(*xdg);
    auto home = absolute_variable("HOME");
    if (!home)
        home = user_database_home();
    if (!home)
        return std::nullopt;
    return std::filesystem::path(*home) / ".config";
}

std::optional<std::filesystem::path> user_state_home() {
    if (auto xdg = absolute_variable("XDG_STATE_HOME"))
        return std::filesystem::path(*xdg);
    auto home = absolute_variable("HOME");
    if (!home)
        home = user_database_home();
    if (!home)
        return std::nullopt;
    return std::filesystem::path(*home) / ".local" / "state";
}
