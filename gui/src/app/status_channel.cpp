#include "app/status_channel.hpp"

#include <chrono>
#include <thread>

bool StatusSender::send(DriverStatus status) {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->receiver_alive)
        return false;
    shared_->queue.push_back(std::move(status));
    return true;
}

StatusReceiver::~StatusReceiver() {
    if (!shared_) // moved from
        return;
    std::lock_guard lock(shared_->mutex);
    shared_->receiver_alive = false;
    shared_->queue.clear();
}

std::optional<DriverStatus> StatusReceiver::try_receive() {
    if (!shared_)
        return std::nullopt;
    std::lock_guard lock(shared_->mutex);
    if (shared_->queue.empty())
        return std::nullopt;
    DriverStatus status = std::move(shared_->queue.front());
    shared_->queue.pop_front();
    return status;
}

StatusChannel make_status_channel() {
    auto shared = std::make_shared<status_channel_detail::Shared>();
    return StatusChannel{StatusSender(shared), StatusReceiver(shared)};
}

void start_status_poller(std::string host, std::uint16_t port, StatusSender sender, AddressReceiver addresses,
                         std::function<void()> wake, std::chrono::milliseconds pause) {
    // Never joined: the thread ends with the process. A send after the window is gone fails and is ignored.
    std::thread([address = DriverAddress{std::move(host), port}, sender = std::move(sender),
                 addresses = std::move(addresses), wake = std::move(wake), pause]() mutable {
        for (;;) {
            DriverStatus status = probe_driver(address.host, address.port);
            if (auto saved = addresses.take_latest()) {
                address = std::move(*saved); // this result is the old address's: probe the new one instead
                continue;
            }
            sender.send(std::move(status));
            if (wake)
                wake();
            if (auto saved = addresses.wait_latest(pause))
                address = std::move(*saved);
        }
    }).detach();
}
