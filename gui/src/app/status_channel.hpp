#pragma once

#include "app/address_channel.hpp"
#include "driver/driver_status.hpp"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

// An unbounded first-in first-out channel of probe results between the poller and the window.
// Sending fails (and the value is dropped) once the receiving end is gone.
namespace status_channel_detail {
struct Shared {
    std::mutex mutex;
    std::deque<DriverStatus> queue;
    bool receiver_alive = true;
};
} // namespace status_channel_detail

class StatusSender {
public:
    explicit StatusSender(std::shared_ptr<status_channel_detail::Shared> shared) : shared_(std::move(shared)) {}
    bool send(DriverStatus status);

private:
    std::shared_ptr<status_channel_detail::Shared> shared_;
};

class StatusReceiver {
public:
    explicit StatusReceiver(std::shared_ptr<status_channel_detail::Shared> shared) : shared_(std::move(shared)) {}
    StatusReceiver(StatusReceiver&&) noexcept = default;
    StatusReceiver& operator=(StatusReceiver&&) noexcept = default;
    ~StatusReceiver();
    // Every waiting result in order, the oldest first; nothing when none waits.
    std::optional<DriverStatus> try_receive();

private:
    std::shared_ptr<status_channel_detail::Shared> shared_;
};

struct StatusChannel {
    StatusSender sender;
    StatusReceiver receiver;
};
StatusChannel make_status_channel();

// Starts the detached poller thread: probe the address, send, pause, forever. It starts on host:port and moves to
// each address that arrives on `addresses`, probing the new one at once: an address that arrives during the pause
// ends it, and a probe of the old address still under way when it arrives is not sent. `wake` (may be empty) is
// called after each send so the window can draw the result at once; it must be safe from any thread.
void start_status_poller(std::string host, std::uint16_t port, StatusSender sender, AddressReceiver addresses,
                         std::function<void()> wake, std::chrono::milliseconds pause = std::chrono::seconds(3));
