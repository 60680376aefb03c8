// A relay room: one WebSocket connection over TLS to the relay service, named by a bearer token
// and entered in a role ("host" or "client"). The join reaches a Mac through one; the offsite
// rooms carry WireGuard datagrams through one per offsite device.
//
// `connect_relay_room` opens the connection: the URL's host and port over TCP, TLS with the
// server's certificate checked against the trusted roots and against the URL's host name (sent
// as SNI), then the WebSocket upgrade with the two headers and the room's size limits. The join
// then waits for "ready" with `wait_for_ready` (pings skipped); the offsite rooms use
// `wait_for_first_message`, where anything but "ready" fails.
//
// The relay's name is looked up on a thread of its own, never on the room's runtime: the
// system's resolver cannot be interrupted, so a lookup that hangs must hold up neither a room
// that gives up (`abort`) nor whoever releases the runtime.
//
// A room belongs to one task (one strand) at a time.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lumenvale-base/src/bytes.h"

namespace lumenvale::daemon {

inline constexpr std::string_view relay_path = "/v1/desktop-relay";
// The relay service this build talks to.
inline constexpr std::string_view built_in_relay_url = "wss://relay.lumenvale.net/v1/desktop-relay";
// The join's relay URL, when set.
inline constexpr std::string_view relay_url_variable = "LUMENVALE_RELAY";

inline constexpr std::string_view relay_closed_text = "the relay closed the connection";
inline constexpr std::string_view relay_said_text = "the relay said ";

// The invite-token label (28 bytes) and the room-id label (27 bytes), hashed before the secret.
inline constexpr std::string_view invite_token_label = "lumenvale computer invite v1";
inline constexpr std::string_view room_id_label = "lumenvale offsite relays v1";
static_assert(invite_token_label.size() == 28 && room_id_label.size() == 27);

struct RelayLimits {
    std::size_t message_bytes = 0;
    std::size_t frame_bytes = 0;
};
inline constexpr RelayLimits join_relay_limits{8388613, 16777216};
inline constexpr RelayLimits room_relay_limits{65535, 65535};
inline constexpr std::size_t relay_buffer_bytes = 128 * 1024;

// What decides whom the client trusts: the roots (PEM text; empty: the system's root store) and
// the URL the offsite rooms use. The program fills it from the built-in values; tests replace
// them.
struct RelayTrust {
    std::string roots_pem;
    std::string room_url = std::string(built_in_relay_url);
};

// SHA-256 of the label followed by the secret, in URL-safe base64 without padding (43
// characters).
std::string relay_bearer_token(std::string_view label, base::ByteView secret);

struct RelayUrl {
    std::string host;  // without brackets for IPv6
    std::uint16_t port = 443;
    std::string target;  // the path (and query)
};
// A "wss://host[:port]/path" URL; the error text for anything else.
std::expected<RelayUrl, std::string> parse_relay_url(std::string_view url);

class RelayRoom {
  public:
    // Asio's TLS stream under the WebSocket: Beast's own wrapper of it declares its teardown
    // twice in a way clang refuses as ambiguous. A client masks every frame into one buffer
    // before writing, so the wrapper's write coalescing would gain nothing here.
    using Stream = boost::beast::websocket::stream<boost::asio::ssl::stream<boost::beast::tcp_stream>>;

    // A room not yet connected, trusting `trust`'s roots.
    RelayRoom(boost::asio::any_io_executor executor, const RelayTrust& trust);

    // Steps 1 to 5: TCP, TLS, WebSocket upgrade with the token and role headers. No time limit
    // of its own: `abort` ends it.
    boost::asio::awaitable<std::expected<void, std::string>> open(std::string_view url,
                                                                  std::string_view token,
                                                                  std::string_view role,
                                                                  RelayLimits limits);

    Stream& stream() { return stream_; }
    // Ends whatever the room is doing: a name lookup, a connection or a read or write that waits
    // on it fails, and so does every later step. Safe from the room's own strand.
    void abort();
    bool aborted() const { return aborted_; }

    // Writes one binary message holding `bytes`.
    boost::asio::awaitable<std::expected<void, std::string>> write(base::ByteView bytes);

    // The lookup of the relay's name that `open` waits for (defined in the source).
    struct Lookup;

  private:
    std::shared_ptr<boost::asio::ssl::context> tls_;
    std::string tls_error_;
    std::shared_ptr<Lookup> lookup_;  // while `open` waits for it
    Stream stream_;
    bool aborted_ = false;
};

// One message the relay sent, as the room's reader met it.
struct RelayMessage {
    enum class Kind { text, binary, ping, pong, close, end } kind = Kind::end;
    base::Bytes payload;         // text or binary bytes, a ping's or pong's payload
    std::optional<int> code;     // a close frame's code
    std::string reason;          // a close frame's reason
};
// "Text(\"Ready\")", "Binary([1, 2])", "Close(1000, \"bye\")", "Ping([])".
// True only for the text message that is exactly "ready".
bool is_ready_message(const RelayMessage& message);
std::string render_relay_message(const RelayMessage& message);

// The first message of an offsite room: whatever the relay sends first, pings and pongs
// included (they end the wait, where the join's wait skips them).
boost::asio::awaitable<std::expected<RelayMessage, std::string>> read_first_relay_message(
    RelayRoom& room);

// Reads the next message of any kind (pings and pongs included). A read error is its text.
boost::asio::awaitable<std::expected<RelayMessage, std::string>> read_relay_message(
    RelayRoom& room, base::Bytes& buffer);

// The join's wait: pings and pongs skipped, "ready" opens the room; the end of the stream is
// "the relay closed the connection", any other message "the relay said " and its rendering.
boost::asio::awaitable<std::expected<void, std::string>> wait_for_ready(RelayRoom& room);

// The join's relay connection on `room`: the URL of LUMENVALE_RELAY (`url_override`) or the
// built-in one, the invite token, role "client", the join's limits, then "ready".
boost::asio::awaitable<std::expected<void, std::string>> join_relay_connect(
    RelayRoom& room, const std::optional<std::string>& url_override, base::ByteView invite_secret);

}  // namespace lumenvale::daemon
