// The local page server of one viewer window: a one-window HTTP server on 127.0.0.1 that serves
// the viewer page, its script and its style sheet to the browser window it started, and accepts
// exactly one WebSocket connection from that page under a fresh random token, which it hands to
// the viewer session.
//
// Everything that reaches it is checked as outside input: any program of any account on this
// computer can connect to 127.0.0.1, and any web page the user opens can make the browser send
// requests there. A connection whose client belongs to another account is closed before
// anything is read from it (the token travels on the browser's command line, which every
// account can read). Only exact request lines are answered; the WebSocket is accepted only on
// the path with the window's token, from the page's own origin and for the server's own host,
// so a page of another origin cannot reach the session even when it learns the port. Each
// connection is served on its own, so one that stays silent holds up no other; when the page's
// WebSocket is accepted or the deadline passes, every other connection still open is closed.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "lumenvale-base/src/random.h"

namespace lumenvale::host {

using PageSocket = boost::beast::websocket::stream<boost::beast::tcp_stream>;

inline constexpr std::size_t page_peek_bytes = 8192;
inline constexpr std::size_t page_message_limit_bytes = 32768;
inline constexpr std::size_t page_buffer_bytes = 131072;
inline constexpr std::chrono::seconds page_connect_time{60};

inline constexpr std::string_view viewer_not_opened_text = "Could not open the viewer window";
inline constexpr std::string_view viewer_did_not_connect_text = "Viewer window did not connect";

enum class PageRequest { none, page, script, style, session };

// What the first bytes of a connection ask for: a session when they begin with
// "GET /session/<token> HTTP/1.1\r\n"; otherwise one of the three resources when the first line
// is exactly "GET / HTTP/1.1", "GET /desktop.js HTTP/1.1" or "GET /desktop.css HTTP/1.1" (one CR
// before its LF removed); none for anything else, and for bytes that are not UTF-8.
PageRequest read_page_request(std::string_view peeked, std::string_view token);

// The whole answer for a resource: the head (status, content type with "; charset=utf-8",
// length, no caching, no sniffing, the content security policy naming `server_address` as the
// only WebSocket target, no referrer) and the body.
std::string page_answer(std::string_view content_type, std::string_view body,
                        std::string_view server_address);

// Whether a WebSocket opening request may be accepted: its target is "/session/<token>", and
// its "origin" is "http://<server address>" and its "host" is "<server address>", both present
// and both plain visible text.
bool viewer_websocket_allowed(std::string_view target, std::optional<std::string_view> origin,
                              std::optional<std::string_view> host, std::string_view token,
                              std::string_view server_address);

// 32 random bytes as 64 lower-case hexadecimal digits.
std::string new_page_token(base::Random& random);

// "http://<server address>/#<token>".
std::string viewer_url(std::string_view server_address, std::string_view token);

struct PageResources {
    std::string page;    // text/html
    std::string script;  // text/javascript
    std::string style;   // text/css
};

struct PageServerParts {
    PageResources resources;
    // Opens the viewer URL in a browser window; false when none could be opened.
    std::function<bool(const std::string& url)> open_browser;
    // The viewer session on the accepted page connection; its error text, if any.
    std::function<boost::asio::awaitable<std::expected<void, std::string>>(PageSocket)> session;
    std::chrono::milliseconds connect_time = page_connect_time;
    base::Random* random = &base::system_random();
    // Called with the server's address once it listens (tests).
    std::function<void(const std::string& address)> listening;
};

// One viewer window's page server, from binding to the end of its session; the error text when
// it ended with one ("Viewer window did not connect", "Could not open the viewer window", a
// socket error, or the session's).
boost::asio::awaitable<std::expected<void, std::string>> serve_viewer_page(PageServerParts parts);

}  // namespace lumenvale::host
