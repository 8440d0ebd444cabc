#pragma once

#include "app/address_channel.hpp"
#include "driver/probe.hpp"
#include "platform/port_owner.hpp"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

// An unbounded first-in first-out channel from one background thread to the window. Sending fails (and the value
// is dropped) once the receiving end is gone.
namespace channel_detail {
template <typename T> struct Shared {
    std::mutex mutex;
    std::deque<T> queue;
    bool receiver_alive = true;
};
} // namespace channel_detail

template <typename T> class ChannelSender {
public:
    explicit ChannelSender(std::shared_ptr<channel_detail::Shared<T>> shared) : shared_(std::move(shared)) {}
    bool send(T value) {
        std::lock_guard lock(shared_->mutex);
        if (!shared_->receiver_alive)
            return false;
        shared_->queue.push_back(std::move(value));
        return true;
    }

private:
    std::shared_ptr<channel_detail::Shared<T>> shared_;
};

template <typename T> class ChannelReceiver {
public:
    ChannelReceiver() = default; // connected to nothing: never receives
    explicit ChannelReceiver(std::shared_ptr<channel_detail::Shared<T>> shared) : shared_(std::move(shared)) {}
    ChannelReceiver(ChannelReceiver&&) noexcept = default;
    ChannelReceiver& operator=(ChannelReceiver&& other) noexcept {
        close();
        shared_ = std::move(other.shared_);
        return *this;
    }
    ~ChannelReceiver() { close(); }
    // The oldest waiting value; nothing when none waits.
    std::optional<T> try_receive() {
        if (!shared_)
            return std::nullopt;
        std::lock_guard lock(shared_->mutex);
        if (shared_->queue.empty())
            return std::nullopt;
        T value = std::move(shared_->queue.front());
        shared_->queue.pop_front();
        return value;
    }

private:
    void close() {
        if (!shared_) // moved from
            return;
        std::lock_guard lock(shared_->mutex);
        shared_->receiver_alive = false;
        shared_->queue.clear();
    }
    std::shared_ptr<channel_detail::Shared<T>> shared_;
};

template <typename T> struct Channel {
    ChannelSender<T> sender;
    ChannelReceiver<T> receiver;
};
template <typename T> Channel<T> make_channel() {
    auto shared = std::make_shared<channel_detail::Shared<T>>();
    return Channel<T>{ChannelSender<T>(shared), ChannelReceiver<T>(shared)};
}

// One probe of the poller (or of a refresh): what it found, when it was started and where it asked. When the driver
// answered on a port of this machine, who listens there, and whether that process is the configured driver.
struct ProbeResult {
    DriverStatus status;
    std::chrono::steady_clock::time_point started_at{};
    DriverAddress address;
    PortListener listener;
    bool listener_is_driver = false;
    bool operator==(const ProbeResult&) const = default;
};

using StatusSender = ChannelSender<ProbeResult>;
using StatusReceiver = ChannelReceiver<ProbeResult>;
using StatusChannel = Channel<ProbeResult>;
inline StatusChannel make_status_channel() {
    return make_channel<ProbeResult>();
}

// Probes the address now, stamped with the moment the probe started, and looks at who listens on a local port
// (`likely`, the listener found last time, first).
ProbeResult probe_address(const DriverAddress& address, pid_t likely = -1);

// Starts the detached poller thread: probe the address, send, pause, forever. It starts on `address` and moves to
// each address that arrives on `addresses`, probing the new one at once: an address that arrives during the pause
// ends it, and a probe of the old address still under way when it arrives is not sent. `wake` (may be empty) is
// called after each send so the window can draw the result at once; it must be safe from any thread.
void start_status_poller(DriverAddress address, StatusSender sender, AddressReceiver addresses,
                         std::function<void()> wake, std::chrono::milliseconds pause = std::chrono::seconds(3));
