/*
 * Passes saved driver addresses from the window to the poller through a queue shared by sender and
 * receiver under one mutex; a sender with no shared state drops each address, and the receiver
 * takes the newest address and discards the older ones.
 */
#include "app/address_channel.hpp"

void AddressSender::send(DriverAddress address) {
    if (!shared_)
        return;
    {
        std::lock_guard lock(shared_->mutex);
        shared_->queue.push_back(std::move(address));
    }
    shared_->arrived.notify_all();
}

std::optional<DriverAddress> AddressReceiver::take_latest() {
    return wait_latest(std::chrono::milliseconds(0));
}

std::optional<DriverAddress> AddressReceiver::wait_latest(std::chrono::milliseconds limit) {
    std::unique_lock lock(shared_->mutex);
    // With a zero limit this only checks the queue; the predicate also guards against spurious
    // wakeups.
    if (!shared_->arrived.wait_for(lock, limit, [&] { return !shared_->queue.empty(); }))
        return std::nullopt;
    DriverAddress latest = std::move(shared_->queue.back());
    shared_->queue.clear();
    return latest;
}

AddressChannel make_address_channel() {
    auto shared = std::make_shared<address_channel_detail::Shared>();
    return AddressChannel{AddressSender(shared), AddressReceiver(shared)};
}
