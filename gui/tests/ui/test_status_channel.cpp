// The status channel and the poller thread, against the real stand-in driver. No window or ImGui needed: the
// channel lives with the application object, hence this file's place among the UI tests.

#include "app/status_channel.hpp"
#include "standin_process.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

TEST(StatusChannel, WaitingResultsDrainInOrder) {
    StatusChannel channel = make_status_channel();
    EXPECT_FALSE(channel.receiver.try_receive().has_value());
    for (const char* version : {"1", "2", "3"})
        EXPECT_TRUE(channel.sender.send({.status = {true, version, false, false}}));

    // What a frame does: every waiting result replaces the last, so the last one sent wins.
    std::vector<std::string> seen;
    DriverStatus status;
    while (auto next = channel.receiver.try_receive()) {
        status = next->status;
        seen.push_back(status.version);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"1", "2", "3"}));
    EXPECT_EQ(status.version, "3");
}

TEST(StatusChannel, SendFailsOnceTheReceiverIsGone) {
    StatusChannel channel = make_status_channel();
    StatusSender sender = channel.sender;
    {
        // Moving the receiver to its owner must not close the channel when the moved-from one goes.
        StatusReceiver owner = std::move(channel.receiver);
        { StatusChannel discard = std::move(channel); }
        EXPECT_TRUE(sender.send({.status = {true, "1", false, false}}));
        EXPECT_EQ(owner.try_receive(), (ProbeResult{.status = {true, "1", false, false}}));
    }
    EXPECT_FALSE(sender.send({}));
    EXPECT_FALSE(sender.send({}));
}

TEST(StatusPoller, ResultsReachTheReceiverAndItGoesOnAfterward) {
    StandinDriver driver(StandinOptions{{"STANDIN_VERSION", "3.1.0"}});
    StatusChannel channel = make_status_channel();
    auto wakes = std::make_shared<std::atomic<int>>(0); // outlives the test: the poller is never stopped
    AddressChannel addresses = make_address_channel();
    start_status_poller({"127.0.0.1", driver.port()}, channel.sender, std::move(addresses.receiver),
                        [wakes] { ++*wakes; });

    std::optional<ProbeResult> received;
    EXPECT_TRUE(wait_until([&] { return (received = channel.receiver.try_receive()).has_value(); }));
    ASSERT_TRUE(received);
    EXPECT_EQ(received->status, (DriverStatus{true, "3.1.0", false, true}));
    EXPECT_EQ(received->address, (DriverAddress{"127.0.0.1", driver.port()}));
    EXPECT_GE(wakes->load(), 1);

    // With the receiving end gone the poller ignores the failed send and keeps probing. (The stand-in logs each
    // request as it arrives, so the first cycle is in its log already.)
    const size_t probes = count_requests(driver.output(), "GET /health");
    { StatusReceiver gone = std::move(channel.receiver); }
    // Two more probes: the second shows the loop went on past a failed send.
    EXPECT_TRUE(wait_until([&] { return count_requests(driver.output(), "GET /health") >= probes + 2; }));
}

TEST(AddressChannel, TheNewestWaitingAddressIsTakenAndAWaitEndsWhenOneArrives) {
    AddressChannel channel = make_address_channel();
    EXPECT_EQ(channel.receiver.take_latest(), std::nullopt);
    channel.sender.send({"127.0.0.1", 1});
    channel.sender.send({"localhost", 2});
    EXPECT_EQ(channel.receiver.take_latest(), (DriverAddress{"localhost", 2}));
    EXPECT_EQ(channel.receiver.take_latest(), std::nullopt);

    // A wait far longer than the test ends as soon as another thread sends.
    std::thread saver([sender = channel.sender] mutable { sender.send({"127.0.0.1", 3}); });
    EXPECT_EQ(channel.receiver.wait_latest(std::chrono::hours(1)), (DriverAddress{"127.0.0.1", 3}));
    saver.join();

    // A panel without a poller drops what it sends: it reaches no channel, the connected one included.
    AddressSender unconnected;
    unconnected.send({"127.0.0.1", 4});
    EXPECT_EQ(channel.receiver.take_latest(), std::nullopt);
}

TEST(StatusPoller, ASavedAddressIsProbedAtOnceNotAfterThePause) {
    StandinDriver first(StandinOptions{{"STANDIN_VERSION", "first"}});
    StandinDriver second(StandinOptions{{"STANDIN_VERSION", "second"}});
    StatusChannel channel = make_status_channel();
    AddressChannel addresses = make_address_channel();
    // A pause longer than any test: every result after the first comes from an address that ended it.
    start_status_poller({"127.0.0.1", first.port()}, channel.sender, std::move(addresses.receiver), {},
                        std::chrono::hours(1));

    auto next_version = [&] {
        std::optional<ProbeResult> received;
        EXPECT_TRUE(wait_until([&] { return (received = channel.receiver.try_receive()).has_value(); }));
        return received ? received->status.version : std::string("(nothing received)");
    };
    EXPECT_EQ(next_version(), "first");
    addresses.sender.send({"127.0.0.1", second.port()});
    EXPECT_EQ(next_version(), "second");
    addresses.sender.send({"127.0.0.1", first.port()});
    EXPECT_EQ(next_version(), "first");
    // The same address saved again is probed again at once: a driver restarted there shows without delay.
    const size_t probes = count_requests(first.output(), "GET /health");
    addresses.sender.send({"127.0.0.1", first.port()});
    EXPECT_EQ(next_version(), "first");
    EXPECT_EQ(count_requests(first.output(), "GET /health"), probes + 1);
}
