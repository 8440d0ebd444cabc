/*
 * Finds who listens on a TCP port by joining two /proc views: listening_inodes gathers the socket
 * inodes of listening entries for the port from the IPv4 and IPv6 tables, and holds_socket scans a
 * process's descriptor links for "socket:[inode]". find_port_listener tries a likely pid first,
 * then this user's processes, and returns the first holder; port_listeners returns every holder;
 * port_has_listener only consults the tables. Exceptions thrown while parsing are caught and mean
 * nothing is known.
 */
#include "platform/port_owner.hpp"

#include "platform/process_table.hpp"

#include <dirent.h>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

constexpr const char* kListenState = "0A"; // TCP_LISTEN in /proc/net/tcp's "st" column

// The inodes of the sockets listening on the port, from one of /proc/net/tcp or tcp6.
void listening_inodes(const char* table, std::uint16_t port, std::set<unsigned long>& inodes) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line); // the header
    while (std::getline(in, line)) {
        // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
        unsigned long inode = 0;
        // Lines with fewer fields are skipped; the port is the hex text after the last colon of
        // the local address: "0100007F:1F90" gives 0x1F90, port 8080.
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
            continue;
        const auto colon = local.rfind(':');
        if (colon == std::string::npos || state != kListenState)
            continue;
        // Entries with inode 0 are ignored.
        if (std::stoul(local.substr(colon + 1), nullptr, 16) == port && inode != 0)
            inodes.insert(inode);
    }
}

bool holds_socket(pid_t pid, const std::set<unsigned long>& inodes) {
    const std::string directory = "/proc/" + std::to_string(pid) + "/fd";
    DIR* fds = ::opendir(directory.c_str());
    if (!fds)
        return false;
    bool found = false;
    char target[64];
    // Each entry is a link; a process that has ended or cannot be read yields no directory or no
    // links and counts as not holding the socket.
    while (const dirent* entry = ::readdir(fds)) {
        if (entry->d_name[0] == '.')
            continue;
        const std::string link = directory + "/" + entry->d_name;
        // readlink does not NUL-terminate, so its length n is used; a target longer than 63 bytes
        // is cut and fails the "socket:[ ]" test.
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0)
            continue;
        const std::string_view text(target, static_cast<std::size_t>(n));
        if (!text.starts_with("socket:[") || !text.ends_with(']'))
            continue;
        // The inode sits in decimal between the 8 characters of "socket:[" and the closing
        // bracket.
        if (inodes.contains(std::stoul(std::string(text.substr(8, text.size() - 9))))) {
            found = true;
            break;
        }
    }
    ::closedir(fds);
    return found;
}

} // namespace

PortListener find_port_listener(std::uint16_t port, pid_t likely) {
    std::set<unsigned long> inodes;
    try {
        listening_inodes("/proc/net/tcp", port, inodes);
        listening_inodes("/proc/net/tcp6", port, inodes);
        if (inodes.empty())
            return {};
        // The likely pid is tried first to avoid scanning every process; this process itself is
        // never reported.
        if (likely > 0 && likely != ::getpid() && holds_socket(likely, inodes))
            return {PortListener::OwnProcess, likely};
        auto processes = own_user_processes();
        if (!processes)
            return {};
        for (const pid_t pid : *processes)
            if (holds_socket(pid, inodes))
                return {PortListener::OwnProcess, pid};
    } catch (const std::exception&) { // a line /proc did not write as expected: nothing is known
    }
    return {};
}

std::vector<pid_t> port_listeners(std::uint16_t port) {
    std::vector<pid_t> holders;
    std::set<unsigned long> inodes;
    try {
        listening_inodes("/proc/net/tcp", port, inodes);
        listening_inodes("/proc/net/tcp6", port, inodes);
        if (inodes.empty())
            return holders;
        auto processes = own_user_processes();
        if (!processes)
            return holders;
        for (const pid_t pid : *processes)
            if (holds_socket(pid, inodes))
                holders.push_back(pid);
    } catch (const std::exception&) { // a line /proc did not write as expected: nothing is known
    }
    return holders;
}

bool port_has_listener(std::uint16_t port) {
    std::set<unsigned long> inodes;
    try {
        listening_inodes("/proc/net/tcp", port, inodes);
        listening_inodes("/proc/net/tcp6", port, inodes);
    } catch (const std::exception&) {
    }
    return !inodes.empty();
}
