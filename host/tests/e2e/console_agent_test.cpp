// The console agent against a helper played by the test: its connection attempts and back-off
// on a manual clock, the pipe-owner check, and its answers to the broker's frames with real
// shells in real pseudo-terminals (the shell limit, pausing, ending shells when the pipe goes).
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <fstream>
#include <thread>

#include "host/src/console/console_agent.h"
#include "host/src/console/console_shell.h"
#include "host/tests/support/console_support.h"
#include "lumenvale-base/src/clock.h"
#include "platform/src/pseudo_console.h"

namespace lumenvale::host {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using testing::FrameEnd;

// The helper's side as the test scripts it: each attempt takes the next scripted connection.
class ScriptedHelper {
  public:
    ScriptedHelper() {
        environment.open_pipe = [this]() -> std::optional<platform::UniqueFd> {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return stop_ || !script_.empty(); });
            if (stop_) return std::nullopt;
            auto next = std::move(script_.front());
            script_.pop_front();
            ++attempts_;
            changed_.notify_all();
            return next;
        };
        environment.owner_check = [this](int) { return owner_ok.load(); };
        environment.clock = &clock;
        environment.pause = [this](milliseconds delay) {
            std::lock_guard lock(mutex_);
            delays_.push_back(delay);
            changed_.notify_all();
            return !stop_;
        };
    }

    ~ScriptedHelper() {
        stop();
        if (agent_.joinable()) agent_.join();
    }

    void start() {
        agent_ = std::thread([this] { run_console_agent(environment); });
    }
    void stop() {
        std::lock_guard lock(mutex_);
        stop_ = true;
        changed_.notify_all();
    }

    // The next attempt finds no pipe.
    void no_pipe() { push(std::nullopt); }
    // The next attempt connects; the test's end is returned.
    FrameEnd connection() {
        auto [agent_end, test_end] = testing::make_fd_pair();
        push(std::move(agent_end));
        return FrameEnd(std::move(test_end));
    }

    // Waits until `count` pauses were asked for; their delays.
    std::vector<milliseconds> delays(std::size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, 20s, [&] { return delays_.size() >= count; });
        return delays_;
    }
    // Waits until the agent has taken `count` scripted attempts.
    bool attempted(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 20s, [&] { return attempts_ >= count; });
    }

    base::ManualClock clock;
    std::atomic<bool> owner_ok{true};
    ConsoleAgentEnvironment environment;

  private:
    void push(std::optional<platform::UniqueFd> next) {
        std::lock_guard lock(mutex_);
        script_.push_back(std::move(next));
        changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::optional<platform::UniqueFd>> script_;
    std::vector<milliseconds> delays_;
    std::size_t attempts_ = 0;
    bool stop_ = false;
    std::thread agent_;
};

std::vector<milliseconds> seconds(std::initializer_list<int> values) {
    std::vector<milliseconds> all;
    for (int value : values) all.push_back(std::chrono::seconds(value));
    return all;
}

TEST(ConsoleAgentBackOff, DelaysGrowWhileConnectionsDropAtOnce) {
    ScriptedHelper helper;
    for (int i = 0; i < 5; ++i) helper.connection().close();  // dropped before the agent reads
    helper.no_pipe();
    helper.start();
    EXPECT_EQ(helper.delays(6), seconds({2, 4, 8, 10, 10, 10}));
}

TEST(ConsoleAgentBackOff, ALongerConnectionPutsTheDelayBack) {
    ScriptedHelper helper;
    helper.connection().close();
    helper.connection().close();
    auto steady = helper.connection();
    helper.connection().close();
    helper.no_pipe();
    helper.no_pipe();
    helper.start();
    ASSERT_TRUE(helper.attempted(3));
    // Once the agent answers on the third connection, it lasts 3 seconds.
    steady.send(ConsoleFrameKind::open, 1, base::Bytes{1});
    auto answer = steady.read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->kind, 12);
    helper.clock.advance(3s);
    steady.close();
    EXPECT_EQ(helper.delays(6), seconds({2, 4, 1, 2, 2, 2}));
}

TEST(ConsoleAgentBackOff, NoPipeMeansATryEverySecond) {
    ScriptedHelper helper;
    for (int i = 0; i < 4; ++i) helper.no_pipe();
    helper.start();
    EXPECT_EQ(helper.delays(4), seconds({1, 1, 1, 1}));
}

TEST(ConsoleAgentOwner, PipeOfAnotherOwnerIsClosedUnread) {
    ScriptedHelper helper;
    helper.owner_ok = false;
    auto refused = helper.connection();
    refused.send(ConsoleFrameKind::open, 1, console_size_payload(80, 24));
    helper.no_pipe();
    helper.start();
    EXPECT_TRUE(refused.closed_within(5s));
    EXPECT_EQ(helper.delays(2), seconds({1, 1}));
}

// Shells started by the agent in this process: the command comes from LV_CONSOLE_SHELL.
class ConsoleAgentShells : public ::testing::Test {
  protected:
    void SetUp() override {
        folder_ = std::filesystem::temp_directory_path() /
                  ("lv-agent-" + std::to_string(::getpid()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(folder_);
        use_shell("/bin/cat");
    }
    void TearDown() override {
        helper.reset();
        ::unsetenv("LV_CONSOLE_SHELL");
        std::filesystem::remove_all(folder_);
    }

    void use_shell(const std::string& command) { ::setenv("LV_CONSOLE_SHELL", command.c_str(), 1); }
    // A script run by /bin/sh as the shell.
    void use_script(const std::string& text) {
        const auto path = folder_ / "shell.sh";
        std::ofstream(path) << text;
        use_shell("/bin/sh " + path.string());
    }

    FrameEnd connect() {
        auto end = helper->connection();
        helper->start();
        return end;
    }

    // The next frame of a kind other than Output and Input-taken.
    static std::optional<ConsoleFrame> next_answer(FrameEnd& end, milliseconds limit = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            auto frame = end.read(limit);
            if (!frame) return std::nullopt;
            if (frame->kind != 13 && frame->kind != 16) return frame;
        }
        return std::nullopt;
    }

    static void open(FrameEnd& end, std::uint32_t number, std::uint16_t columns = 80,
                     std::uint16_t rows = 24) {
        end.send(ConsoleFrameKind::open, number, console_size_payload(columns, rows));
    }

    std::unique_ptr<ScriptedHelper> helper = std::make_unique<ScriptedHelper>();
    std::filesystem::path folder_;
};

// The processes this test process started as shells: every process whose session leader is a
// child of ours.
std::vector<pid_t> our_shell_processes() {
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string text;
        std::getline(stat, text);
        const auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(text.substr(close + 1));
        char state;
        long parent, group, session;
        if (!(fields >> state >> parent >> group >> session) || state == 'Z') continue;
        std::ifstream leader("/proc/" + std::to_string(session) + "/stat");
        std::string leader_text;
        std::getline(leader, leader_text);
        const auto leader_close = leader_text.rfind(')');
        if (leader_close == std::string::npos) continue;
        std::istringstream leader_fields(leader_text.substr(leader_close + 1));
        char leader_state;
        long leader_parent;
        if (leader_fields >> leader_state >> leader_parent && leader_parent == ::getpid())
            found.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return found;
}

bool no_shell_processes_within(milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!our_shell_processes().empty()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

TEST_F(ConsoleAgentShells, FramesOfOneShell) {
    auto helper_end = connect();
    open(helper_end, 1);
    auto started = next_answer(helper_end);
    ASSERT_TRUE(started);
    EXPECT_EQ(started->kind, 11);
    EXPECT_EQ(started->shell, 1u);
    EXPECT_TRUE(started->payload.empty());

    helper_end.send(ConsoleFrameKind::input, 1, base::as_bytes("hello\n"));
    std::string output;
    std::uint32_t taken = 0;
    while (output.find("hello\r\nhello\r\n") == std::string::npos || taken < 6) {
        auto frame = helper_end.read();
        ASSERT_TRUE(frame) << output;
        ASSERT_EQ(frame->shell, 1u);
        if (frame->kind == 13) {
            EXPECT_LE(frame->payload.size(), 16384u);
            output += base::as_text(frame->payload);
        } else {
            ASSERT_EQ(frame->kind, 16);
            taken += *read_taken_count(frame->payload);
        }
    }
    EXPECT_EQ(taken, 6u);

    // Refused opens: a payload that is not 4 bytes, and a number already in use.
    helper_end.send(ConsoleFrameKind::open, 2, base::Bytes{80, 0, 24, 0, 0});
    open(helper_end, 1);
    for (std::uint32_t number : {2u, 1u}) {
        auto failed = next_answer(helper_end);
        ASSERT_TRUE(failed);
        EXPECT_EQ(failed->kind, 12);
        EXPECT_EQ(failed->shell, number);
        EXPECT_EQ(base::as_text(failed->payload), "too many shells are open on this PC");
    }
    // Ignored: an unknown kind, a resize of the wrong size, frames for unknown numbers.
    helper_end.send_raw_kind(7, 1);
    helper_end.send(ConsoleFrameKind::resize, 1, base::Bytes{1, 2, 3});
    helper_end.send(ConsoleFrameKind::close, 99);
    helper_end.send(ConsoleFrameKind::pause, 99);
    EXPECT_FALSE(next_answer(helper_end, 300ms));

    // Close: the shell ends, its Ended carries no exit code.
    helper_end.send(ConsoleFrameKind::close, 1);
    auto ended = next_answer(helper_end);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->kind, 14);
    EXPECT_EQ(ended->shell, 1u);
    EXPECT_TRUE(ended->payload.empty());
    EXPECT_TRUE(no_shell_processes_within(5s));
}

TEST_F(ConsoleAgentShells, ShellThatExitsByItselfSendsItsCodeAfterItsOutput) {
    use_script("stty size\nexit 3\n");
    auto helper_end = connect();
    open(helper_end, 5, 5, 1);  // made 10 by 2
    ASSERT_EQ(next_answer(helper_end)->kind, 11);
    std::string output;
    for (;;) {
        auto frame = helper_end.read();
        ASSERT_TRUE(frame);
        if (frame->kind == 14) {
            EXPECT_EQ(frame->payload, (base::Bytes{3, 0, 0, 0}));
            break;
        }
        ASSERT_EQ(frame->kind, 13);
        output += base::as_text(frame->payload);
    }
    EXPECT_NE(output.find("2 10"), std::string::npos) << output;
}

TEST_F(ConsoleAgentShells, PauseHoldsOutputBackUntilResumeOrTheEnd) {
    use_script("sleep 0.3\necho one\nsleep 0.3\necho two\nsleep 1000\n");
    auto helper_end = connect();
    open(helper_end, 1);
    ASSERT_EQ(next_answer(helper_end)->kind, 11);
    helper_end.send(ConsoleFrameKind::pause, 1);
    // A read already waiting may still bring one piece; nothing after it comes while paused.
    std::string paused;
    const auto until = std::chrono::steady_clock::now() + 1500ms;
    while (std::chrono::steady_clock::now() < until) {
        if (helper_end.silent_for(50ms)) continue;
        auto frame = helper_end.read();
        ASSERT_TRUE(frame);
        paused += base::as_text(frame->payload);
    }
    EXPECT_EQ(paused.find("two"), std::string::npos) << paused;
    helper_end.send(ConsoleFrameKind::resume, 1);
    std::string resumed = paused;
    while (resumed.find("two") == std::string::npos) {
        auto frame = helper_end.read();
        ASSERT_TRUE(frame) << resumed;
        resumed += base::as_text(frame->payload);
    }

    // Paused when the shell exits: the rest of its output still comes, then Ended, and a pause
    // after the end changes nothing.
    use_script("sleep 0.3\necho last\n");
    open(helper_end, 2);
    ASSERT_EQ(next_answer(helper_end)->kind, 11);
    helper_end.send(ConsoleFrameKind::pause, 2);
    std::string output;
    std::optional<ConsoleFrame> frame;
    while ((frame = helper_end.read()) && frame->kind == 13 && frame->shell == 2)
        output += base::as_text(frame->payload);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->kind, 14);
    EXPECT_EQ(frame->payload, (base::Bytes{0, 0, 0, 0}));
    EXPECT_NE(output.find("last"), std::string::npos);
    helper_end.send(ConsoleFrameKind::pause, 2);
    helper_end.send(ConsoleFrameKind::close, 1);
    EXPECT_EQ(next_answer(helper_end)->kind, 14);
}

TEST(PauseGate, APauseAfterTheEndChangesNothing) {
    PauseGate gate;
    gate.set_paused(true);
    EXPECT_TRUE(gate.is_paused());
    gate.mark_ended();
    EXPECT_FALSE(gate.is_paused());
    gate.set_paused(true);
    EXPECT_FALSE(gate.is_paused());
    gate.wait_while_paused();  // returns at once
}

TEST_F(ConsoleAgentShells, SixtyFourShellsAndTheExitedOneCountsForOneMoreFrame) {
    auto helper_end = connect();
    for (std::uint32_t number = 1; number <= 64; ++number) {
        open(helper_end, number);
        auto started = next_answer(helper_end);
        ASSERT_TRUE(started);
        ASSERT_EQ(started->kind, 11) << number;
    }
    open(helper_end, 65);
    auto refused = next_answer(helper_end);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->kind, 12);
    EXPECT_EQ(base::as_text(refused->payload), "too many shells are open on this PC");

    // Shell 2 ends by itself (end of input for cat): it counts until a frame has been handled.
    helper_end.send(ConsoleFrameKind::input, 2, base::Bytes{0x04});
    auto ended = next_answer(helper_end);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->kind, 14);
    EXPECT_EQ(ended->shell, 2u);
    EXPECT_EQ(read_exit_code(ended->payload), 0);
    open(helper_end, 66);
    auto still_full = next_answer(helper_end);
    ASSERT_TRUE(still_full);
    EXPECT_EQ(still_full->kind, 12);
    open(helper_end, 67);
    auto room = next_answer(helper_end);
    ASSERT_TRUE(room);
    EXPECT_EQ(room->kind, 11);
    EXPECT_EQ(room->shell, 67u);

    // The pipe breaks: every shell is ended, and the next connection starts with an empty table.
    auto next_connection = helper->connection();
    helper_end.close();
    EXPECT_TRUE(no_shell_processes_within(20s));
    next_connection.send(ConsoleFrameKind::input, 67, base::as_bytes("x"));
    open(next_connection, 67);
    auto again = next_answer(next_connection);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->kind, 11);
    EXPECT_EQ(again->shell, 67u);
}

}  // namespace
}  // namespace lumenvale::host
