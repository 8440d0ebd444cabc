#pragma once

#include <cstdint>
#include <sys/types.h>
#include <vector>

// Who listens on a local TCP port, as far as this user can see: the listening sockets come from /proc/net/tcp and
// tcp6, their owners from the user's own processes' descriptors.
struct PortListener {
    enum Kind {
        Unknown,    // nobody listens, or the owner cannot be seen (another account, or the panel itself)
        OwnProcess, // one of the user's own processes: `pid`
    } kind = Unknown;
    pid_t pid = -1;
    bool operator==(const PortListener&) const = default;
};

// `likely` (the owner found last time, say) is looked at first: while it still holds the socket, no other process's
// descriptors are read.
PortListener find_port_listener(std::uint16_t port, pid_t likely = -1);

// Every process of the user's that holds a socket listening on the port (a forked child shares its parent's).
std::vector<pid_t> port_listeners(std::uint16_t port);

// Whether anything listens on the port, whoever owns it.
bool port_has_listener(std::uint16_t port);
