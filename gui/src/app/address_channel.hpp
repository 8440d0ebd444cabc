#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

// Where the driver answers: what the poller probes; and the driver program, to tell it from another program
// listening there.
struct DriverAddress {
    std::string host;
    std::uint16_t port = 0;
    std::string driver_binary;
    bool operator==(const DriverAddress&) const = default;
};

// The channel the other way, from the window to the poller: each saved address, in order. The poller waits on it
// between probes, so a new address ends its pause at once.
namespace address_channel_detail {
struct Shared {
    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<DriverAddress> queue;
};
} // namespace address_channel_detail

class AddressSender {
public:
    // Not connected: what is sent is dropped (a panel without a poller).
    AddressSender() = default;
    explicit AddressSender(std::shared_ptr<address_channel_detail::Shared> shared) : shared_(std::move(shared)) {}
    void send(DriverAddress address);

private:
    std::shared_ptr<address_channel_detail::Shared> shared_;
};

class AddressReceiver {
public:
    explicit AddressReceiver(std::shared_ptr<address_channel_detail::Shared> shared) : shared_(std::move(shared)) {}
    // The newest of the waiting addresses (the older ones are dropped); nothing when none waits.
    std::optional<DriverAddress> take_latest();
    // As take_latest, but waits up to `limit` for one to arrive.
    std::optional<DriverAddress> wait_latest(std::chrono::milliseconds limit);

private:
    std::shared_ptr<address_channel_detail::Shared> shared_;
};

struct AddressChannel {
    AddressSender sender;
    AddressReceiver receiver;
};
AddressChannel make_address_channel();
