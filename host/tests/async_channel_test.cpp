// The wake signal under the helper's multi-threaded runtime: a wake kept from before the wait
// lets the waiting task go at once, maybe on another thread, and that task may drop the signal
// while the wait is still being set up.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "host/src/common/async_channel.h"
#include "host/tests/support/console_support.h"

namespace lumenvale::host {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(WakeSignal, AWaiterLetGoByAKeptWakeMayDropTheSignalAtOnce) {
    testing::Runtime runtime(4);
    constexpr int rounds = 2000;
    std::vector<std::future<void>> waits;
    for (int i = 0; i < rounds; ++i) {
        auto signal = std::make_shared<WakeSignal>(runtime.executor());
        signal->wake();
        // The task owns the only reference and lets it go as soon as its wait ends.
        waits.push_back(asio::co_spawn(
            runtime.io(),
            [](std::shared_ptr<WakeSignal> signal) -> asio::awaitable<void> {
                co_await signal->wait();
                signal.reset();
            }(std::move(signal)),
            asio::use_future));
    }
    for (auto& wait : waits) ASSERT_EQ(wait.wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace lumenvale::host
