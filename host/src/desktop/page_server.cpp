#include "host/src/desktop/page_server.h"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <map>
#include <memory>

#include "host/src/connection/record_reader.h"
#include "lumenvale-base/src/hex.h"
#include "lumenvale-base/src/utf8.h"
#include "platform/src/connection_owner.h"

namespace lumenvale::host {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

bool is_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const base::utf8::Decoded one = base::utf8::decode(text, i);
        if (one.length == 0) return false;
        i += one.length;
    }
    return true;
}

bool is_visible_text(std::string_view text) {
    for (char c : text)
        if (c < 0x20 || c > 0x7E) return false;
    return true;
}

}  // namespace

PageRequest read_page_request(std::string_view peeked, std::string_view token) {
    if (!is_utf8(peeked)) return PageRequest::none;
    const std::string session_line = "GET /session/" + std::string(token) + " HTTP/1.1\r\n";
    if (peeked.starts_with(session_line)) return PageRequest::session;
    const auto end = peeked.find('\n');
    if (end == std::string_view::npos) return PageRequest::none;
    std::string_view line = peeked.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line == "GET / HTTP/1.1") return PageRequest::page;
    if (line == "GET /desktop.js HTTP/1.1") return PageRequest::script;
    if (line == "GET /desktop.css HTTP/1.1") return PageRequest::style;
    return PageRequest::none;
}

std::string page_answer(std::string_view content_type, std::string_view body,
                        std::string_view server_address) {
    std::string answer = "HTTP/1.1 200 OK\r\n";
    answer.append("Content-Type: ").append(content_type).append("; charset=utf-8\r\n");
    answer.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
    answer.append("Connection: close\r\n");
    answer.append("Cache-Control: no-store\r\n");
    answer.append("X-Content-Type-Options: nosniff\r\n");
    answer.append(
        "Content-Security-Policy: default-src 'none'; script-src 'self'; style-src 'self'; "
        "connect-src ws://");
    answer.append(server_address).append("; frame-ancestors 'none'\r\n");
    answer.append("Referrer-Policy: no-referrer\r\n\r\n");
    answer.append(body);
    return answer;
}

bool viewer_websocket_allowed(std::string_view target, std::optional<std::string_view> origin,
                              std::optional<std::string_view> host, std::string_view token,
                              std::string_view server_address) {
    if (target != "/session/" + std::string(token)) return false;
    if (!origin || !is_visible_text(*origin) || *origin != "http://" + std::string(server_address))
        return false;
    if (!host || !is_visible_text(*host) || *host != server_address) return false;
    return true;
}

std::string new_page_token(base::Random& random) {
    base::ByteArray<32> bytes{};
    random.fill(bytes);
    return base::key_to_hex(bytes);
}

std::string viewer_url(std::string_view server_address, std::string_view token) {
    return "http://" + std::string(server_address) + "/#" + std::string(token);
}

namespace {

// What the tasks of one page server share: the listener, the one deadline, the connections
// still being looked at, and how the waiting ended. Every task and handler holds it by shared
// ownership and looks at `finished` first, so one that runs late (a deadline already expired
// when it was cancelled, a connection's task woken by its closing) touches nothing that is gone.
// The window's tasks run on one loop, so none of this is touched by two threads at once.
struct PageServerState {
    explicit PageServerState(const asio::any_io_executor& executor)
        : listener(executor), deadline(executor) {}

    tcp::acceptor listener;
    asio::steady_timer deadline;
    std::string token;
    std::string address;
    PageResources resources;
    // The server no longer waits for its page: no task may start anything new.
    bool finished = false;
    // How the waiting ended, once it has: the page's connection, or the server's error.
    std::optional<std::expected<PageSocket, std::string>> outcome;
    // The connections whose tasks are still running, each by its number.
    std::map<std::uint64_t, std::shared_ptr<PageSocket>> connections;
    std::uint64_t next_connection = 0;

    // Ends the waiting with `result`, unless it has ended already: the accept loop wakes and
    // finishes.
    void end_waiting(std::expected<PageSocket, std::string> result) {
        if (finished || outcome) return;
        outcome.emplace(std::move(result));
        boost::system::error_code ignored;
        listener.close(ignored);
    }

    // Stops waiting: no further connection is accepted, the deadline is dropped, and every
    // connection still held is closed (its task then ends at its next step).
    void finish() {
        finished = true;
        boost::system::error_code ignored;
        listener.close(ignored);
        deadline.cancel();
        for (auto& [number, connection] : connections)
            beast::get_lowest_layer(*connection).socket().close(ignored);
        connections.clear();
    }
};

// Takes a connection's entry out of the shared state when its task ends, however it ends.
struct HeldConnection {
    std::shared_ptr<PageServerState> state;
    std::uint64_t number;
    ~HeldConnection() { state->connections.erase(number); }
};

// Accepts the page's WebSocket on `page` when its opening request passes the checks; 403
// without a body otherwise. False when refused or failed.
asio::awaitable<bool> accept_viewer_websocket(PageSocket& page, std::string_view token,
                                              std::string_view address) {
    auto& stream = page.next_layer();
    beast::flat_buffer buffer;
    http::request_parser<http::empty_body> parser;
    parser.header_limit(page_peek_bytes);
    auto [error, read] = co_await http::async_read(stream, buffer, parser, use_tuple);
    if (error) co_return false;
    const auto& request = parser.get();
    std::optional<std::string_view> origin;
    std::optional<std::string_view> host;
    if (auto found = request.find(http::field::origin); found != request.end())
        origin = std::string_view(found->value().data(), found->value().size());
    if (auto found = request.find(http::field::host); found != request.end())
        host = std::string_view(found->value().data(), found->value().size());
    const std::string_view target(request.target().data(), request.target().size());
    if (!beast::websocket::is_upgrade(request) ||
        !viewer_websocket_allowed(target, origin, host, token, address)) {
        http::response<http::empty_body> refusal{http::status::forbidden, 11};
        refusal.set(http::field::connection, "close");
        refusal.content_length(0);
        (void)co_await http::async_write(stream, refusal, use_tuple);
        co_return false;
    }
    page.read_message_max(page_message_limit_bytes);
    page.auto_fragment(false);
    beast::websocket::permessage_deflate no_compression;
    page.set_option(no_compression);
    beast::get_lowest_layer(page).expires_never();
    auto [accept_error] = co_await page.async_accept(request, use_tuple);
    co_return !accept_error;
}

// One accepted connection, served on its own so that a connection that stays silent holds up
// no other: a resource is answered, the page's WebSocket ends the waiting, anything else is
// closed without an answer.
asio::awaitable<void> serve_page_connection(std::shared_ptr<PageServerState> state,
                                            std::uint64_t number,
                                            std::shared_ptr<PageSocket> page) {
    const HeldConnection held{state, number};
    tcp::socket& connection = beast::get_lowest_layer(*page).socket();

    // The request is looked at without taking it off the socket: a session request then goes
    // whole to the WebSocket handshake.
    std::string peeked(page_peek_bytes, '\0');
    auto [wait_error] = co_await connection.async_wait(tcp::socket::wait_read, use_tuple);
    if (wait_error || state->finished) co_return;
    const ssize_t got =
        ::recv(connection.native_handle(), peeked.data(), peeked.size(), MSG_PEEK | MSG_DONTWAIT);
    if (got < 0) co_return;
    peeked.resize(static_cast<std::size_t>(got));
    const PageRequest kind = read_page_request(peeked, state->token);
    if (kind == PageRequest::session) {
        const bool accepted = co_await accept_viewer_websocket(*page, state->token, state->address);
        if (!accepted || state->finished || state->outcome) co_return;
        // The page's connection leaves the held ones before it is handed on.
        state->connections.erase(number);
        state->end_waiting(std::move(*page));
        co_return;
    }
    std::string answer;
    switch (kind) {
        case PageRequest::page:
            answer = page_answer("text/html", state->resources.page, state->address);
            break;
        case PageRequest::script:
            answer = page_answer("text/javascript", state->resources.script, state->address);
            break;
        case PageRequest::style:
            answer = page_answer("text/css", state->resources.style, state->address);
            break;
        default:
            co_return;  // closed without an answer
    }
    // The request is taken off the socket first: closing a socket with unread bytes would reset
    // the connection and could lose the answer on its way.
    (void)::recv(connection.native_handle(), peeked.data(), peeked.size(), MSG_DONTWAIT);
    auto [write_error, written] =
        co_await asio::async_write(connection, asio::buffer(answer), use_tuple);
    if (state->finished) co_return;
    if (write_error) {
        state->end_waiting(std::unexpected(socket_error_text(write_error)));
        co_return;
    }
    boost::system::error_code ignored;
    connection.shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> serve_viewer_page(PageServerParts parts) {
    auto executor = co_await asio::this_coro::executor;
    auto state = std::make_shared<PageServerState>(executor);
    tcp::acceptor& listener = state->listener;
    boost::system::error_code error;
    const tcp::endpoint any_port(asio::ip::make_address_v4("127.0.0.1"), 0);
    listener.open(any_port.protocol(), error);
    if (!error) listener.bind(any_port, error);
    if (!error) listener.listen(asio::socket_base::max_listen_connections, error);
    if (error) co_return std::unexpected(socket_error_text(error));
    const auto local = listener.local_endpoint(error);
    if (error) co_return std::unexpected(socket_error_text(error));
    state->address = "127.0.0.1:" + std::to_string(local.port());
    state->token = new_page_token(*parts.random);
    state->resources = std::move(parts.resources);
    if (parts.listening) parts.listening(state->address);
    if (!parts.open_browser || !parts.open_browser(viewer_url(state->address, state->token)))
        co_return std::unexpected(std::string(viewer_not_opened_text));

    // One deadline for every connection below, not renewed by serving a resource.
    state->deadline.expires_after(parts.connect_time);
    state->deadline.async_wait([state](const boost::system::error_code& e) {
        if (e || state->finished) return;
        state->end_waiting(std::unexpected(std::string(viewer_did_not_connect_text)));
    });
    for (;;) {
        auto [accept_error, connection] = co_await listener.async_accept(use_tuple);
        if (state->outcome) break;
        if (accept_error) {
            state->end_waiting(std::unexpected(socket_error_text(accept_error)));
            break;
        }
        // Only this account's programs are served: another account that learnt the token (a
        // browser's command line is open to every account) is closed before anything is read.
        const auto client = connection.remote_endpoint(error);
        const auto server = error ? tcp::endpoint{} : connection.local_endpoint(error);
        if (error || !platform::tcp_client_is_own_account(client, server)) continue;
        const std::uint64_t number = state->next_connection++;
        auto page = std::make_shared<PageSocket>(std::move(connection));
        state->connections.emplace(number, page);
        asio::co_spawn(executor, serve_page_connection(state, number, std::move(page)),
                       asio::detached);
    }
    state->finish();
    auto outcome = std::move(*state->outcome);
    if (!outcome) co_return std::unexpected(std::move(outcome.error()));
    co_return co_await parts.session(std::move(*outcome));
}

}  // namespace lumenvale::host
