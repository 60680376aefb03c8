// The desktop-access windows in real GTK on a private display, driven through the accessibility
// bus as a person would, against other computers that connect over TCP in the desktop mode of
// the handshake.
//
// In the tray process: with the real helper, the tray as the signed-in (unprivileged) user and a
// paired phone (the phone simulator), a computer that compares the code brings the "Desktop
// access" window up by itself, and its row shows the code; asking for control while that box is
// up brings the window back once the box is closed; its row opens the request prompt; the phone's
// pointer and click are refused while the prompt is up; "Allow Control" with "Remember this
// computer" reaches the book (the computer is told "control", "access.json" remembers it); the tray
// menu's "Desktop Access (1)…" opens the window, whose "Take Back Control" turns the computer into
// a viewer; the phone's input works again; a second computer's request is declined and that
// computer is told. A computer's screen offer, accepted in its prompt, opens a viewer window of the
// tray: the browser is started with the window's page address, whose server answers on loopback.
//
// In this process, on a clock of the test's: a request nobody answers ends at its deadline and
// its prompt goes from the screen by itself.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>

#include "host/src/desktop/desktop_windows.h"
#include "host/tests/support/helper_tray.h"
#include "host/tests/support/recorders.h"
#include "host/tests/support/sandbox.h"
#include "host/tests/support/session_doubles.h"
#include "host/tests/support/tray_desktop.h"
#include "host/tests/support/x_recorder.h"
#include "lumenvale-base/src/hex.h"
#include "platform/src/windows_ui.h"
#include "platform/tests/support/desktop_session.h"

namespace lumenvale::host {
namespace {

namespace fs = std::filesystem;
namespace cases = proto::cases;
using namespace std::chrono_literals;
using platform::testing::PipedChild;
using testing::read_file;
using testing::wait_for_line;

constexpr std::string_view window_title = "Lumenvale";

std::string state_json(std::string_view mode, std::string_view detail) {
    return testing::json_of(cases::DesktopState{std::string(mode), std::string(detail)});
}

// Reads until a state report in `mode` arrives (video and the rest are passed over); the state
// reports seen on the way.
std::optional<cases::DesktopState> wait_for_state(phone::PhoneClient& peer, std::string_view mode,
                                                  std::string& seen) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        auto message = peer.receive_message(10s);
        if (!message) {
            if (peer.timed_out()) continue;
            return std::nullopt;
        }
        if (const auto* state = message->get_if<cases::DesktopState>()) {
            seen += state->mode + ": " + state->detail + "\n";
            if (state->mode == mode) return *state;
        }
    }
    return std::nullopt;
}

// What a real viewer's page keeps doing while its person looks on, on threads of their own
// while the test does other things: a ping every second, since the offering computer ends a
// streaming viewer it has not heard from for ten seconds; and, in `Drain`, reading and dropping
// what it is sent, since a viewer that stops reading is ended once a write has waited too long.
// Another thread may receive while `Heartbeat` sends; nothing else may while `Drain` reads.
class Heartbeat {
  public:
    explicit Heartbeat(phone::PhoneClient& peer)
        : thread_([&peer](std::stop_token stop) {
              std::mutex mutex;
              std::condition_variable_any pause;
              std::unique_lock lock(mutex);
              while (!stop.stop_requested() && peer.send_message(cases::Ping{0}))
                  pause.wait_for(lock, stop, 1s, [] { return false; });
          }) {}

  private:
    std::jthread thread_;
};

class Drain {
  public:
    explicit Drain(phone::PhoneClient& peer)
        : thread_([&peer](std::stop_token stop) {
              while (!stop.stop_requested())
                  if (!peer.receive_in_place(200ms) && !peer.timed_out()) return;
          }) {}

  private:
    std::jthread thread_;
};

// A port nobody listens on now, for the tray's desktop listener.
std::uint16_t free_port() {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    socklen_t length = sizeof address;
    std::uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin6_port);
    ::close(fd);
    return port;
}

// A press of the first mouse button within a pixel of (x, y) among the recorder's lines.
bool pressed_near(const std::vector<std::string>& lines, int x, int y) {
    for (const auto& line : lines) {
        int px = 0, py = 0;
        if (std::sscanf(line.c_str(), "button press 1 %d %d", &px, &py) == 2 &&
            std::abs(px - x) <= 1 && std::abs(py - y) <= 1)
            return true;
    }
    return false;
}

class TrayDesktopAccess : public testing::TrayOnDesktopTest {
  protected:
    void SetUp() override {
        desktop_port = free_port();
        ASSERT_NE(desktop_port, 0);
        // The browser of the tray's viewer windows: notes the arguments it was started with.
        const fs::path browser = sandbox.path() / "browser";
        testing::write_file(browser, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" +
                                         browser_arguments().string() + ".new'\nmv '" +
                                         browser_arguments().string() + ".new' '" +
                                         browser_arguments().string() + "'\n");
        fs::permissions(browser, fs::perms::owner_all | fs::perms::group_read |
                                     fs::perms::group_exec | fs::perms::others_read |
                                     fs::perms::others_exec);
        ASSERT_NO_FATAL_FAILURE(
            start_tray_on_desktop({"LV_DESKTOP_PORT=" + std::to_string(desktop_port),
                                   "LV_VIEWER_BROWSER=" + browser.string()}));
    }

    fs::path browser_arguments() const { return user_temp() / "browser-arguments"; }
    fs::path access_file() const {
        return sandbox.roots.local_app_data("nobody") / "Lumenvale" / "Desktop" / "access.json";
    }
    std::string tray_log() const { return read_file(sandbox.path() / "tray.out"); }

    std::unique_ptr<PipedChild> phone(std::vector<std::string> actions) {
        std::vector<std::string> args{LV_PHONE_SIMULATOR, "--port", std::to_string(port),
                                      "--name",           "Test phone",
                                      "--key",            (sandbox.path() / "phone.key").string()};
        args.insert(args.end(), actions.begin(), actions.end());
        return std::make_unique<PipedChild>(args);
    }

    // A computer connected to the tray's desktop listener, past the handshake and the first
    // report ("pairing").
    phone::PhoneClient computer(const proto::Identity& identity) {
        std::optional<phone::PhoneClient> client;
        EXPECT_TRUE(testing::eventually(
            [&] {
                auto connected = phone::PhoneClient::connect("127.0.0.1", desktop_port);
                if (!connected) return false;
                client.emplace(std::move(*connected));
                return true;
            },
            60s))
            << tray_log();
        if (!client) return std::move(*phone::PhoneClient::connect("127.0.0.1", desktop_port));
        EXPECT_TRUE(client->handshake(identity, proto::HandshakeMode::Desktop)) << tray_log();
        auto first = client->receive_message(30s);
        EXPECT_TRUE(first && first->holds<cases::DesktopState>()) << tray_log();
        return std::move(*client);
    }

    // The stand-in's answer; the lines it writes by itself (an item registered, a balloon shown)
    // are passed over.
    std::string ask_host(const std::string& line) {
        host_double->write_line(line);
        for (;;) {
            std::string answer = host_double->read_line(30s);
            if (!answer.starts_with("registered ") && !answer.starts_with("notify ")) return answer;
        }
    }

    std::uint16_t desktop_port = 0;
};

TEST_F(TrayDesktopAccess, ControlIsAllowedTakenBackAndPhonesWaitForTheAnswer) {
    // A paired phone, its first picture seen; it waits before it sends input.
    auto first = phone({"--save-frame", (sandbox.path() / "first.pgm").string(), "--wait-input",
                        "--move", "0.25,0.25", "--click", "--ping", "1"});
    std::string phone_lines;
    const std::string code_line = wait_for_line(*first, "code ", phone_lines);
    ASSERT_FALSE(code_line.empty()) << phone_lines << log();
    ASSERT_EQ(verb({"pair", code_line.substr(5)}).code, 0) << log();
    ASSERT_FALSE(wait_for_line(*first, "frame ", phone_lines).empty()) << phone_lines << log();
    // An X window of the test's that takes every input on the display.
    testing::XRecorder recorder(LV_X_RECORDER);
    ASSERT_TRUE(recorder.wait_for_line("ready", 20s));

    // A computer asks for control: the window comes up by itself with its row.
    const proto::Identity pc_a = phone::new_phone_identity("PC-A");
    const std::string key_a = base::key_to_hex(pc_a.public_key());
    auto viewer = computer(pc_a);
    const Heartbeat heartbeat(viewer);
    // It compares the code first: the window comes up with its row, which shows the code.
    ASSERT_TRUE(viewer.send_message(cases::DesktopState{"compare", ""}));
    const std::string comparing_row = "PC-A \u00b7 waiting";
    ASSERT_EQ(desktop.ask({"wait", std::string(window_title), "push button", comparing_row}), "ok")
        << desktop.ask({"dump", std::string(window_title)}) << tray_log();
    EXPECT_EQ(desktop.ask({"click", std::string(window_title), "push button", comparing_row}),
              "ok");
    const std::string compare_text = "PC-A: " + viewer.code() +
                                     ". Choose Codes Match on the other computer, then approve "
                                     "the access request here.";
    ASSERT_EQ(desktop.ask({"wait", "Compare the code", "label", compare_text}), "ok")
        << desktop.ask({"dump", "Compare the code"});
    // While the box is up the computer confirms and asks; once the box is closed the window
    // comes back for the request.
    ASSERT_TRUE(viewer.send_message(cases::PairingConfirmed{}));
    ASSERT_TRUE(viewer.send_message(cases::DesktopRequest{true, true}));
    std::string states;
    ASSERT_TRUE(wait_for_state(viewer, "waiting", states)) << states;
    EXPECT_EQ(desktop.ask({"click", "Compare the code", "push button", "OK"}), "ok")
        << desktop.ask({"dump", "Compare the code"});
    const std::string row = "PC-A \u00b7 Requests access";
    ASSERT_EQ(desktop.ask({"wait", std::string(window_title), "push button", row}), "ok")
        << desktop.ask({"dump", std::string(window_title)}) << tray_log();
    desktop.screenshot("desktop-access-window-request");
    EXPECT_EQ(desktop.ask({"click", std::string(window_title), "push button", row}), "ok");
    const std::string body = "Compare the code on both computers: " + viewer.code();
    ASSERT_EQ(desktop.ask({"wait", std::string(window_title), "label", body}), "ok")
        << desktop.ask({"dump", std::string(window_title)});
    const std::string prompt = desktop.ask({"dump", std::string(window_title)});
    for (const char* button : {"Decline", "Allow Viewing", "Allow Control"})
        EXPECT_NE(prompt.find(std::string("[\"push button\", \"") + button + "\""),
                  std::string::npos)
            << button << prompt;
    EXPECT_NE(prompt.find("[\"check box\", \"Remember this computer\""), std::string::npos)
        << prompt;
    desktop.screenshot("desktop-access-prompt");

    // While the prompt is up the phone's pointer and click go nowhere.
    first->write_line("go");
    EXPECT_FALSE(wait_for_line(*first, "pong 1", phone_lines).empty()) << phone_lines;
    EXPECT_FALSE(wait_for_line(*first, "bye", phone_lines).empty()) << phone_lines;

    // Control, remembered.
    EXPECT_EQ(
        desktop.ask({"click", std::string(window_title), "check box", "Remember this computer"}),
        "ok");
    EXPECT_EQ(desktop.ask({"click", std::string(window_title), "push button", "Allow Control"}),
              "ok");
    ASSERT_TRUE(wait_for_state(viewer, "control", states)) << states << tray_log();
    EXPECT_EQ(desktop.ask({"gone", std::string(window_title)}), "ok");
    const std::regex remembered("\\{\"" + key_a +
                                "\":\\{\"name\":\"PC-A\",\"control\":true,\"displays\":\\[\\d+\\]"
                                "\\}\\}");
    EXPECT_TRUE(std::regex_match(read_file(access_file()), remembered)) << read_file(access_file());

    // The menu counts the session and names who controls this PC; its row opens the window.
    std::string menu;
    ASSERT_TRUE(testing::eventually(
        [&] {
            menu = ask_host("menu");
            return menu.find("\"Desktop Access (1)\u2026\"") != std::string::npos &&
                   menu.find("\"PC-A is controlling this PC\", false, true") != std::string::npos;
        },
        30s))
        << menu;
    EXPECT_EQ(ask_host("click Desktop Access (1)\u2026"), "ok");
    const std::string active_row = "PC-A \u00b7 control";
    ASSERT_EQ(desktop.ask({"wait", std::string(window_title), "push button", active_row}), "ok")
        << desktop.ask({"dump", std::string(window_title)});
    EXPECT_EQ(desktop.ask({"click", std::string(window_title), "push button", active_row}), "ok");
    ASSERT_EQ(
        desktop.ask({"wait", std::string(window_title), "label", "This computer is control."}),
        "ok")
        << desktop.ask({"dump", std::string(window_title)});
    desktop.screenshot("desktop-access-active");
    EXPECT_EQ(desktop.ask({"click", std::string(window_title), "push button", "Take Back Control"}),
              "ok");
    ASSERT_TRUE(wait_for_state(viewer, "view", states)) << states;
    // The test reads the viewer again only for its last ping.
    std::optional<Drain> drain(std::in_place, viewer);
    EXPECT_EQ(desktop.ask({"gone", std::string(window_title)}), "ok");
    EXPECT_TRUE(testing::eventually(
        [&] { return read_file(access_file()).find("\"control\":false") != std::string::npos; },
        10s))
        << read_file(access_file());

    // A viewer holds no input: the phone's pointer and click arrive now, and the earlier ones
    // never did.
    auto second = phone({"--save-frame", (sandbox.path() / "second.pgm").string(), "--move",
                         "0.75,0.75", "--click", "--ping", "2"});
    std::string second_lines;
    EXPECT_FALSE(wait_for_line(*second, "bye", second_lines).empty()) << second_lines << log();
    // 0.75 × 1023 and 0.75 × 767, rounded; 0.25 of each for the refused click.
    EXPECT_TRUE(recorder.wait_until(
        [](const std::vector<std::string>& lines) { return pressed_near(lines, 767, 575); }, 20s))
        << [&] {
               std::string all;
               for (const auto& line : recorder.lines()) all += line + "\n";
               return all + log();
           }();
    EXPECT_FALSE(pressed_near(recorder.lines(), 256, 192)) << [&] {
        std::string all;
        for (const auto& line : recorder.lines()) all += line + "\n";
        return all + log() + tray_log();
    }();

    // Another computer asks to view; it is declined and told so.
    auto other = computer(phone::new_phone_identity("PC-C"));
    ASSERT_TRUE(other.send_message(cases::PairingConfirmed{}));
    ASSERT_TRUE(other.send_message(cases::DesktopRequest{false, true}));
    std::string other_states;
    ASSERT_TRUE(wait_for_state(other, "waiting", other_states)) << other_states;
    const std::string other_row = "PC-C \u00b7 Requests access";
    ASSERT_EQ(desktop.ask({"wait", std::string(window_title), "push button", other_row}), "ok")
        << desktop.ask({"dump", std::string(window_title)});
    const std::string rows = desktop.ask({"dump", std::string(window_title)});
    EXPECT_NE(rows.find("\"PC-A \u00b7 view\""), std::string::npos) << rows;
    EXPECT_NE(rows.find("\"Forget PC-A\""), std::string::npos) << rows;
    EXPECT_EQ(desktop.ask({"click", std::string(window_title), "push button", other_row}), "ok");
    EXPECT_EQ(desktop.ask({"click", std::string(window_title), "push button", "Decline"}), "ok");
    const auto rest = testing::receive_until_closed(other, 30s);
    ASSERT_FALSE(rest.messages.empty());
    EXPECT_EQ(rest.messages.back(), state_json("ended", "The host ended sharing."));
    EXPECT_TRUE(rest.closed);
    // The first computer still views.
    drain.reset();
    ASSERT_TRUE(viewer.send_message(cases::Ping{9}));
    std::optional<proto::WireMessage> message;
    do message = viewer.receive_message(30s);
    while (message && !(message->holds<cases::Pong>() && message->get<cases::Pong>().value == 9));
    EXPECT_TRUE(message) << viewer.failure();
}

// The book on the test's clock, served by a desktop session server on the loopback.
struct ClockedDesk {
    base::ManualClock clock;
    std::shared_ptr<DesktopAccess> book;
    std::unique_ptr<testing::ServerUnderTest> under_test;

    ClockedDesk() {
        DesktopAccessServices services;
        services.clock = &clock;
        book = std::make_shared<DesktopAccess>(std::nullopt, std::map<std::string, DesktopGrant>{},
                                               services);
        testing::ServerOptions options;
        options.finish = [this](SessionServer& server) {
            server.desktop_access = book;
            server.clock = &clock;
        };
        under_test = std::make_unique<testing::ServerUnderTest>(options);
    }
};

// The first line of the answer to "GET <path>" at 127.0.0.1:<port>.
std::string http_status(std::uint16_t port, std::string_view path) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        const std::string request = "GET " + std::string(path) +
                                    " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                    "\r\n\r\n";
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size())) {
            char buffer[512];
            ssize_t got = 0;
            while (answer.find("\r\n") == std::string::npos &&
                   (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
                answer.append(buffer, static_cast<std::size_t>(got));
        }
    }
    ::close(fd);
    return answer.substr(0, answer.find("\r\n"));
}

TEST_F(TrayDesktopAccess, AnAcceptedScreenOpensAViewerWindowOfTheTray) {
    // A computer offers one of its screens: the window comes up with its row, whose prompt
    // names the screen as text.
    auto offering = computer(phone::new_phone_identity("PC-D"));
    ASSERT_TRUE(offering.send_message(cases::DesktopOffer{std::string(64, 'e'), "Left <b>"}));
    const std::string row = "PC-D \u00b7 Offers a screen";
    ASSERT_EQ(desktop.ask({"wait", std::string(window_title), "push button", row}), "ok")
        << desktop.ask({"dump", std::string(window_title)}) << tray_log();
    EXPECT_EQ(desktop.ask({"click", std::string(window_title), "push button", row}), "ok");
    ASSERT_EQ(desktop.ask({"wait", std::string(window_title), "push button", "Accept Screen"}),
              "ok")
        << desktop.ask({"dump", std::string(window_title)});
    EXPECT_NE(
        desktop.ask({"dump", std::string(window_title)}).find("PC-D offered to share Left <b>"),
        std::string::npos)
        << desktop.ask({"dump", std::string(window_title)});
    EXPECT_FALSE(fs::exists(browser_arguments()));

    // "Accept Screen" opens a viewer window of the tray's desktop side: its page server on
    // loopback starts the browser with its page and serves that page.
    EXPECT_EQ(desktop.ask({"click", std::string(window_title), "push button", "Accept Screen"}),
              "ok");
    EXPECT_EQ(desktop.ask({"gone", std::string(window_title)}), "ok");
    std::string arguments;
    ASSERT_TRUE(testing::eventually(
        [&] {
            arguments = read_file(browser_arguments());
            return !arguments.empty();
        },
        60s))
        << tray_log();
    std::smatch url;
    ASSERT_TRUE(std::regex_match(arguments, url,
                                 std::regex("--app=http://127\\.0\\.0\\.1:(\\d+)/#[0-9a-f]{64}\n")))
        << arguments;
    // The page is asked for by a program of the tray's account: the page server serves no
    // other account's programs.
    const auto page_port = static_cast<std::uint16_t>(std::stoi(url[1]));
    EXPECT_EQ(testing::run_as(testing::other_uid,
                              [page_port] {
                                  return http_status(page_port, "/") == "HTTP/1.1 200 OK" ? 0 : 1;
                              }),
              0);
    EXPECT_EQ(http_status(page_port, "/"), "") << "the page server answered another account";
}

TEST(DesktopPromptWindow, ARequestThatRunsOutTakesItsPromptWithIt) {
    platform::testing::DesktopSession desktop;
    ASSERT_TRUE(desktop.ready()) << desktop.failure();
    ClockedDesk desk;
    auto viewer = desk.under_test->connect_and_handshake(phone::new_phone_identity("LATE PC"),
                                                         proto::HandshakeMode::Desktop);
    (void)viewer.receive_message();
    ASSERT_TRUE(viewer.send_message(cases::PairingConfirmed{}));
    ASSERT_TRUE(viewer.send_message(cases::DesktopRequest{true, true}));
    std::string states;
    ASSERT_TRUE(wait_for_state(viewer, "waiting", states)) << states;

    auto view = platform::make_task_dialog_view();
    DesktopWindows windows;
    windows.book = desk.book;
    windows.view = view.get();
    std::vector<std::string> answers;
    std::string prompt;
    {
        // The person's steps, on a thread of their own (joined at the end of the block)
        // while the windows run on this one.
        std::jthread person([&] {
            const std::string row = "LATE PC \u00b7 Requests access";
            answers.push_back(desktop.ask({"wait", std::string(window_title), "push button", row}));
            answers.push_back(
                desktop.ask({"click", std::string(window_title), "push button", row}));
            answers.push_back(
                desktop.ask({"wait", std::string(window_title), "push button", "Allow Control"}));
            prompt = desktop.ask({"dump", std::string(window_title)});
            // Nobody answers: the deadline passes and the session's next tick ends the request.
            desk.clock.advance(desktop_answer_time);
            answers.push_back(desktop.ask({"gone", std::string(window_title)}));
        });
        run_sessions_window(windows);
    }
    EXPECT_EQ(answers, std::vector<std::string>(4, "ok")) << prompt;
    EXPECT_NE(prompt.find("Compare the code on both computers: " + viewer.code()),
              std::string::npos)
        << prompt;
    EXPECT_FALSE(windows.window_open.load());
    const auto rest = testing::receive_until_closed(viewer, 30s);
    ASSERT_FALSE(rest.messages.empty());
    EXPECT_EQ(rest.messages.back(), state_json("ended", "The request expired."));
    EXPECT_TRUE(rest.closed);
}

}  // namespace
}  // namespace lumenvale::host
