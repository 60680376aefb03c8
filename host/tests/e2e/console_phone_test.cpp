// Consoles end to end with every process real: the helper (its listening socket handed over as
// the service hands it), `lumenvale-host tray` running as the signed-in user (an unprivileged
// account) whose agent runs bash in pseudo-terminals, and a phone over TCP with the handshake
// and sealed records. The phone pairs, opens shells, types, resizes, stops reading and reads
// again, comes back on a new connection, and sees its shells end when they exit, when it closes
// them, when consoles are turned off and when it is forgotten.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "host/src/common/text.h"
#include "host/tests/support/console_support.h"
#include "host/tests/support/helper_tray.h"
#include "host/tests/support/processes.h"
#include "host/tests/support/recorders.h"
#include "host/tests/support/sandbox.h"
#include "host/tests/support/tray_process.h"
#include "lumenvale-base/src/random.h"
#include "platform/src/local_pipe.h"
#include "platform/src/socket_handover.h"
#include "tools/phone/phone_client.h"

namespace lumenvale::host {
namespace {

using namespace std::chrono_literals;
namespace cases = proto::cases;
using Clock = std::chrono::steady_clock;

constexpr std::string_view shell_prompt_free = "LV_CONSOLE_SHELL=/bin/bash --norc --noprofile";

// What the phone has seen of one shell.
struct Screen {
    std::string text;
    std::uint64_t received = 0;
    std::optional<cases::ConsoleEnded> ended;
    bool gap = false;  // a piece did not start where the previous one ended
};

// A phone connected and greeted, with the shells it watches.
class Phone {
  public:
    Phone(std::uint16_t port, const proto::Identity& identity) {
        auto connected = phone::PhoneClient::connect("127.0.0.1", port);
        if (!connected) {
            failure = connected.error();
            return;
        }
        client.emplace(std::move(*connected));
        // A small window, so a phone that stops reading holds the shell back soon.
        client->set_receive_buffer(65536);
        if (auto done = client->handshake(identity, proto::HandshakeMode::Plain); !done) {
            failure = done.error();
            client.reset();
        }
    }

    // Waits for the greeting's permissions; the phone's confirmation of the code comes first.
    bool greeted(bool confirm) {
        if (confirm) client->send_message(cases::PairingConfirmed{});
        return next([](const proto::WireMessage& m) { return m.holds<cases::Welcome>(); }, 60s);
    }

    bool send(const proto::WireMessage& message) { return client->send_message(message); }

    // Reads messages until `done` says so; console output and ends are filed under their shell.
    bool next(const std::function<bool(const proto::WireMessage&)>& done,
              std::chrono::milliseconds limit = 20s) {
        const auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            auto message = client->receive_message(100ms);
            if (!message) {
                if (client->timed_out()) continue;
                return false;
            }
            file(*message);
            if (done(*message)) return true;
        }
        return false;
    }

    bool read_text(const std::string& id, std::string_view text,
                   std::chrono::milliseconds limit = 20s) {
        if (screens[id].text.find(text) != std::string::npos) return true;
        return next(
            [&](const proto::WireMessage&) {
                return screens[id].text.find(text) != std::string::npos;
            },
            limit);
    }

    bool read_end(const std::string& id, std::chrono::milliseconds limit = 20s) {
        if (screens[id].ended) return true;
        return next([&](const proto::WireMessage&) { return screens[id].ended.has_value(); },
                    limit);
    }

    // Opens a shell; while the tray's agent is still connecting the open is refused, and tried
    // again.
    bool open(const std::string& id, std::int64_t cols = 80, std::int64_t rows = 24) {
        const auto deadline = Clock::now() + 20s;
        while (Clock::now() < deadline) {
            screens.erase(id);
            send(cases::ConsoleOpen{id, cols, rows, 0});
            type(id, "echo op''ened\n");
            next([&](const proto::WireMessage&) {
                return screens[id].ended || screens[id].text.find("opened") != std::string::npos;
            });
            if (screens[id].text.find("opened") != std::string::npos) return true;
            if (!screens[id].ended) return false;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    void type(const std::string& id, std::string_view text) {
        send(cases::ConsoleInput{id, base::Bytes(text.begin(), text.end())});
    }

    std::optional<phone::PhoneClient> client;
    std::string failure;
    std::map<std::string, Screen> screens;

  private:
    void file(const proto::WireMessage& message) {
        if (const auto* output = message.get_if<cases::ConsoleOutput>()) {
            Screen& screen = screens[output->id];
            if (output->offset != screen.received) screen.gap = true;
            screen.text += base::as_text(output->data);
            screen.received = output->offset + output->data.size();
        } else if (const auto* ended = message.get_if<cases::ConsoleEnded>()) {
            screens[ended->id].ended = *ended;
        }
    }
};

class ConsolePhone : public testing::HelperAndTrayTest {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(
            start_helper_and_tray(agent_uid(), {std::string(shell_prompt_free), "HOME=/tmp"}));
        ASSERT_EQ(verb({"console", "on"}).code, 0);
    }

    // Who is signed in; the tray runs as them unless the test plays the agent itself.
    virtual uid_t agent_uid() const { return testing::other_uid; }

    // A phone that pairs through `lumenvale-host pair`.
    std::unique_ptr<Phone> pair(const proto::Identity& identity) {
        auto phone = std::make_unique<Phone>(port, identity);
        EXPECT_TRUE(phone->client) << phone->failure << log();
        if (!phone->client) return nullptr;
        // The phone confirms the code first: `pair` answers once the pairing is complete.
        phone->send(cases::PairingConfirmed{});
        const auto paired = verb({"pair", phone->client->code()});
        EXPECT_EQ(paired.code, 0) << paired.err;
        EXPECT_TRUE(phone->greeted(false)) << log();
        return phone;
    }

    static bool none_left(uid_t uid, const std::string& command) {
        for (int i = 0; i < 250; ++i) {
            if (testing::processes_running(uid, command).empty()) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
};

const std::string shell_a = "0123456789abcdef0123456789abcdef";
const std::string shell_b = "fedcba98-7654-3210-fedc-ba9876543210";
const std::string shell_c = "cccccccccccccccccccccccccccccccc";
const std::string shell_d = "dddddddd-dddd-dddd-dddd-dddddddddddd";

TEST_F(ConsolePhone, APhoneRunsShellsOfTheSignedInUser) {
    const auto identity = phone::new_phone_identity("Test phone");
    auto phone = pair(identity);
    ASSERT_TRUE(phone);

    // Commands run, as the signed-in user, at the clamped size; a resize changes it.
    ASSERT_TRUE(phone->open(shell_a, 4, 1)) << log();
    phone->type(shell_a, "printf 'M%d\\n' 42; id -u; stty size\n");
    EXPECT_TRUE(
        phone->read_text(shell_a, "M42\r\n" + std::to_string(testing::other_uid) + "\r\n2 10\r\n"))
        << phone->screens[shell_a].text;
    phone->send(cases::ConsoleResize{shell_a, 5000, 5000});
    phone->type(shell_a, "stty size\n");
    EXPECT_TRUE(phone->read_text(shell_a, "1000 1000")) << phone->screens[shell_a].text;

    // Close ends what the shell started in the background.
    phone->type(shell_a, "sleep 1000 &\necho star''ted\n");
    ASSERT_TRUE(phone->read_text(shell_a, "started"));
    // The background job may print before its child has become `sleep`: wait for it.
    EXPECT_TRUE(testing::eventually(
        [] { return !testing::processes_running(testing::other_uid, "sleep 1000").empty(); }));
    phone->send(cases::ConsoleClose{shell_a});
    ASSERT_TRUE(phone->read_end(shell_a));
    EXPECT_FALSE(phone->screens[shell_a].ended->status);
    EXPECT_FALSE(phone->screens[shell_a].ended->reason);
    EXPECT_TRUE(none_left(testing::other_uid, "sleep 1000"));

    // A shell that exits gives its status.
    ASSERT_TRUE(phone->open(shell_b));
    phone->type(shell_b, "exit 3\n");
    ASSERT_TRUE(phone->read_end(shell_b));
    EXPECT_EQ(phone->screens[shell_b].ended->status, 3);
    EXPECT_FALSE(phone->screens[shell_b].ended->reason);

    // A phone that stops reading holds the shell back; reading again, nothing is lost.
    ASSERT_TRUE(phone->open(shell_c));
    phone->type(shell_c, "head -c 8000000 /dev/zero | tr '\\0' x; echo; echo DO''NE\n");
    std::this_thread::sleep_for(3s);
    EXPECT_FALSE(
        testing::processes_running(testing::other_uid, "head -c 8000000 /dev/zero").empty())
        << "the shell's output was not held back";
    EXPECT_TRUE(phone->read_text(shell_c, "DONE", 60s));
    const Screen& c = phone->screens[shell_c];
    EXPECT_FALSE(c.gap);
    EXPECT_EQ(std::count(c.text.begin(), c.text.end(), 'x'), 8000000 + 1);  // the echo's x

    // consoleList shows the running shells, oldest first.
    phone->send(cases::ConsoleList{});
    std::optional<cases::Consoles> listed;
    ASSERT_TRUE(phone->next([&](const proto::WireMessage& m) {
        if (const auto* consoles = m.get_if<cases::Consoles>()) listed = *consoles;
        return listed.has_value();
    }));
    ASSERT_EQ(listed->value.size(), 1u);
    EXPECT_EQ(listed->value[0].id, shell_c);
    EXPECT_EQ(listed->value[0].title, "Login shell");

    // A phone that comes back on a new connection gets what it missed, from what it had.
    phone->type(shell_c, "echo be''fore\n");
    ASSERT_TRUE(phone->read_text(shell_c, "before"));
    const std::uint64_t had = phone->screens[shell_c].received;
    phone->type(shell_c, "sleep 0.5; echo af''ter\n");
    phone.reset();
    std::this_thread::sleep_for(1s);
    Phone back(port, identity);
    ASSERT_TRUE(back.client) << back.failure;
    ASSERT_TRUE(back.greeted(false)) << log();
    back.screens[shell_c].received = had;
    back.send(cases::ConsoleOpen{shell_c, 80, 24, had});
    EXPECT_TRUE(back.read_text(shell_c, "after")) << back.screens[shell_c].text;
    EXPECT_FALSE(back.screens[shell_c].gap);
    EXPECT_EQ(back.screens[shell_c].text.find("before"), std::string::npos);

    // Turning consoles off ends the shells with its text.
    ASSERT_EQ(verb({"console", "off"}).code, 0);
    ASSERT_TRUE(back.read_end(shell_c));
    EXPECT_EQ(back.screens[shell_c].ended->reason, "Console was turned off on this computer.");

    // Forgetting the device ends its shells with that text.
    ASSERT_EQ(verb({"console", "on"}).code, 0);
    ASSERT_TRUE(back.next([](const proto::WireMessage& m) {
        const auto* permissions = m.get_if<cases::DevicePermissions>();
        return permissions && permissions->value.console;
    }));
    ASSERT_TRUE(back.open(shell_d));
    ASSERT_EQ(verb({"forget", "Test phone"}).code, 0);
    if (back.read_end(shell_d, 10s)) {
        EXPECT_EQ(back.screens[shell_d].ended->reason,
                  "This device was forgotten on this computer.");
    }
    EXPECT_TRUE(none_left(testing::other_uid, "/bin/bash --norc --noprofile"));

    // A process of another account cannot connect to the console pipe as the agent.
    const int refused = testing::run_as(testing::other_uid - 1, [&] {
        testing::RawClient client(sandbox.roots.pipe_path(platform::console_pipe_name));
        if (!client.connected()) return 2;
        return client.closed_within(5s) ? 0 : 1;
    });
    EXPECT_EQ(refused, 0);
}

TEST_F(ConsolePhone, ThePhoneSimulatorOpensTypesReadsResizesAndClosesShells) {
    // The simulator runs as a device paired beforehand: its key is in a file it reads.
    const auto secret = base::system_random().secret32();
    const auto key_file = sandbox.path() / "phone.key";
    std::ofstream(key_file) << lower_hex(base::ByteView(secret.data(), 32));
    auto phone = pair(proto::identity_from_secret(secret, "Test phone"));
    ASSERT_TRUE(phone);
    ASSERT_TRUE(phone->open(shell_a)) << log();  // the tray's agent is connected now

    std::vector<std::string> args = {"--port", std::to_string(port), "--key", key_file.string(),
                                     "--name", "Test phone"};
    const std::vector<std::vector<std::string>> actions = {
        {"--console-open", shell_b, "4x1"},
        {"--console-type", shell_b, "echo M$((40 + 2)); stty size\\n"},
        {"--console-read", shell_b, "M42"},
        {"--console-read", shell_b, "2 10"},
        {"--console-resize", shell_b, "5000x5000"},
        {"--console-type", shell_b, "stty size\\n"},
        {"--console-read", shell_b, "1000 1000"},
        {"--console-list"},
        {"--console-type", shell_b, "exit 3\\n"},
        {"--console-wait-end", shell_b},
        {"--console-open", shell_c, "80x24"},
        {"--console-type", shell_c, "sleep 1000 &\\n"},
        {"--console-read", shell_c, "[1] "},
        {"--console-close", shell_c},
    };
    for (const auto& action : actions) args.insert(args.end(), action.begin(), action.end());
    const auto run = testing::run_program(LV_PHONE_SIMULATOR, args, environment(), 60s);
    EXPECT_EQ(run.code, 0) << run.out << run.err << log();
    std::vector<std::string> lines;
    std::istringstream out(run.out);
    for (std::string line; std::getline(out, line);) lines.push_back(line);
    const auto has = [&](const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    };
    const auto before = [&](const std::string& first, const std::string& second) {
        const auto a = std::find(lines.begin(), lines.end(), first);
        const auto b = std::find(lines.begin(), lines.end(), second);
        return a != lines.end() && b != lines.end() && a < b;
    };
    for (const std::string& line : std::vector<std::string>{
             "console " + shell_b + " opened", "console " + shell_b + " saw M42",
             "console " + shell_b + " saw 2 10", "console " + shell_b + " resized",
             "console " + shell_b + " saw 1000 1000", "consoles 2",
             "console " + shell_a + " Login shell", "console " + shell_b + " Login shell",
             "console " + shell_b + " ended status 3 reason -",
             "console " + shell_c + " ended status - reason -"}) {
        EXPECT_TRUE(has(line)) << line << "\n" << run.out;
    }
    EXPECT_TRUE(before("console " + shell_b + " saw 2 10", "console " + shell_b + " resized"));
    // The shell's own lines are printed (after the terminal's control sequences).
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.starts_with("console " + shell_b + "| ") && line.ends_with("M42");
    })) << run.out;
    // Closing the shell ended its background job too.
    EXPECT_TRUE(none_left(testing::other_uid, "sleep 1000"));
}

std::size_t lines_ending(const std::string& text, std::string_view end) {
    std::size_t count = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) count += line.ends_with(end);
    return count;
}

// A shell busy with a command that reads nothing, and a phone that pastes far more than the
// terminal and the agent take in: the phone's session goes on answering, closing the shell ends
// it, and when the phone goes its session ends and lets go of what it held.
TEST_F(ConsolePhone, InputTheShellDoesNotTakeHoldsNothingUp) {
    const auto identity = phone::new_phone_identity("Test phone");
    {
        // A first session pairs and sees the agent connected; once it has gone, what the helper
        // holds is the baseline.
        auto first = pair(identity);
        ASSERT_TRUE(first);
        ASSERT_TRUE(first->open(shell_a)) << log();
        first->send(cases::ConsoleClose{shell_a});
        ASSERT_TRUE(first->read_end(shell_a));
    }
    ASSERT_TRUE(testing::eventually(
        [&] { return lines_ending(log(), "Test phone disconnected") == 1; }, 30s))
        << log();
    const long baseline = testing::open_descriptors(helper->pid());
    ASSERT_GT(baseline, 0);

    auto phone = std::make_unique<Phone>(port, identity);
    ASSERT_TRUE(phone->client) << phone->failure;
    ASSERT_TRUE(phone->greeted(false)) << log();
    ASSERT_TRUE(phone->open(shell_b)) << log();
    phone->type(shell_b, "sleep 1000\n");
    ASSERT_TRUE(testing::eventually(
        [] { return !testing::processes_running(testing::other_uid, "sleep 1000").empty(); }, 20s));
    std::string lines;
    while (lines.size() < console_input_piece_bytes) lines += ":\n";
    lines.resize(console_input_piece_bytes);
    for (int i = 0; i < 6; ++i) phone->type(shell_b, lines);

    phone->send(cases::ConsoleList{});
    std::optional<cases::Consoles> listed;
    ASSERT_TRUE(phone->next([&](const proto::WireMessage& m) {
        if (const auto* consoles = m.get_if<cases::Consoles>()) listed = *consoles;
        return listed.has_value();
    })) << "consoleList went unanswered";
    ASSERT_EQ(listed->value.size(), 1u);
    EXPECT_EQ(listed->value[0].id, shell_b);
    phone->send(cases::ConsoleClose{shell_b});
    ASSERT_TRUE(phone->read_end(shell_b)) << "consoleClose did not end the shell";
    EXPECT_TRUE(none_left(testing::other_uid, "sleep 1000"));

    phone.reset();
    EXPECT_TRUE(testing::eventually(
        [&] { return lines_ending(log(), "Test phone disconnected") == 2; }, 30s))
        << log();
    long now = -1;
    EXPECT_TRUE(testing::eventually(
        [&] { return (now = testing::open_descriptors(helper->pid())) <= baseline; }, 30s))
        << now << " descriptors open, " << baseline << " before the session";
}

// The test signs in itself and plays the agent, which never answers an Open.
class ConsolePhoneSilentAgent : public ConsolePhone {
  protected:
    uid_t agent_uid() const override { return ::getuid(); }
};

TEST_F(ConsolePhoneSilentAgent, AnOpenAbandonedByItsSessionClosesTheShell) {
    auto pipe = platform::open_pipe(sandbox.roots, platform::console_pipe_name);
    ASSERT_TRUE(pipe);
    testing::FrameEnd agent(platform::UniqueFd(::dup(pipe->native_handle())));
    auto phone = pair(phone::new_phone_identity("Test phone"));
    ASSERT_TRUE(phone);
    phone->send(cases::ConsoleOpen{shell_a, 80, 24, 0});
    const auto open = agent.read(10s);
    ASSERT_TRUE(open);
    ASSERT_EQ(open->kind, static_cast<std::uint8_t>(ConsoleFrameKind::open));
    const auto opened_at = Clock::now();
    // The device is forgotten while its open waits: the session ends, and the shell the agent
    // may still start is closed at once instead of running unreachable.
    ASSERT_EQ(verb({"forget", "Test phone"}).code, 0);
    const auto forgotten_at = Clock::now();  // the verb may take seconds on a busy machine
    const auto close = agent.read(10s);
    ASSERT_TRUE(close);
    EXPECT_EQ(close->kind, static_cast<std::uint8_t>(ConsoleFrameKind::close));
    EXPECT_EQ(close->shell, open->shell);
    // Soon after the forget, and before the broker's 15-second time limit could have sent it.
    EXPECT_LT(Clock::now() - forgotten_at, 5s);
    EXPECT_LT(Clock::now() - opened_at, 14s);
}

}  // namespace
}  // namespace lumenvale::host
