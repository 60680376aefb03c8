// A viewer window's page server over real TCP: the exact answers to the three resources, the
// requests it leaves unanswered, the WebSocket's token, origin and host checks, the one session
// it accepts, the one deadline for its page to connect, connections that stay silent, and
// clients of another account.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <future>
#include <thread>

#include "host/src/desktop/page_server.h"
#include "host/tests/support/processes.h"

namespace lumenvale::host {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace std::chrono_literals;

// Hands out the bytes 0x10, 0x11, ... so the token is known.
class CountingRandom final : public base::Random {
  public:
    void fill(base::MutableByteView out) override {
        for (auto& byte : out) byte = next_++;
    }

  private:
    std::uint8_t next_ = 0x10;
};

constexpr std::string_view token =
    "101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f";

// A page server on a loop of its own thread; the session echoes one text message and ends.
struct PageServer {
    CountingRandom random;
    asio::io_context loop;
    std::promise<std::string> address_promise;
    std::promise<std::string> url_promise;
    std::string address;
    std::string url;
    std::promise<std::expected<void, std::string>> ended_promise;
    std::future<std::expected<void, std::string>> ended = ended_promise.get_future();
    std::atomic<int> sessions{0};
    std::thread thread;

    explicit PageServer(std::chrono::milliseconds connect_time = 60s) {
        PageServerParts parts;
        parts.resources = {"<!doctype html><title>Remote Desktop</title>", "console.log('é');",
                           "body{margin:0}"};
        parts.random = &random;
        parts.connect_time = connect_time;
        parts.listening = [this](const std::string& a) { address_promise.set_value(a); };
        parts.open_browser = [this](const std::string& u) {
            url_promise.set_value(u);
            return true;
        };
        parts.session =
            [this](PageSocket page) -> asio::awaitable<std::expected<void, std::string>> {
            sessions.fetch_add(1);
            beast::flat_buffer buffer;
            auto [error, size] =
                co_await page.async_read(buffer, asio::as_tuple(asio::use_awaitable));
            if (error) co_return std::unexpected(error.message());
            page.text(true);
            (void)co_await page.async_write(buffer.data(), asio::as_tuple(asio::use_awaitable));
            co_return std::expected<void, std::string>{};
        };
        asio::co_spawn(loop, serve_viewer_page(std::move(parts)),
                       [this](std::exception_ptr, std::expected<void, std::string> result) {
                           ended_promise.set_value(std::move(result));
                       });
        thread = std::thread([this] { loop.run(); });
        address = address_promise.get_future().get();
        // The browser is opened right after the listener reports its address, on the loop's
        // thread: wait for that too.
        url = url_promise.get_future().get();
    }
    ~PageServer() {
        loop.stop();
        thread.join();
    }
    std::uint16_t port() const { return static_cast<std::uint16_t>(std::stoi(address.substr(10))); }
};

int connect_to(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return fd;
}

// Sends `request` and reads until the server closes; none when the connection fails.
std::optional<std::string> exchange(std::uint16_t port, const std::string& request) {
    const int fd = connect_to(port);
    if (fd < 0) return std::nullopt;
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        answer.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return answer;
}

std::string head_for(const PageServer& server, std::string_view type, std::size_t length) {
    return "HTTP/1.1 200 OK\r\nContent-Type: " + std::string(type) +
           "; charset=utf-8\r\nContent-Length: " + std::to_string(length) +
           "\r\nConnection: close\r\nCache-Control: no-store\r\nX-Content-Type-Options: "
           "nosniff\r\nContent-Security-Policy: default-src 'none'; script-src 'self'; "
           "style-src 'self'; connect-src ws://" +
           server.address + "; frame-ancestors 'none'\r\nReferrer-Policy: no-referrer\r\n\r\n";
}

TEST(PageServer, ServesExactlyItsThreeResources) {
    PageServer server;
    EXPECT_EQ(server.url, "http://" + server.address + "/#" + std::string(token));
    EXPECT_TRUE(server.address.starts_with("127.0.0.1:"));

    // The script's length counts bytes: "é" is two.
    EXPECT_EQ(exchange(server.port(), "GET /desktop.js HTTP/1.1\r\nHost: x\r\n\r\n"),
              head_for(server, "text/javascript", 18) + "console.log('é');");
    EXPECT_EQ(exchange(server.port(), "GET / HTTP/1.1\n\n"),
              head_for(server, "text/html", 44) + "<!doctype html><title>Remote Desktop</title>");
    EXPECT_EQ(exchange(server.port(), "GET /desktop.css HTTP/1.1\r\n\r\n"),
              head_for(server, "text/css", 14) + "body{margin:0}");

    for (const std::string& request : std::vector<std::string>{
             "GET /favicon.ico HTTP/1.1\r\n\r\n", "GET /?x=1 HTTP/1.1\r\n\r\n",
             "POST / HTTP/1.1\r\n\r\n", "GET / HTTP/1.0\r\n\r\n", "GET / HTTP/1.1",
             "GET /desktop.js HTTP/1.1 \r\n\r\n",
             "GET /session/" + std::string(token) + " HTTP/1.1\n\n",
             "GET /session/" + std::string(63, 'a') + "0 HTTP/1.1\r\nUpgrade: websocket\r\n\r\n",
             std::string("GET / HTTP/1.1\r\n\xff\r\n\r\n")}) {
        EXPECT_EQ(exchange(server.port(), request), "") << request;
    }
}

TEST(PageServer, RequestLines) {
    const struct {
        std::string text;
        PageRequest kind;
    } cases[] = {
        {"GET / HTTP/1.1\r\n", PageRequest::page},
        {"GET / HTTP/1.1\n", PageRequest::page},
        {"GET / HTTP/1.1\r\r\n", PageRequest::none},
        {"GET /desktop.css HTTP/1.1\r\nHost: a\r\n\r\n", PageRequest::style},
        {"GET /session/" + std::string(token) + " HTTP/1.1\r\n", PageRequest::session},
        {"GET /session/" + std::string(token) + " HTTP/1.1\n", PageRequest::none},
        {"GET /session/" + std::string(token) + "0 HTTP/1.1\r\n", PageRequest::none},
        {"get / HTTP/1.1\r\n", PageRequest::none},
        {"", PageRequest::none},
        {"GET / HTTP/1.1\r\n\xc3", PageRequest::none},  // cut inside a character: not UTF-8
    };
    for (const auto& c : cases) EXPECT_EQ(read_page_request(c.text, token), c.kind) << c.text;
}

std::string upgrade_request(std::string_view path, std::optional<std::string> origin,
                            std::optional<std::string> host) {
    std::string request = "GET " + std::string(path) +
                          " HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                          "Sec-WebSocket-Version: 13\r\n";
    if (origin) request += "Origin: " + *origin + "\r\n";
    if (host) request += "Host: " + *host + "\r\n";
    request += "\r\n";
    return request;
}

// Sends `request` on `fd` and reads up to the end of the answer's head (or of the connection)
// into `answer`; its length. No allocation: also used in a forked child.
std::size_t send_and_read_head(int fd, const std::string& request, char* answer, std::size_t room) {
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::size_t length = 0;
    while (length < room) {
        const ssize_t got = ::recv(fd, answer + length, room - length, 0);
        if (got <= 0) break;
        length += static_cast<std::size_t>(got);
        if (std::string_view(answer, length).find("\r\n\r\n") != std::string_view::npos) break;
    }
    return length;
}

// Opens the page's WebSocket with these headers; the status line of the answer.
std::string open_socket(const PageServer& server, std::string_view path,
                        std::optional<std::string> origin, std::optional<std::string> host) {
    const std::string request = upgrade_request(path, std::move(origin), std::move(host));
    const int fd = connect_to(server.port());
    char buffer[1024];
    const std::size_t length = send_and_read_head(fd, request, buffer, sizeof buffer);
    ::close(fd);
    const std::string answer(buffer, length);
    return answer.substr(0, answer.find("\r\n"));
}

// The page's WebSocket from the test itself, which sends one text and reads the session's echo;
// the echo, or what went wrong. Gives up after 30 s, so a server that never answers fails the
// test instead of hanging it.
std::string echo_through_page(const PageServer& server, const std::string& text) {
    asio::io_context client;
    std::string result = "no answer";
    auto talk = [&]() -> asio::awaitable<void> {
        constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
        beast::websocket::stream<asio::ip::tcp::socket> page(client);
        const asio::ip::tcp::endpoint to(asio::ip::make_address("127.0.0.1"), server.port());
        if (auto [e] = co_await page.next_layer().async_connect(to, use_tuple); e) {
            result = "connect: " + e.message();
            co_return;
        }
        page.set_option(
            beast::websocket::stream_base::decorator([&](beast::websocket::request_type& r) {
                r.set(beast::http::field::origin, "http://" + server.address);
            }));
        const std::string path = "/session/" + std::string(token);
        if (auto [e] = co_await page.async_handshake(server.address, path, use_tuple); e) {
            result = "handshake: " + e.message();
            co_return;
        }
        if (auto [e, n] = co_await page.async_write(asio::buffer(text), use_tuple); e) {
            result = "write: " + e.message();
            co_return;
        }
        beast::flat_buffer echoed;
        if (auto [e, n] = co_await page.async_read(echoed, use_tuple); e) {
            result = "read: " + e.message();
            co_return;
        }
        result = beast::buffers_to_string(echoed.data());
    };
    asio::co_spawn(client, talk(), asio::detached);
    client.run_for(30s);
    return result;
}

// Whether the server closes `fd`: its reads end with the end of the stream (not the socket's
// 10-second read limit, which only ends a hang).
bool closed_by_server(int fd) {
    char byte;
    for (;;) {
        const ssize_t got = ::recv(fd, &byte, 1, 0);
        if (got == 0) return true;
        if (got < 0) return errno == ECONNRESET;
    }
}

TEST(PageServer, WebSocketOnlyFromItsOwnPage) {
    PageServer server;
    const std::string path = "/session/" + std::string(token);
    const std::string origin = "http://" + server.address;
    const std::string other_port = "http://127.0.0.1:" + std::to_string(server.port() + 1);
    EXPECT_EQ(open_socket(server, path, other_port, server.address), "HTTP/1.1 403 Forbidden");
    EXPECT_EQ(open_socket(server, path, std::nullopt, server.address), "HTTP/1.1 403 Forbidden");
    EXPECT_EQ(open_socket(server, path, origin, std::nullopt), "HTTP/1.1 403 Forbidden");
    EXPECT_EQ(open_socket(server, path, origin, "localhost:" + std::to_string(server.port())),
              "HTTP/1.1 403 Forbidden");
    EXPECT_EQ(open_socket(server, path, "null", server.address), "HTTP/1.1 403 Forbidden");
    EXPECT_EQ(server.sessions.load(), 0);

    // The page itself: its session runs and the listener closes.
    EXPECT_EQ(echo_through_page(server, "{\"hello\":1}"), "{\"hello\":1}");
    EXPECT_TRUE(server.ended.get());
    EXPECT_EQ(server.sessions.load(), 1);
    EXPECT_EQ(connect_to(server.port()), -1) << "a second page cannot connect";
}

TEST(PageServer, PageThatDoesNotConnectInTimeEndsTheWindow) {
    PageServer server(700ms);
    // Serving resources does not extend the deadline.
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(exchange(server.port(), "GET / HTTP/1.1\r\n\r\n")->empty());
    const auto ended = server.ended.get();
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error(), "Viewer window did not connect");
}

// Two connections that then stay silent: one that sends nothing (as a browser's speculative
// connections may) and one whose session request stops half-way through its head.
std::pair<int, int> open_silent_connections(const PageServer& server) {
    const int silent = connect_to(server.port());
    const int half = connect_to(server.port());
    const std::string half_request =
        "GET /session/" + std::string(token) + " HTTP/1.1\r\nHost: " + server.address + "\r\n";
    if (half >= 0) (void)::send(half, half_request.data(), half_request.size(), MSG_NOSIGNAL);
    return {silent, half};
}

TEST(PageServer, ConnectionsThatStaySilentHoldUpNoOne) {
    PageServer server;
    // Connections that stay silent come first.
    const auto [silent, half] = open_silent_connections(server);
    ASSERT_GE(silent, 0);
    ASSERT_GE(half, 0);

    // Resources are still served, and the page's WebSocket is accepted.
    EXPECT_EQ(exchange(server.port(), "GET /desktop.css HTTP/1.1\r\n\r\n"),
              head_for(server, "text/css", 14) + "body{margin:0}");
    EXPECT_EQ(echo_through_page(server, "{\"hello\":2}"), "{\"hello\":2}");
    ASSERT_EQ(server.ended.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(server.ended.get());
    EXPECT_EQ(server.sessions.load(), 1);
    // Once the page has its session, the server lets go of the others.
    EXPECT_TRUE(closed_by_server(silent));
    EXPECT_TRUE(closed_by_server(half));
    ::close(silent);
    ::close(half);
}

TEST(PageServer, DeadlineEndsTheWindowAndClosesWhatItHolds) {
    PageServer server(700ms);
    const auto [silent, half] = open_silent_connections(server);
    ASSERT_GE(silent, 0);
    ASSERT_GE(half, 0);

    ASSERT_EQ(server.ended.wait_for(30s), std::future_status::ready)
        << "an open connection holds the server past its deadline";
    const auto ended = server.ended.get();
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error(), "Viewer window did not connect");
    EXPECT_TRUE(closed_by_server(silent));
    EXPECT_TRUE(closed_by_server(half));
    EXPECT_EQ(server.sessions.load(), 0);
    ::close(silent);
    ::close(half);
}

// What a client of the unprivileged account gets for the page's own WebSocket request (right
// token, origin and host): 0 when the server closes without an answer, 1 for "101", 2 for
// another answer, 3 when it cannot connect, 255 when the test cannot run as that account.
int open_socket_as_other_account(const PageServer& server) {
    const std::string request = upgrade_request("/session/" + std::string(token),
                                                "http://" + server.address, server.address);
    const std::uint16_t port = server.port();
    return testing::run_as(testing::other_uid, [&] {
        const int fd = connect_to(port);
        if (fd < 0) return 3;
        char answer[1024];
        const std::size_t length = send_and_read_head(fd, request, answer, sizeof answer);
        if (length == 0) return 0;
        return std::string_view(answer, length).starts_with("HTTP/1.1 101 ") ? 1 : 2;
    });
}

TEST(PageServer, AnotherAccountWithTheTokenIsNotServed) {
    if (::geteuid() != 0) GTEST_SKIP() << "running a client as another account needs root";
    PageServer server;
    const int other = open_socket_as_other_account(server);
    if (other == 255) GTEST_SKIP() << "a child could not change to account " << testing::other_uid;
    EXPECT_EQ(other, 0) << "another account's client was answered (1: it got its session)";
    EXPECT_EQ(server.sessions.load(), 0);
    // The window's own page still gets its session.
    EXPECT_EQ(echo_through_page(server, "{\"hello\":3}"), "{\"hello\":3}");
    EXPECT_TRUE(server.ended.get());
    EXPECT_EQ(server.sessions.load(), 1);
}

}  // namespace
}  // namespace lumenvale::host
