#include "platform/session_bus.hpp"

#include <cstdlib>
#include <string_view>
#include <sys/stat.h>

namespace {

constexpr std::string_view kNoBus = "disabled:";

// D-Bus address values keep [-0-9A-Za-z_/.\*] as they are and write every other byte as %XX.
std::string escape_address_value(std::string_view value) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string escaped;
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        const bool plain = (byte >= '0' && byte <= '9') || (byte >= 'A' && byte <= 'Z') ||
                           (byte >= 'a' && byte <= 'z') ||
                           std::string_view("-_/.\\*").find(c) != std::string_view::npos;
        if (plain) {
            escaped += c;
        } else {
            escaped += '%';
            escaped += hex[byte >> 4];
            escaped += hex[byte & 15];
        }
    }
    return escaped;
}

std::optional<std::string> user_bus_socket_address() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || *runtime != '/')
        return std::nullopt;
    const std::string socket = std::string(runtime) + "/bus";
    struct stat info {};
    if (::stat(socket.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode))
        return std::nullopt;
    return "unix:path=" + escape_address_value(socket);
}

} // namespace

std::optional<std::string> session_bus_address() {
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) {
        if (address == kNoBus)
            return std::nullopt;
        return std::string(address);
    }
    return user_bus_socket_address();
}

void pin_session_bus_address() {
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address)
        return;
    const std::optional<std::string> socket = user_bus_socket_address();
    ::setenv("DBUS_SESSION_BUS_ADDRESS", socket ? socket->c_str() : std::string(kNoBus).c_str(), 1);
}
