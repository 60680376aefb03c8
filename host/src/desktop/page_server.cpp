#include "host/src/desktop/page_server.h"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "host/src/connection/record_reader.h"
#include "lumenvale-base/src/hex.h"
#include "lumenvale-base/src/utf8.h"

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

// Accepts the page's WebSocket on `socket` when its opening request passes the checks; 403
// without a body otherwise. None when refused or failed.
asio::awaitable<std::optional<PageSocket>> accept_viewer_websocket(tcp::socket socket,
                                                                   std::string_view token,
                                                                   std::string_view address) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    http::request_parser<http::empty_body> parser;
    parser.header_limit(page_peek_bytes);
    auto [error, read] = co_await http::async_read(stream, buffer, parser, use_tuple);
    if (error) co_return std::nullopt;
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
        co_return std::nullopt;
    }
    PageSocket page(std::move(stream));
    page.read_message_max(page_message_limit_bytes);
    page.auto_fragment(false);
    beast::websocket::permessage_deflate no_compression;
    page.set_option(no_compression);
    beast::get_lowest_layer(page).expires_never();
    auto [accept_error] = co_await page.async_accept(request, use_tuple);
    if (accept_error) co_return std::nullopt;
    co_return std::optional<PageSocket>(std::move(page));
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> serve_viewer_page(PageServerParts parts) {
    auto executor = co_await asio::this_coro::executor;
    tcp::acceptor listener(executor);
    boost::system::error_code error;
    const tcp::endpoint any_port(asio::ip::make_address_v4("127.0.0.1"), 0);
    listener.open(any_port.protocol(), error);
    if (!error) listener.bind(any_port, error);
    if (!error) listener.listen(asio::socket_base::max_listen_connections, error);
    if (error) co_return std::unexpected(socket_error_text(error));
    const auto local = listener.local_endpoint(error);
    if (error) co_return std::unexpected(socket_error_text(error));
    const std::string address = "127.0.0.1:" + std::to_string(local.port());
    const std::string token = new_page_token(*parts.random);
    if (parts.listening) parts.listening(address);
    if (!parts.open_browser || !parts.open_browser(viewer_url(address, token)))
        co_return std::unexpected(std::string(viewer_not_opened_text));

    // One deadline for every accept below, not renewed by serving a resource.
    asio::steady_timer deadline(executor, parts.connect_time);
    auto timed_out = std::make_shared<bool>(false);
    deadline.async_wait([&listener, timed_out](const boost::system::error_code& e) {
        if (e) return;
        *timed_out = true;
        boost::system::error_code ignored;
        listener.cancel(ignored);
    });
    for (;;) {
        auto [accept_error, connection] = co_await listener.async_accept(use_tuple);
        if (*timed_out) co_return std::unexpected(std::string(viewer_did_not_connect_text));
        if (accept_error) {
            deadline.cancel();
            co_return std::unexpected(socket_error_text(accept_error));
        }
        // The request is looked at without taking it off the socket: a session request then
        // goes whole to the WebSocket handshake.
        std::string peeked(page_peek_bytes, '\0');
        auto [wait_error] = co_await connection.async_wait(tcp::socket::wait_read, use_tuple);
        if (*timed_out) co_return std::unexpected(std::string(viewer_did_not_connect_text));
        if (wait_error) continue;
        const ssize_t got = ::recv(connection.native_handle(), peeked.data(), peeked.size(),
                                   MSG_PEEK | MSG_DONTWAIT);
        if (got < 0) continue;
        peeked.resize(static_cast<std::size_t>(got));
        const PageRequest kind = read_page_request(peeked, token);
        if (kind == PageRequest::session) {
            auto page = co_await accept_viewer_websocket(std::move(connection), token, address);
            if (*timed_out) co_return std::unexpected(std::string(viewer_did_not_connect_text));
            if (!page) continue;
            deadline.cancel();
            listener.close(error);
            co_return co_await parts.session(std::move(*page));
        }
        std::string answer;
        switch (kind) {
            case PageRequest::page:
                answer = page_answer("text/html", parts.resources.page, address);
                break;
            case PageRequest::script:
                answer = page_answer("text/javascript", parts.resources.script, address);
                break;
            case PageRequest::style:
                answer = page_answer("text/css", parts.resources.style, address);
                break;
            default:
                continue;  // closed without an answer
        }
        // The request is taken off the socket first: closing a socket with unread bytes would
        // reset the connection and could lose the answer on its way.
        (void)::recv(connection.native_handle(), peeked.data(), peeked.size(), MSG_DONTWAIT);
        auto [write_error, written] =
            co_await asio::async_write(connection, asio::buffer(answer), use_tuple);
        if (write_error) {
            deadline.cancel();
            co_return std::unexpected(socket_error_text(write_error));
        }
        connection.shutdown(tcp::socket::shutdown_send, error);
    }
}

}  // namespace lumenvale::host
