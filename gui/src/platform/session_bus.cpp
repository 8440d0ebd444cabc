/*
 * Finds the session bus address, from DBUS_SESSION_BUS_ADDRESS or else a socket at
 * $XDG_RUNTIME_DIR/bus, probes it through sd-bus, and writes the variable back as that address or
 * as "disabled:". session_bus_address only reads, while pin_session_bus_address writes, so calls
 * made after the pin see the pinned address or nothing. In both, an empty variable counts as
 * unset, and a variable already set to "disabled:" is left alone without probing.
 */
#include "platform/session_bus.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <sys/stat.h>
#include <systemd/sd-bus.h>

namespace {

// Both readers compare the variable's whole text with this value.
constexpr std::string_view kNoBus = "disabled:";
// How long the bus may take to answer a client's hello before the panel does without it.
constexpr std::chrono::milliseconds kHelloLimit{1000};

// D-Bus address values keep [-0-9A-Za-z_/.\*] as they are and write every other byte as %XX.
std::string escape_address_value(std::string_view value) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string escaped;
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        // Example: "/tmp/a b" becomes "/tmp/a%20b": the space is byte 0x20, and its nibbles 2 and
        // 0 each index hex.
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
    // A missing path, or one that is not a socket, gives no address.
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

bool bus_answers(const std::string& address, std::chrono::milliseconds limit) {
    // One deadline covers the whole exchange, so the waits below share `limit` instead of each
    // getting all of it.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    sd_bus* bus = nullptr;
    if (sd_bus_new(&bus) < 0)
        return false;
    bool ready = false;
    // sd_bus_start only begins connecting: the authentication and the hello are driven below, each wait bounded.
    if (sd_bus_set_address(bus, address.c_str()) >= 0 && sd_bus_set_bus_client(bus, 1) >= 0 && sd_bus_start(bus) >= 0) {
        for (;;) {
            // Positive means the hello was answered, negative means the connection failed, and
            // zero means not yet.
            const int state = sd_bus_is_ready(bus);
            if (state != 0) {
                ready = state > 0;
                break;
            }
            const int processed = sd_bus_process(bus, nullptr);
            if (processed < 0)
                break;
            // Something was processed, so readiness is checked again before any wait.
            if (processed > 0)
                continue;
            const auto left =
                std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
            // sd_bus_wait takes microseconds; once the deadline has passed, the loop gives up
            // without waiting.
            if (left.count() <= 0 || sd_bus_wait(bus, static_cast<std::uint64_t>(left.count())) < 0)
                break;
        }
    }
    // Reached whenever sd_bus_new succeeded, including when the setup above failed.
    sd_bus_close_unref(bus);
    return ready;
}

void pin_session_bus_address() {
    std::optional<std::string> address;
    if (const char* named = std::getenv("DBUS_SESSION_BUS_ADDRESS"); named && *named) {
        if (named == kNoBus)
            return;
        address = named;
    } else {
        address = user_bus_socket_address();
    }
    if (address && bus_answers(*address, kHelloLimit)) {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address->c_str(), 1);
        return;
    }
    if (address)
        std::fprintf(stderr, "Warning: the session bus (%s) does not answer within 1 s: the panel runs without it\n",
                     address->c_str());
    ::setenv("DBUS_SESSION_BUS_ADDRESS", std::string(kNoBus).c_str(), 1);
}
