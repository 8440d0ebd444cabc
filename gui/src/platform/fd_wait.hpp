#pragma once

#include <cerrno>
#include <chrono>
#include <poll.h>

// Waits until the descriptor is ready for `events` (or has failed); false once the deadline has passed or on an
// error of poll itself. Shared by the sockets that must not hold their caller past a deadline.
inline bool wait_for(int fd, short events, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            return false;
        pollfd entry{fd, events, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(left));
        if (ready > 0)
            return true;
        if (ready < 0 && errno != EINTR)
            return false;
    }
}
