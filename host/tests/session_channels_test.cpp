// Signals between the tasks of one session, on a runtime with several threads: a wake given on
// the waiting task's own strand, like one given from any other thread, resumes the task on its
// strand, never beside another task of that strand, and is never lost.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <thread>
#include <vector>

#include "host/src/connection/session_channels.h"

namespace lumenvale::host {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Two tasks on one strand take turns, each waking the other from the strand; a thread outside
// the runtime wakes both now and then for nothing.
struct TurnTaking {
    static constexpr int rounds = 20000;

    explicit TurnTaking(asio::io_context& runtime)
        : strand(asio::make_strand(runtime)),
          wakes{std::make_shared<Signal>(runtime.get_executor()),
                std::make_shared<Signal>(runtime.get_executor())} {}

    asio::awaitable<void> player(int me) {
        const int other = 1 - me;
        for (int round = 0; round < rounds; ++round) {
            while (turn != me) co_await wakes[me]->wait();
            if (running.fetch_add(1) != 0) overlapped = true;
            if (!strand.running_in_this_thread()) off_strand = true;
            ++moves;  // plain: only ever touched on the strand
            turn = other;
            running.fetch_sub(1);
            wakes[other]->notify();
        }
        finished.fetch_add(1);
    }

    asio::strand<asio::io_context::executor_type> strand;
    std::shared_ptr<Signal> wakes[2];
    int turn = 0;
    int moves = 0;
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    std::atomic<bool> off_strand{false};
    std::atomic<int> finished{0};
};

TEST(SessionSignal, WakesOnTheWaitersOwnStrandKeepToTheStrand) {
    asio::io_context runtime;
    auto work = asio::make_work_guard(runtime);
    TurnTaking game(runtime);
    asio::co_spawn(game.strand, game.player(0), asio::detached);
    asio::co_spawn(game.strand, game.player(1), asio::detached);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { runtime.run(); });
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (game.finished.load() < 2 && std::chrono::steady_clock::now() < deadline) {
        game.wakes[0]->notify();
        game.wakes[1]->notify();
        std::this_thread::sleep_for(100us);
    }
    const bool both_finished = game.finished.load() == 2;
    work.reset();
    runtime.stop();
    for (auto& thread : threads) thread.join();
    ASSERT_TRUE(both_finished);
    EXPECT_FALSE(game.overlapped.load());
    EXPECT_FALSE(game.off_strand.load());
    EXPECT_EQ(game.moves, 2 * TurnTaking::rounds);
}

// A producer that found the channel full is told once, when the receiver has taken it down to
// half its capacity (not for every place that frees), or when the receiver goes.
TEST(SessionChannelRoom, AFullChannelTellsItsProducerAtHalfOrWhenItsReceiverGoes) {
    struct Case {
        std::size_t capacity;
        std::size_t takes_before_word;  // items taken before the producer hears of room
    };
    for (const Case& c : {Case{1, 1}, Case{2, 1}, Case{4, 2}, Case{32, 16}}) {
        SCOPED_TRACE(c.capacity);
        auto [sender, receiver] = make_channel<int>(c.capacity);
        for (std::size_t i = 0; i < c.capacity; ++i) ASSERT_EQ(sender.try_send(1), QueueSend::sent);
        int told = 0;
        int item = 2;
        ASSERT_EQ(sender.try_send_or_notice(item, [&] { ++told; }), QueueSend::full);
        for (std::size_t taken = 1; taken <= c.takes_before_word; ++taken) {
            ASSERT_TRUE(receiver.try_receive().item);
            EXPECT_EQ(told, taken == c.takes_before_word ? 1 : 0) << taken;
        }
        // Told once only, and the item is still the producer's to send.
        while (receiver.try_receive().item) {
        }
        EXPECT_EQ(told, 1);
        ASSERT_EQ(sender.try_send_or_notice(item, [&] { ++told; }), QueueSend::sent);
        EXPECT_EQ(*receiver.try_receive().item, 2);

        // Full again, and then the receiver goes: the waiting producer learns it, and the
        // channel is closed to it.
        for (std::size_t i = 0; i < c.capacity; ++i) ASSERT_EQ(sender.try_send(1), QueueSend::sent);
        item = 3;
        ASSERT_EQ(sender.try_send_or_notice(item, [&] { ++told; }), QueueSend::full);
        { auto gone = std::move(receiver); }
        EXPECT_EQ(told, 2);
        EXPECT_EQ(sender.try_send_or_notice(item, [&] { ++told; }), QueueSend::closed);
        EXPECT_EQ(told, 2);
    }
}

}  // namespace
}  // namespace lumenvale::host
