// The console broker against an agent played by the test over a socket pair: opens and their
// failures, routing of the agent's frames, newest agent wins, pausing a shell whose session
// falls behind, input beyond what the shell has taken kept in the broker up to its bound, and
// the Close sent for an open whose wait was dropped.
#include <gtest/gtest.h>

#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <thread>

#include "host/src/console/console_broker.h"
#include "host/tests/support/console_support.h"

namespace lumenvale::host {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using testing::FrameEnd;
using testing::Runtime;

using OpenResult = std::expected<std::unique_ptr<ShellControl>, std::string>;

base::Bytes bytes(std::string_view text) {
    return base::Bytes(text.begin(), text.end());
}

class ConsoleBrokerTest : public ::testing::Test {
  protected:
    ConsoleBrokerTest()
        : broker(std::make_shared<ConsoleBroker>(runtime.executor(), nullptr,
                                                 ConsoleBrokerOptions{1500ms, {}})) {}
    ~ConsoleBrokerTest() override { runtime.stop(); }

    // Connects an agent played by the test.
    FrameEnd connect_agent() {
        auto pair = testing::make_socket_pair(runtime.io());
        broker->accept_agent(std::move(pair.code_end));
        return std::move(pair.test_end);
    }

    struct PendingOpen {
        std::future<OpenResult> result;
        AsyncReceiver<ShellEvent> events;
    };

    PendingOpen start_open(std::uint16_t columns = 80, std::uint16_t rows = 24) {
        auto [sender, receiver] =
            make_async_channel<ShellEvent>(runtime.executor(), shell_events_capacity);
        return PendingOpen{runtime.start(broker->open_shell(columns, rows, std::move(sender))),
                           std::move(receiver)};
    }

    // Opens a shell that the agent starts: its control, events and number.
    struct Started {
        std::unique_ptr<ShellControl> control;
        AsyncReceiver<ShellEvent> events;
        std::uint32_t number = 0;
    };
    Started open_started(FrameEnd& agent) {
        auto open = start_open();
        auto frame = agent.read();
        EXPECT_TRUE(frame && frame->kind == 1);
        if (!frame) return {};
        agent.send(ConsoleFrameKind::started, frame->shell);
        auto result = open.result.get();
        EXPECT_TRUE(result.has_value());
        return Started{result ? std::move(*result) : nullptr, std::move(open.events), frame->shell};
    }

    std::optional<ShellEvent> next_event(AsyncReceiver<ShellEvent>& events,
                                         std::chrono::milliseconds limit = 5s) {
        return runtime.run(
            [](AsyncReceiver<ShellEvent>& events,
               std::chrono::milliseconds limit) -> asio::awaitable<std::optional<ShellEvent>> {
                asio::steady_timer timer(co_await asio::this_coro::executor, limit);
                auto outcome =
                    co_await (events.receive() ||
                              timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
                if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
                co_return std::nullopt;
            }(events, limit),
            limit + 5s);
    }

    Runtime runtime;
    std::shared_ptr<ConsoleBroker> broker;
};

TEST_F(ConsoleBrokerTest, OpenWithoutAgentFailsAtOnce) {
    auto open = start_open();
    ASSERT_EQ(open.result.wait_for(2s), std::future_status::ready);
    auto result = open.result.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              "nobody is signed in to the PC (shells run as the person signed in, from Lumenvale "
              "Host's icon)");
}

TEST_F(ConsoleBrokerTest, OpenSendsSizeAndNumbersCountUp) {
    auto agent = connect_agent();
    auto first = start_open(132, 43);
    auto frame = agent.read();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->kind, 1);
    EXPECT_EQ(frame->shell, 1u);
    EXPECT_EQ(frame->payload, (base::Bytes{0x84, 0x00, 0x2B, 0x00}));
    auto second = start_open();
    auto next = agent.read();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->shell, 2u);
    agent.send(ConsoleFrameKind::failed, 1, base::as_bytes("too many shells are open on this PC"));
    agent.send(ConsoleFrameKind::started, 2);
    auto refused = first.result.get();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "too many shells are open on this PC");
    EXPECT_TRUE(second.result.get().has_value());
}

TEST_F(ConsoleBrokerTest, FailedTextThatIsNotUtf8GetsReplacementCharacters) {
    auto agent = connect_agent();
    auto open = start_open();
    auto frame = agent.read();
    ASSERT_TRUE(frame);
    agent.send(ConsoleFrameKind::failed, frame->shell,
               base::Bytes{'n', 'o', 0xFF, '!', 0xE2, 0x82});
    auto result = open.result.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "no\xEF\xBF\xBD!\xEF\xBF\xBD");
}

TEST_F(ConsoleBrokerTest, AgentThatNeverAnswersTimesOutAndGetsClose) {
    auto agent = connect_agent();
    auto open = start_open();
    auto frame = agent.read();
    ASSERT_TRUE(frame);
    auto result = open.result.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Lumenvale Host's window on the PC didn't start it");
    auto close = agent.read();
    ASSERT_TRUE(close);
    EXPECT_EQ(close->kind, 4);
    EXPECT_EQ(close->shell, frame->shell);
    EXPECT_TRUE(close->payload.empty());

    // Started after the time-out makes no shell: its output goes nowhere, nothing is answered.
    agent.send(ConsoleFrameKind::started, frame->shell);
    agent.send(ConsoleFrameKind::output, frame->shell, base::as_bytes("late"));
    EXPECT_TRUE(agent.silent_for(200ms));
    EXPECT_FALSE(next_event(open.events, 200ms));
}

TEST_F(ConsoleBrokerTest, EndedBeforeStartedEndsTheOpenWithClose) {
    auto agent = connect_agent();
    auto open = start_open();
    auto frame = agent.read();
    ASSERT_TRUE(frame);
    agent.send(ConsoleFrameKind::output, frame->shell, base::as_bytes("dropped while pending"));
    agent.send(ConsoleFrameKind::ended, frame->shell);
    auto result = open.result.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Lumenvale Host's window on the PC didn't start it");
    auto close = agent.read();
    ASSERT_TRUE(close);
    EXPECT_EQ(close->kind, 4);
}

TEST_F(ConsoleBrokerTest, OutputThenEndedReachTheSessionInOrder) {
    struct Case {
        base::Bytes ended_payload;
        std::optional<std::int32_t> code;
    };
    const Case cases[] = {
        {{0xFF, 0xFF, 0xFF, 0xFF}, -1},
        {{0x03, 0x00, 0x00, 0x00}, 3},
        {{}, std::nullopt},
        {{0x01, 0x00, 0x00}, std::nullopt},
        {{0x01, 0x00, 0x00, 0x00, 0x00}, std::nullopt},
    };
    auto agent = connect_agent();
    for (const auto& c : cases) {
        auto shell = open_started(agent);
        agent.send(ConsoleFrameKind::output, shell.number, base::as_bytes("one"));
        agent.send(ConsoleFrameKind::output, shell.number, base::as_bytes("two"));
        agent.send(ConsoleFrameKind::ended, shell.number, c.ended_payload);
        for (std::string_view expected : {"one", "two"}) {
            auto event = next_event(shell.events);
            ASSERT_TRUE(event && std::holds_alternative<ShellOutput>(*event));
            EXPECT_EQ(base::as_text(std::get<ShellOutput>(*event).bytes), expected);
        }
        auto end = next_event(shell.events);
        ASSERT_TRUE(end && std::holds_alternative<ShellEnded>(*end));
        EXPECT_EQ(std::get<ShellEnded>(*end).exit_code, c.code);
        // The events channel ends behind the end.
        EXPECT_FALSE(next_event(shell.events, 1s));
    }
}

TEST_F(ConsoleBrokerTest, HandleOperationsBecomeFrames) {
    auto agent = connect_agent();
    auto shell = open_started(agent);
    base::Bytes input(150000, 'x');
    shell.control->input(input);
    std::vector<std::size_t> sizes;
    for (int i = 0; i < 3; ++i) {
        auto frame = agent.read();
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->kind, 2);
        EXPECT_EQ(frame->shell, shell.number);
        sizes.push_back(frame->payload.size());
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{65536, 65536, 18928}));
    shell.control->input({});  // empty input sends nothing
    shell.control->resize(1000, 2);
    auto resize = agent.read();
    ASSERT_TRUE(resize);
    EXPECT_EQ(resize->kind, 3);
    EXPECT_EQ(resize->payload, (base::Bytes{0xE8, 0x03, 0x02, 0x00}));
    shell.control->close();
    auto close = agent.read();
    ASSERT_TRUE(close);
    EXPECT_EQ(close->kind, 4);
    // A dropped handle sends nothing, and the shell runs on.
    shell.control.reset();
    EXPECT_TRUE(agent.silent_for(200ms));
}

TEST_F(ConsoleBrokerTest, InputBeyondTheWindowWaitsInTheBrokerUpToItsBound) {
    auto agent = connect_agent();
    auto shell = open_started(agent);
    // Reads input frames until `total` bytes came; their text, joined.
    const auto read_input = [&](std::size_t total) {
        std::string text;
        while (text.size() < total) {
            auto frame = agent.read();
            if (!frame) break;
            EXPECT_EQ(frame->kind, 2);
            EXPECT_EQ(frame->shell, shell.number);
            EXPECT_LE(frame->payload.size(), console_input_piece_bytes);
            text += base::as_text(frame->payload);
        }
        return text;
    };
    const auto take = [&](std::size_t count) {
        agent.send(ConsoleFrameKind::input_taken, shell.number,
                   taken_count_payload(static_cast<std::uint32_t>(count)));
    };

    // A window's worth goes out at once; nothing more until the agent reports some taken.
    shell.control->input(base::Bytes(shell_input_window_bytes, 'a'));
    EXPECT_EQ(read_input(shell_input_window_bytes), std::string(shell_input_window_bytes, 'a'));
    // Input beyond it is kept, in order, up to the bound; an input that does not fit whole is
    // dropped whole. None of these calls waits.
    shell.control->input(bytes("more"));
    shell.control->input(base::Bytes(shell_input_queue_bytes - 5, 'b'));
    shell.control->input(bytes("xy"));  // one byte too many: dropped
    shell.control->input(bytes("c"));   // fits exactly
    EXPECT_TRUE(agent.silent_for(200ms));

    // What was kept goes out as room comes back, and only as far as the window allows.
    take(65536);
    EXPECT_EQ(read_input(65540), "more" + std::string(65536, 'b'));
    EXPECT_TRUE(agent.silent_for(100ms));
    take(shell_input_window_bytes * 8);
    const std::string rest = std::string(shell_input_queue_bytes - 5 - 65536, 'b') + "c";
    std::string got;
    while (got.size() < rest.size()) {
        const std::string more = read_input(1);
        if (more.empty()) break;
        got += more;
        take(more.size());
    }
    EXPECT_EQ(got.size(), rest.size());
    EXPECT_TRUE(got == rest) << "the kept input came out changed";
    EXPECT_TRUE(agent.silent_for(100ms));
    // With room again, input goes straight out.
    shell.control->input(bytes("after"));
    EXPECT_EQ(read_input(5), "after");

    // Input kept for a shell that ends is dropped, and later input sends nothing.
    auto other = open_started(agent);
    other.control->input(base::Bytes(shell_input_window_bytes, 'd'));
    std::size_t received = 0;
    while (received < shell_input_window_bytes) {
        auto frame = agent.read();
        ASSERT_TRUE(frame);
        received += frame->payload.size();
    }
    other.control->input(bytes("kept"));
    agent.send(ConsoleFrameKind::ended, other.number);
    auto end = next_event(other.events);
    ASSERT_TRUE(end && std::holds_alternative<ShellEnded>(*end));
    agent.send(ConsoleFrameKind::input_taken, other.number,
               taken_count_payload(static_cast<std::uint32_t>(shell_input_window_bytes)));
    other.control->input(bytes("never"));
    EXPECT_TRUE(agent.silent_for(200ms));
}

TEST_F(ConsoleBrokerTest, PausesOnceAtThirtyTwoWaitingAndResumesOnceBelowEight) {
    auto agent = connect_agent();
    auto shell = open_started(agent);
    // The session takes nothing: 16 pieces fill its events channel, the forwarding task holds
    // one more, and the rest wait; the 33rd waiting piece pauses the shell.
    constexpr int pieces = 60;
    for (int i = 0; i < pieces; ++i)
        agent.send(ConsoleFrameKind::output, shell.number, base::as_bytes("piece"));
    auto pause = agent.read();
    ASSERT_TRUE(pause);
    EXPECT_EQ(pause->kind, 5);
    EXPECT_EQ(pause->shell, shell.number);
    EXPECT_TRUE(agent.silent_for(300ms)) << "a second Pause";

    int taken = 0;
    int resumes = 0;
    int taken_at_resume = 0;
    while (taken < pieces) {
        ASSERT_TRUE(next_event(shell.events));
        ++taken;
        while (!agent.silent_for(taken < pieces ? 5ms : 300ms)) {
            auto frame = agent.read();
            ASSERT_TRUE(frame);
            EXPECT_EQ(frame->kind, 6);
            ++resumes;
            taken_at_resume = taken;
        }
    }
    EXPECT_EQ(resumes, 1);
    // Once the session has taken k pieces, at most 60 - (k + 17) wait behind the channel.
    EXPECT_GE(taken_at_resume, pieces - 17 - 7);
}

TEST(ConsoleBrokerPause, ResumeNeverOvertakesThePauseItAnswers) {
    // The reader decides to pause a shell and is held up before its Pause goes out, while the
    // session takes everything that waits. The Resume must still come after that Pause, or the
    // agent keeps the shell paused for good.
    Runtime runtime;
    std::promise<void> pausing;
    std::atomic<bool> first{true};
    ConsoleBrokerOptions options;
    options.pausing = [&] {
        if (!first.exchange(false)) return;
        pausing.set_value();
        std::this_thread::sleep_for(300ms);
    };
    auto broker = std::make_shared<ConsoleBroker>(runtime.executor(), nullptr, options);
    auto pair = testing::make_socket_pair(runtime.io());
    broker->accept_agent(std::move(pair.code_end));
    FrameEnd agent = std::move(pair.test_end);
    auto [sender, events] =
        make_async_channel<ShellEvent>(runtime.executor(), shell_events_capacity);
    auto open = runtime.start(broker->open_shell(80, 24, std::move(sender)));
    auto open_frame = agent.read();
    ASSERT_TRUE(open_frame);
    agent.send(ConsoleFrameKind::started, open_frame->shell);
    auto control = open.get();
    ASSERT_TRUE(control);

    // 16 pieces fill the session's channel, the forwarding task holds one, and the 33rd of those
    // that wait behind it pauses the shell.
    constexpr int pieces = 16 + 1 + 33;
    for (int i = 0; i < pieces; ++i)
        agent.send(ConsoleFrameKind::output, open_frame->shell, base::as_bytes("piece"));
    auto held_up = pausing.get_future();
    ASSERT_EQ(held_up.wait_for(5s), std::future_status::ready);
    // The session now takes everything, as fast as it can, while the reader is held up.
    auto taken = runtime.start([](AsyncReceiver<ShellEvent>& events) -> asio::awaitable<int> {
        int count = 0;
        for (;;) {
            auto event = co_await events.receive();
            if (!event) break;
            if (++count == pieces) break;
        }
        co_return count;
    }(events));
    ASSERT_EQ(taken.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(taken.get(), pieces);

    std::vector<std::uint8_t> kinds;
    while (auto frame = agent.read(500ms)) kinds.push_back(frame->kind);
    EXPECT_EQ(kinds, (std::vector<std::uint8_t>{5, 6}));  // Pause, then Resume
    runtime.stop();
}

TEST_F(ConsoleBrokerTest, NewestAgentWins) {
    auto first = connect_agent();
    auto running = open_started(first);
    auto waiting = start_open();
    ASSERT_TRUE(first.read());

    auto second = connect_agent();
    auto refused = waiting.result.get();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Lumenvale Host's window on the PC closed");
    auto failed = next_event(running.events);
    ASSERT_TRUE(failed && std::holds_alternative<ShellFailed>(*failed));
    EXPECT_EQ(std::get<ShellFailed>(*failed).text,
              "Its window on the PC closed: the person signed in there signed out, or Lumenvale "
              "Host started again.");
    EXPECT_TRUE(first.closed_within(2s));

    // Opens now go to the second agent.
    auto open = start_open();
    auto frame = second.read();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->kind, 1);
}

TEST_F(ConsoleBrokerTest, UnknownKindFromTheAgentEndsItsConnection) {
    auto agent = connect_agent();
    auto running = open_started(agent);
    agent.send_raw_kind(15, running.number);
    auto failed = next_event(running.events);
    ASSERT_TRUE(failed && std::holds_alternative<ShellFailed>(*failed));
    EXPECT_TRUE(agent.closed_within(2s));
    auto open = start_open();
    auto result = open.result.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              "nobody is signed in to the PC (shells run as the person signed in, from Lumenvale "
              "Host's icon)");
}

TEST_F(ConsoleBrokerTest, FrameOfTheWrongSizeEndsTheConnection) {
    auto agent = connect_agent();
    auto waiting = start_open();
    ASSERT_TRUE(agent.read());
    agent.send_bytes(base::Bytes{0x01, 0x00, 0x10, 0x00});  // 1048577
    auto result = waiting.result.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Lumenvale Host's window on the PC closed");
    EXPECT_TRUE(agent.closed_within(2s));
}

TEST_F(ConsoleBrokerTest, DroppedOpenClosesTheShellThatStartsAnyway) {
    auto agent = connect_agent();
    // The session goes away while the open waits: the wait is dropped.
    auto [sender, events] =
        make_async_channel<ShellEvent>(runtime.executor(), shell_events_capacity);
    auto dropped = runtime.start([](std::shared_ptr<ConsoleBroker> broker,
                                    AsyncSender<ShellEvent> sender) -> asio::awaitable<bool> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 200ms);
        auto outcome = co_await (broker->open_shell(80, 24, std::move(sender)) ||
                                 timer.async_wait(asio::use_awaitable));
        co_return outcome.index() == 1;
    }(broker, std::move(sender)));
    auto open = agent.read();
    ASSERT_TRUE(open);
    EXPECT_TRUE(dropped.get());
    auto close = agent.read();
    ASSERT_TRUE(close);
    EXPECT_EQ(close->kind, 4);
    EXPECT_EQ(close->shell, open->shell);
    // The agent's late Started finds no entry: nothing is made of it.
    agent.send(ConsoleFrameKind::started, open->shell);
    agent.send(ConsoleFrameKind::output, open->shell, base::as_bytes("x"));
    EXPECT_FALSE(next_event(events, 300ms));
}

}  // namespace
}  // namespace lumenvale::host
