// The queue between plain threads: a producer that queues quietly still gets its items to a
// consumer that waits.
#include "host/src/common/blocking_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace lumenvale::host {
namespace {

using namespace std::chrono_literals;

TEST(BlockingQueue, QuietItemsReachAWaitingConsumerWhenWokenOrWhenTheQueueFills) {
    BlockingQueue<int> queue(2);
    std::atomic<bool> first_taken{false};
    std::promise<std::vector<int>> taken;
    std::shared_future<std::vector<int>> result = taken.get_future().share();
    std::thread consumer([&] {
        std::vector<int> items;
        while (items.size() < 4) {
            auto item = queue.pop();
            if (!item) break;
            items.push_back(*item);
            first_taken = true;
        }
        taken.set_value(items);
    });

    // A failure is a hang: after a minute the queue is closed, which ends both sides.
    std::thread rescue([&] {
        if (result.wait_for(60s) != std::future_status::ready) queue.close();
    });

    // One quiet item, then the wake.
    EXPECT_TRUE(queue.push_quietly(1));
    queue.wake_consumer();
    while (!first_taken.load() && result.wait_for(0s) != std::future_status::ready)
        std::this_thread::yield();
    // Give the consumer time to wait again (without it the check below is merely weaker).
    std::this_thread::sleep_for(20ms);
    // Two quiet items fill the queue; the third has to wait for room and wakes the consumer
    // first, or neither side would ever go on. The consumer may empty the queue before the third
    // is in: the producer wakes it once more when it stops, as a producer that queues quietly
    // does.
    EXPECT_TRUE(queue.push_quietly(2));
    EXPECT_TRUE(queue.push_quietly(3));
    EXPECT_TRUE(queue.push_quietly(4));
    queue.wake_consumer();
    consumer.join();
    rescue.join();
    EXPECT_EQ(result.get(), (std::vector<int>{1, 2, 3, 4}));

    queue.close();
    EXPECT_FALSE(queue.push_quietly(5));
}

}  // namespace
}  // namespace lumenvale::host
