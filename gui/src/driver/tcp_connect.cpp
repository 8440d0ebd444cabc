/*
 * Turns a host and port into addresses and then into a connected socket, with each step bounded by
 * the one steady-clock deadline the caller passes to both. resolve_host first tries the host as a
 * numeric address, which needs no lookup. Only a name goes to a detached thread, whose result is
 * shared through a reference-counted Lookup so that either side may finish last. connect_first
 * then walks the address list, giving each address a non-blocking connect that waits for
 * writability until the same deadline.
 */
#include "driver/tcp_connect.hpp"
#include "platform/fd_wait.hpp"

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <utility>

namespace {

using Clock = std::chrono::steady_clock;

std::expected<UniqueFd, Failure> connect_to(const addrinfo& address, const std::string& host,
                                            Clock::time_point deadline) {
    // Non-blocking so that connect returns at once and the wait below can give up at the deadline.
    // Close-on-exec keeps the socket out of any program exec'd later.
    UniqueFd socket(::socket(address.ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, address.ai_protocol));
    if (socket.get() < 0)
        return std::unexpected(Failure{"socket", errno, host});
    if (::connect(socket.get(), address.ai_addr, address.ai_addrlen) == 0)
        return socket;
    // Interrupted, the connection goes on being made, as when it is in progress.
    if (errno != EINPROGRESS && errno != EINTR)
        return std::unexpected(Failure{"connect", errno, host});
    // Writability means the attempt has ended, in success or failure, and SO_ERROR below tells
    // which. A false from wait_for is reported as ETIMEDOUT.
    if (!wait_for(socket.get(), POLLOUT, deadline))
        return std::unexpected(Failure{"connect", ETIMEDOUT, host});
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        return std::unexpected(Failure{"getsockopt", errno, host});
    if (error != 0)
        return std::unexpected(Failure{"connect", error, host});
    return socket;
}

} // namespace

std::expected<AddressList, Failure> resolve_host(const std::string& host, std::uint16_t port,
                                                 Clock::time_point deadline) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | AI_NUMERICHOST;
    const std::string service = std::to_string(port);
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) == 0)
        return AddressList(found, ::freeaddrinfo);

    struct Lookup {
        std::mutex mutex;
        std::condition_variable done_signal;
        bool done = false;
        int error = 0;
        int system_error = 0; // errno after EAI_SYSTEM
        addrinfo* found = nullptr;
        ~Lookup() {
            if (found)
                ::freeaddrinfo(found);
        }
    };
    // Shared with the thread: when the wait times out and this function returns, the thread still
    // holds the Lookup, and its destructor frees the result once the last owner lets go.
    auto lookup = std::make_shared<Lookup>();
    try {
        // host and service are captured by value, so the thread does not depend on the caller's
        // strings. These hints drop AI_NUMERICHOST, so here the name really is resolved.
        std::thread([lookup, host, service] {
            addrinfo hints{};
            hints.ai_family = AF_UNSPEC;
            hints.ai_socktype = SOCK_STREAM;
            hints.ai_flags = AI_NUMERICSERV;
            addrinfo* result = nullptr;
            const int error = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &result);
            // errno is read straight after the call, before locking can change it. It is used only
            // when the error is EAI_SYSTEM.
            const int system_error = errno;
            std::lock_guard lock(lookup->mutex);
            lookup->found = error == 0 ? result : nullptr;
            lookup->error = error;
            lookup->system_error = system_error;
            lookup->done = true;
            lookup->done_signal.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        // A thread that cannot be created throws std::system_error. This becomes a NoThread
        // failure, with no errno.
        return std::unexpected(Failure{.call = "getaddrinfo", .object = host, .kind = Failure::Kind::NoThread});
    }
    std::unique_lock lock(lookup->mutex);
    // The predicate covers spurious wakeups and a thread that finished before this wait began.
    if (!lookup->done_signal.wait_until(lock, deadline, [&] { return lookup->done; }))
        return std::unexpected(Failure{"getaddrinfo", ETIMEDOUT, host}); // too late: the thread frees what it finds
    if (lookup->error == EAI_SYSTEM)
        return std::unexpected(Failure{"getaddrinfo", lookup->system_error, host});
    if (lookup->error != 0)
        return std::unexpected(
            Failure{.call = "getaddrinfo", .error = lookup->error, .object = host, .kind = Failure::Kind::Lookup});
    // The pointer is taken out of the Lookup so that its destructor does not free what the
    // AddressList now owns.
    return AddressList(std::exchange(lookup->found, nullptr), ::freeaddrinfo);
}

std::expected<UniqueFd, Failure> connect_first(const addrinfo* addresses, const std::string& host,
                                               Clock::time_point deadline) {
    // Starts as a timeout, so an empty list or a deadline already past returns "connect" with
    // ETIMEDOUT.
    std::expected<UniqueFd, Failure> socket = std::unexpected(Failure{"connect", ETIMEDOUT, host});
    // Stops at the first success. A failure moves on to the next address, and only the last
    // failure is returned.
    for (const addrinfo* address = addresses; address && !socket && Clock::now() < deadline; address = address->ai_next)
        socket = connect_to(*address, host, deadline);
    return socket;
}
