// The status channel and the poller thread, against the real stand-in driver. No window or ImGui needed: the
// channel lives with the application object, hence this file's place among the UI tests.

#include "app/status_channel.hpp"
#include "standin_process.hpp"

#include <gtest/gtest.h>

#include <atomic>

TEST(StatusChannel, WaitingResultsDrainInOrder) {
    StatusChannel channel = make_status_channel();
    EXPECT_FALSE(channel.receiver.try_receive().has_value());
    for (const char* version : {"1", "2", "3"})
        EXPECT_TRUE(channel.sender.send(DriverStatus{true, version, false, false}));

    // What a frame does: every waiting result replaces the last, so the last one sent wins.
    std::vector<std::string> seen;
    DriverStatus status;
    while (auto next = channel.receiver.try_receive()) {
        status = *next;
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
        EXPECT_TRUE(sender.send(DriverStatus{true, "1", false, false}));
        EXPECT_EQ(owner.try_receive(), (DriverStatus{true, "1", false, false}));
    }
    EXPECT_FALSE(sender.send(DriverStatus{}));
    EXPECT_FALSE(sender.send(DriverStatus{}));
}

TEST(StatusPoller, ResultsReachTheReceiverAndItGoesOnAfterward) {
    StandinDriver driver(StandinOptions{{"STANDIN_VERSION", "3.1.0"}});
    StatusChannel channel = make_status_channel();
    auto wakes = std::make_shared<std::atomic<int>>(0); // outlives the test: the poller is never stopped
    start_status_poller("127.0.0.1", driver.port(), channel.sender, [wakes] { ++*wakes; });

    std::optional<DriverStatus> received;
    EXPECT_TRUE(wait_until([&] { return (received = channel.receiver.try_receive()).has_value(); }));
    EXPECT_EQ(received, (DriverStatus{true, "3.1.0", false, true}));
    EXPECT_GE(wakes->load(), 1);

    // With the receiving end gone the poller ignores the failed send and keeps probing. (The stand-in logs each
    // request as it arrives, so the first cycle is in its log already.)
    const size_t probes = count_requests(driver.output(), "GET /health");
    { StatusReceiver gone = std::move(channel.receiver); }
    // Two more probes: the second shows the loop went on past a failed send.
    EXPECT_TRUE(wait_until([&] { return count_requests(driver.output(), "GET /health") >= probes + 2; }));
}
