// Consoles end to end: the helper's console broker and manager (in this process, as
// LocalSystem) and a real `lumenvale-host tray` running as the signed-in user (the unprivileged
// account), over the real console pipe; the tray's agent runs bash in real pseudo-terminals.
// Phone sessions are played by recording sessions.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "host/src/console/console.h"
#include "host/src/console/console_broker.h"
#include "host/tests/support/console_support.h"
#include "host/tests/support/processes.h"
#include "host/tests/support/recorders.h"
#include "host/tests/support/tray_process.h"
#include "lumenvale-base/src/clock.h"
#include "platform/src/local_pipe.h"

namespace lumenvale::host {
namespace {

namespace cases = proto::cases;
using namespace std::chrono_literals;
using testing::RecordingSession;
using testing::Runtime;

constexpr std::string_view first_shell = "0123456789abcdef0123456789abcdef";
constexpr std::string_view second_shell = "fedcba98-7654-3210-fedc-ba9876543210";

// What a phone has seen of one shell: its output, in order, and its end.
struct Screen {
    std::string text;
    std::uint64_t received = 0;
    std::optional<cases::ConsoleEnded> ended;
    bool gap = false;  // an output piece did not start where the previous one ended
};

class ConsoleTray : public ::testing::Test {
  protected:
    void SetUp() override {
        testing::sign_in(sandbox.roots, testing::other_uid);
        program = sandbox.path() / "lumenvale-host";
        std::filesystem::copy_file(testing::built_host_program(), program);
        broker = start_console_broker(runtime.executor(), sandbox.roots, nullptr);
        manager = std::make_shared<ConsoleManager>(runtime.executor(), broker, nullptr,
                                                   base::system_clock());
        // The pipe is served before the tray starts, so its agent's first attempt connects.
        ASSERT_TRUE(testing::wait_for_socket(sandbox.roots.pipe_path(platform::console_pipe_name)));
        tray = std::make_unique<testing::TrayProcess>(
            program, testing::other_uid,
            std::vector<std::string>{sandbox.environment(),
                                     "LV_CONSOLE_SHELL=/bin/bash --norc --noprofile", "HOME=/tmp"},
            sandbox.path() / "tray.out");
    }

    void TearDown() override {
        if (tray) {
            EXPECT_EQ(tray->stop(), 0) << platform::testing::read_file(sandbox.path() / "tray.out");
        }
        runtime.stop();
    }

    bool handle(RecordingSession& session, const proto::WireMessage& message) {
        return runtime.run(handle_console_request(manager.get(), session, message));
    }

    std::vector<std::string> refusals(RecordingSession& session) {
        std::vector<std::string> texts;
        for (const auto& message : session.queued())
            if (auto* ended = message.get_if<cases::ConsoleEnded>())
                texts.push_back(ended->reason.value_or(""));
        return texts;
    }

    // Opens a shell, waiting for the tray's agent to connect first.
    void open(RecordingSession& session, std::string_view id, std::int64_t cols = 80,
              std::int64_t rows = 24, std::uint64_t received = 0) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        for (;;) {
            const std::size_t before = refusals(session).size();
            ASSERT_TRUE(handle(session, cases::ConsoleOpen{std::string(id), cols, rows, received}));
            const auto now = refusals(session);
            if (now.size() == before) return;
            ASSERT_TRUE(now.back().starts_with("Couldn't start a shell: nobody is signed in"))
                << now.back();
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the agent never connected";
            std::this_thread::sleep_for(100ms);
        }
    }

    void type(RecordingSession& session, std::string_view id, std::string_view text) {
        ASSERT_TRUE(handle(
            session, cases::ConsoleInput{std::string(id), base::Bytes(text.begin(), text.end())}));
    }

    // Reads the session's outbox until `done` holds (true), the shell ends, or `limit` passes.
    bool read_until(RecordingSession& session, Screen& screen,
                    const std::function<bool(const Screen&)>& done,
                    std::chrono::milliseconds limit = 20s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done(screen)) {
            if (screen.ended || std::chrono::steady_clock::now() > deadline) return false;
            auto message = testing::next_message(runtime, session.outbox(), 200ms);
            if (!message) continue;
            if (auto* output = message->get_if<cases::ConsoleOutput>()) {
                if (output->offset != screen.received) screen.gap = true;
                screen.text += base::as_text(output->data);
                screen.received = output->offset + output->data.size();
            } else if (auto* ended = message->get_if<cases::ConsoleEnded>()) {
                screen.ended = *ended;
            }
        }
        return true;
    }

    bool read_text(RecordingSession& session, Screen& screen, std::string_view text) {
        return read_until(session, screen,
                          [&](const Screen& s) { return s.text.find(text) != std::string::npos; });
    }

    bool read_end(RecordingSession& session, Screen& screen) {
        return read_until(session, screen, [](const Screen& s) { return s.ended.has_value(); });
    }

    static bool none_left(uid_t uid, const std::string& command) {
        for (int i = 0; i < 250; ++i) {
            if (testing::processes_running(uid, command).empty()) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    testing::RootSandbox sandbox;
    Runtime runtime{3};
    std::filesystem::path program;
    std::shared_ptr<ConsoleBroker> broker;
    std::shared_ptr<ConsoleManager> manager;
    RecordingSession phone{runtime.executor(), testing::device_key(1), 1};
    std::unique_ptr<testing::TrayProcess> tray;
};

TEST_F(ConsoleTray, ShellRunsCommandsAsTheSignedInUser) {
    open(phone, first_shell);
    type(phone, first_shell, "printf 'M%d\\n' 42; id -u\n");
    Screen screen;
    ASSERT_TRUE(read_text(phone, screen, "M42\r\n")) << screen.text;
    ASSERT_TRUE(read_text(phone, screen, "65534\r\n")) << screen.text;
    EXPECT_FALSE(screen.gap);
}

TEST_F(ConsoleTray, SizeIsClampedAndAResizeChangesIt) {
    open(phone, first_shell, 5, 1);
    type(phone, first_shell, "stty size\n");
    Screen screen;
    ASSERT_TRUE(read_text(phone, screen, "2 10\r\n")) << screen.text;
    ASSERT_TRUE(handle(phone, cases::ConsoleResize{std::string(first_shell), 100, 30}));
    type(phone, first_shell, "stty size\n");
    ASSERT_TRUE(read_text(phone, screen, "30 100\r\n")) << screen.text;
    ASSERT_TRUE(handle(phone, cases::ConsoleResize{std::string(first_shell), 5000, 5000}));
    type(phone, first_shell, "stty size\n");
    ASSERT_TRUE(read_text(phone, screen, "1000 1000\r\n")) << screen.text;
}

TEST_F(ConsoleTray, ExitGivesItsStatus) {
    open(phone, first_shell);
    type(phone, first_shell, "exit 3\n");
    Screen screen;
    ASSERT_TRUE(read_end(phone, screen)) << screen.text;
    EXPECT_EQ(*screen.ended, (cases::ConsoleEnded{std::string(first_shell), 3, std::nullopt}));
}

TEST_F(ConsoleTray, CloseEndsWhatTheShellStartedInTheBackground) {
    open(phone, first_shell);
    type(phone, first_shell, "sleep 1047 &\necho start''ed\n");
    Screen screen;
    ASSERT_TRUE(read_text(phone, screen, "started")) << screen.text;
    // The background job may print before its child has become `sleep`: wait for it.
    ASSERT_TRUE(testing::eventually(
        [] { return !testing::processes_running(testing::other_uid, "sleep 1047").empty(); }));
    ASSERT_TRUE(handle(phone, cases::ConsoleClose{std::string(first_shell)}));
    ASSERT_TRUE(read_end(phone, screen)) << screen.text;
    EXPECT_EQ(*screen.ended,
              (cases::ConsoleEnded{std::string(first_shell), std::nullopt, std::nullopt}));
    EXPECT_TRUE(none_left(testing::other_uid, "sleep 1047"));
}

// The bytes a process has written so far.
std::optional<std::uint64_t> written_bytes(pid_t pid) {
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value)
        if (key == "wchar:") return value;
    return std::nullopt;
}

TEST_F(ConsoleTray, PhoneThatStopsReadingHoldsTheShellBackAndLosesNothing) {
    constexpr std::uint64_t total = 3000000;
    open(phone, first_shell);
    // Q is written as an octal escape, so the echoed command line holds none.
    type(phone, first_shell, "head -c 3000000 /dev/zero | tr '\\0' '\\121'; echo EN''D\n");
    const std::string writer = "tr \\0 \\121";
    std::vector<pid_t> found;
    for (int i = 0; i < 500 && found.empty(); ++i) {
        found = testing::processes_running(testing::other_uid, writer);
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(found.size(), 1u);
    // The phone reads nothing: the writer is held back long before it has written everything.
    std::optional<std::uint64_t> previous, now;
    for (int i = 0; i < 40; ++i) {
        std::this_thread::sleep_for(250ms);
        now = written_bytes(found[0]);
        ASSERT_TRUE(now);
        if (previous == now) break;
        previous = now;
    }
    ASSERT_EQ(previous, now) << "the writer never stopped";
    EXPECT_LT(*now, total);

    // Reading again lets it finish, and every byte arrives, in order.
    Screen screen;
    ASSERT_TRUE(read_text(phone, screen, "END\r\n"));
    EXPECT_FALSE(screen.gap);
    EXPECT_EQ(std::count(screen.text.begin(), screen.text.end(), 'Q'), static_cast<long>(total));
}

TEST_F(ConsoleTray, PhoneThatComesBackGetsWhatItMissed) {
    open(phone, first_shell);
    type(phone, first_shell, "echo fir''st; sleep 1; echo sec''ond\n");
    Screen before;
    ASSERT_TRUE(read_text(phone, before, "first\r\n"));
    // The phone's session ends; the shell goes on without it.
    manager->detach_shells_from_session(phone.session_number());
    std::this_thread::sleep_for(1500ms);

    RecordingSession back(runtime.executor(), testing::device_key(1), 2);
    open(back, first_shell, 80, 24, before.received);
    auto first = testing::next_message(runtime, back.outbox());
    ASSERT_TRUE(first);
    const auto& replay = first->get<cases::ConsoleOutput>();
    EXPECT_EQ(replay.offset, before.received);
    EXPECT_NE(base::as_text(replay.data).find("second\r\n"), std::string::npos)
        << base::as_text(replay.data);
    EXPECT_FALSE(testing::next_message(runtime, phone.outbox(), 200ms));
}

TEST_F(ConsoleTray, ConsoleOffAndForgettingEndShellsWithTheirTexts) {
    RecordingSession other(runtime.executor(), testing::device_key(2), 2);
    open(phone, first_shell);
    open(other, second_shell);
    Screen mine, theirs;
    manager->end_device_shells(device_fingerprint(testing::device_key(2)),
                               "This device was forgotten on this computer.");
    ASSERT_TRUE(read_end(other, theirs));
    EXPECT_EQ(theirs.ended->reason, "This device was forgotten on this computer.");
    EXPECT_FALSE(theirs.ended->status);
    type(phone, first_shell, "echo sti''ll here\n");
    ASSERT_TRUE(read_text(phone, mine, "still here"));
    manager->end_all_shells("Console was turned off on this computer.");
    ASSERT_TRUE(read_end(phone, mine));
    EXPECT_EQ(mine.ended->reason, "Console was turned off on this computer.");
}

TEST_F(ConsoleTray, AnotherAccountCannotConnectAsTheAgent) {
    open(phone, first_shell);
    const auto pipe = sandbox.roots.pipe_path(platform::console_pipe_name);
    // A process of another account connects and waits: it is turned away without a byte.
    const int closed = testing::run_as(testing::other_uid - 1, [&] {
        testing::RawClient client(pipe);
        if (!client.connected()) return 2;
        return client.closed_within(5s) ? 0 : 1;
    });
    EXPECT_EQ(closed, 0);
    // The signed-in user's agent is still the broker's.
    open(phone, second_shell);
    type(phone, second_shell, "echo a''live\n");
    Screen screen;
    EXPECT_TRUE(read_text(phone, screen, "alive"));
}

}  // namespace
}  // namespace lumenvale::host
