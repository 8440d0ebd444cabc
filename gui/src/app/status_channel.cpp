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

void start_status_poller(std::string host, std::uint16_t port, StatusSender sender, std::function<void()> wake) {
    // Never joined: the thread ends with the process. A send after the window is gone fails and is ignored.
    std::thread([host = std::move(host), port, sender = std::move(sender), wake = std::move(wake)]() mutable {
        for (;;) {
            sender.send(probe_driver(host, port));
            if (wake)
                wake();
            std::this_thread::sleep_for(std::chrono::seconds(3));
        }
    }).detach();
}
