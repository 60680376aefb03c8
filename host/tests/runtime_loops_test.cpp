// The helper's runtime loops: connections are spread over the loops in turn, each loop's work
// runs on one thread, and work left pending across loops is dropped safely when the runtime goes.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "host/src/connection/runtime_loops.h"

namespace lumenvale::host {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(RuntimeLoops, ConnectionsGoToEachLoopInTurnAndEachLoopRunsOnOneThread) {
    RuntimeLoops loops(3);
    loops.start();
    std::vector<asio::io_context*> order;
    for (int i = 0; i < 7; ++i) order.push_back(&loops.next());
    EXPECT_EQ(std::set<asio::io_context*>(order.begin(), order.begin() + 3).size(), 3u);
    for (std::size_t i = 3; i < order.size(); ++i) EXPECT_EQ(order[i], order[i - 3]);
    // The first loop, busy with the runtime's own services, comes last in each turn.
    EXPECT_NE(order[0], &loops.first());
    EXPECT_NE(order[1], &loops.first());
    EXPECT_EQ(order[2], &loops.first());
    // With a single loop every connection shares it.
    RuntimeLoops single(1);
    EXPECT_EQ(&single.next(), &single.first());
    EXPECT_EQ(&single.next(), &single.first());

    // Many pieces of work on each loop: every piece of one loop runs on that loop's thread, and
    // no two loops share a thread.
    std::mutex lock;
    std::map<asio::io_context*, std::set<std::thread::id>> threads;
    std::vector<std::future<void>> done;
    for (int i = 0; i < 300; ++i) {
        asio::io_context& loop = loops.next();
        auto finished = std::make_shared<std::promise<void>>();
        done.push_back(finished->get_future());
        asio::post(loop, [&, finished, at = &loop] {
            const std::lock_guard guard(lock);
            threads[at].insert(std::this_thread::get_id());
            finished->set_value();
        });
    }
    for (auto& each : done) ASSERT_EQ(each.wait_for(10s), std::future_status::ready);
    std::set<std::thread::id> all;
    for (const auto& [loop, ids] : threads) {
        EXPECT_EQ(ids.size(), 1u);
        all.insert(ids.begin(), ids.end());
    }
    EXPECT_EQ(threads.size(), 3u);
    EXPECT_EQ(all.size(), 3u);
}

TEST(RuntimeLoops, RunReturnsOnceTheFirstLoopHasNoWorkLeft) {
    RuntimeLoops loops(3);
    std::atomic<int> ran{0};
    for (int i = 0; i < 6; ++i) asio::post(loops.next(), [&] { ++ran; });
    auto finished = std::async(std::launch::async, [&] { loops.run(); });
    ASSERT_EQ(finished.wait_for(10s), std::future_status::ready);
    // The first loop's two pieces ran; the others' ran unless the stop came first.
    EXPECT_GE(ran.load(), 2);
}

// An accept waiting on the first loop holds the socket it makes for a later loop; a session's
// work on a later loop holds objects of the first loop. Either way round, the runtime going away
// with such work pending must not touch a loop that is already gone. As in the helper, the
// pending work alone owns its objects.
TEST(RuntimeLoops, WorkPendingAcrossLoopsIsDroppedSafely) {
    for (int round = 0; round < 2; ++round) {
        auto loops = std::make_unique<RuntimeLoops>(2);
        asio::io_context& first = loops->next();
        asio::io_context& second = loops->next();
        ASSERT_NE(&first, &second);
        asio::io_context& one = round == 0 ? first : second;
        asio::io_context& other = round == 0 ? second : first;

        auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(
            one, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        acceptor->async_accept(
            asio::make_strand(other),
            [acceptor](const boost::system::error_code&, asio::ip::tcp::socket) {});
        auto waiting = std::make_shared<asio::ip::tcp::socket>(other);
        waiting->open(asio::ip::tcp::v4());
        auto timer = std::make_shared<asio::steady_timer>(one, 1h);
        waiting->async_wait(asio::socket_base::wait_read,
                            [waiting, timer](const boost::system::error_code&) {});
        acceptor.reset();
        waiting.reset();
        timer.reset();
        loops->start();
        std::this_thread::sleep_for(20ms);
        loops.reset();
    }
}

}  // namespace
}  // namespace lumenvale::host
