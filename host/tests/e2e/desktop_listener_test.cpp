// The desktop-session listener over real TCP: IPv4 peers only, at most 32 connections served,
// connections reset before they are served dropped without a pause, and the problem text when
// its port is taken.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <future>
#include <thread>

#include "host/src/session/desktop_listener.h"
#include "host/tests/support/session_doubles.h"

namespace lumenvale::host::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct Listening {
    std::shared_ptr<DesktopAccess> book = std::make_shared<DesktopAccess>(
        std::nullopt, std::map<std::string, DesktopGrant>{}, DesktopAccessServices{});
    std::shared_ptr<FakeScreen> screen = std::make_shared<FakeScreen>();
    std::shared_ptr<SessionServer> server;
    RuntimeLoops loops{2};
    std::uint16_t port = 0;

    // `deferred`: the loops start only when the test starts them (connections wait to be
    // accepted meanwhile), and a failure of the listening socket would pause accepting for
    // longer than any test waits.
    explicit Listening(bool deferred = false) {
        screen->displays = {{1, "Display 1", 640, 480, false}};
        server = new_desktop_server({.name = "PC-B",
                                     .identity = phone::new_phone_identity("PC-B"),
                                     .screen = screen,
                                     .input = nullptr,
                                     .clipboard = nullptr,
                                     .book = book});
        if (deferred) server->limits.accept_pause = 10min;
        auto listener = bind_desktop_listener(loops.first(), 0);
        EXPECT_TRUE(listener) << listener.error();
        port = listener->local_endpoint().port();
        asio::co_spawn(loops.first(),
                       accept_desktop_connections(std::move(*listener), server, loops),
                       asio::detached);
        if (!deferred) loops.start();
    }
    ~Listening() { loops.stop(); }

    std::vector<std::string> addresses(std::size_t count, std::chrono::milliseconds limit = 10s) {
        const auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            auto sessions = book->desktop_access_snapshot().sessions;
            if (sessions.size() >= count || std::chrono::steady_clock::now() > until) {
                std::vector<std::string> list;
                for (const auto& s : sessions) list.push_back(s.address);
                return list;
            }
            std::this_thread::sleep_for(5ms);
        }
    }
};

TEST(DesktopListener, ServesIPv4Only) {
    Listening desk;
    auto v4 = phone::PhoneClient::connect("127.0.0.1", desk.port);
    ASSERT_TRUE(v4) << v4.error();
    ASSERT_TRUE(v4->handshake(phone::new_phone_identity("V4"), proto::HandshakeMode::Desktop));
    EXPECT_EQ(desk.addresses(1), std::vector<std::string>{"127.0.0.1"});
    // Nothing listens on the port over IPv6.
    EXPECT_FALSE(phone::PhoneClient::connect("::1", desk.port));
    // The desktop server trusts no phone: a plain handshake is closed without a word.
    auto plain = phone::PhoneClient::connect("127.0.0.1", desk.port);
    ASSERT_TRUE(plain);
    ASSERT_TRUE(plain->handshake(phone::new_phone_identity("PHONE"), proto::HandshakeMode::Plain));
    const auto rest = receive_until_closed(*plain, 5s);
    EXPECT_TRUE(rest.closed);
    EXPECT_TRUE(rest.messages.empty());
}

TEST(DesktopListener, ThirtyThirdConnectionIsClosedAtOnce) {
    Listening desk;
    std::vector<phone::PhoneClient> held;
    for (std::size_t i = 0; i < desktop_connection_limit; ++i) {
        auto client = phone::PhoneClient::connect("127.0.0.1", desk.port);
        ASSERT_TRUE(client);
        held.push_back(std::move(*client));
    }
    // Each of the 32 is held open (none is closed), also past its handshake.
    ASSERT_TRUE(held[0].handshake(phone::new_phone_identity("ONE"), proto::HandshakeMode::Desktop));
    for (std::size_t i = 1; i < held.size(); ++i) EXPECT_FALSE(held[i].closed_within(5ms));
    auto over = phone::PhoneClient::connect("127.0.0.1", desk.port);
    ASSERT_TRUE(over);
    EXPECT_TRUE(over->closed_within(5s));
    // One ends: its place serves the next.
    held.pop_back();
    std::optional<phone::PhoneClient> next;
    for (int attempt = 0; attempt < 200 && !next; ++attempt) {
        auto client = phone::PhoneClient::connect("127.0.0.1", desk.port);
        if (client && !client->closed_within(20ms)) next = std::move(*client);
    }
    EXPECT_TRUE(next.has_value());
}

TEST(DesktopListener, ConnectionsResetBeforeTheyAreServedDoNotPauseIt) {
    Listening desk(true);
    // Connections that wait to be accepted and are reset meanwhile, then a computer behind them.
    for (int i = 0; i < 20; ++i) {
        auto client = phone::PhoneClient::connect("127.0.0.1", desk.port);
        ASSERT_TRUE(client);
        const linger abort{1, 0};
        ::setsockopt(client->handle(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    auto computer = phone::PhoneClient::connect("127.0.0.1", desk.port);
    ASSERT_TRUE(computer);
    desk.loops.start();
    ASSERT_TRUE(
        computer->handshake(phone::new_phone_identity("PC-A"), proto::HandshakeMode::Desktop));
    EXPECT_EQ(desk.addresses(1, hang_limit), std::vector<std::string>{"127.0.0.1"});
}

TEST(DesktopListener, TakenPortIsTheListenersProblem) {
    asio::io_context io;
    asio::ip::tcp::acceptor taken(io, {asio::ip::address_v6::any(), 0});
    const std::uint16_t port = taken.local_endpoint().port();
    RuntimeLoops loops{1};
    auto problem = std::make_shared<ListenerProblem>();
    auto server = new_desktop_server(
        {.name = "PC-B",
         .identity = phone::new_phone_identity("PC-B"),
         .screen = nullptr,
         .input = nullptr,
         .clipboard = nullptr,
         .book = std::make_shared<DesktopAccess>(
             std::nullopt, std::map<std::string, DesktopGrant>{}, DesktopAccessServices{})});
    std::promise<void> done;
    asio::co_spawn(loops.first(), desktop_session_listener(server, loops, port, "", problem),
                   [&](std::exception_ptr) { done.set_value(); });
    loops.start();
    ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
    std::lock_guard lock(problem->mutex);
    EXPECT_EQ(problem->text,
              "Cannot receive desktop sessions: Address already in use (os error 98)");
    loops.stop();
}

}  // namespace
}  // namespace lumenvale::host::testing
