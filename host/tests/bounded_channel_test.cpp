// The bounded channel between the capture and sound threads and a session's writer.
#include "host/src/common/bounded_channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace lumenvale::host {
namespace {

TEST(BoundedChannel, SendingFailsAtOnceWhenFullAndRecoversWhenTaken) {
    auto [sender, receiver] = make_bounded_channel<std::string>(2);
    EXPECT_EQ(sender.try_send("a"), TrySend::sent);
    EXPECT_EQ(sender.try_send("b"), TrySend::sent);
    EXPECT_EQ(sender.try_send("c"), TrySend::full);
    EXPECT_EQ(receiver.try_receive(), "a");
    EXPECT_EQ(sender.try_send("d"), TrySend::sent);
    EXPECT_EQ(receiver.try_receive(), "b");
    EXPECT_EQ(receiver.try_receive(), "d");
    EXPECT_EQ(receiver.try_receive(), std::nullopt);
}

TEST(BoundedChannel, ADroppedReceiverClosesItForEverySender) {
    auto [sender, receiver] = make_bounded_channel<int>(4);
    auto copy = sender;
    EXPECT_FALSE(copy.is_closed());
    receiver = ChannelReceiver<int>();
    EXPECT_TRUE(sender.is_closed());
    EXPECT_TRUE(copy.is_closed());
    EXPECT_EQ(copy.try_send(1), TrySend::closed);
}

TEST(BoundedChannel, TheReceiverSeesItClosedOnlyAfterTheLastSenderAndTheLastItem) {
    auto [sender, receiver] = make_bounded_channel<int>(4);
    std::atomic<int> wakes = 0;
    receiver.set_ready_callback([&] { ++wakes; });
    auto copy = sender;
    EXPECT_EQ(copy.try_send(7), TrySend::sent);
    EXPECT_EQ(wakes, 1);
    sender = ChannelSender<int>();
    EXPECT_FALSE(receiver.closed());
    copy = ChannelSender<int>();
    EXPECT_EQ(wakes, 2);
    EXPECT_FALSE(receiver.closed());
    EXPECT_EQ(receiver.receive_for(std::chrono::seconds(5)), 7);
    EXPECT_TRUE(receiver.closed());
    // A closed channel answers at once instead of waiting.
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(receiver.receive_for(std::chrono::seconds(5)), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
}

TEST(BoundedChannel, AWaitingReceiverWakesForAnItemFromAnotherThread) {
    auto [sender, receiver] = make_bounded_channel<int>(1);
    std::thread producer([s = std::move(sender)]() mutable {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        s.try_send(42);
    });
    EXPECT_EQ(receiver.receive_for(std::chrono::seconds(10)), 42);
    producer.join();
    EXPECT_EQ(receiver.receive_for(std::chrono::milliseconds(10)), std::nullopt);
}

}  // namespace
}  // namespace lumenvale::host
