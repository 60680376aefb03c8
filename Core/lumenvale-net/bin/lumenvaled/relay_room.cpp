#include "lumenvale-net/bin/lumenvaled/relay_room.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/version.hpp>
#include <charconv>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "lumenvale-base/src/base64.h"
#include "lumenvale-base/src/crypto.h"

namespace lumenvale::daemon {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

bool is_end_of_stream(const boost::system::error_code& error) {
    return error == asio::error::eof || error == asio::ssl::error::stream_truncated ||
           error == beast::http::error::end_of_stream;
}

// The text in double quotes with its controls escaped; a long one is cut after `limit` bytes.
std::string quoted(std::string_view text, std::size_t limit = 256) {
    const bool cut = text.size() > limit;
    if (cut) text = text.substr(0, limit);
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F) {
            char code[8];
            std::snprintf(code, sizeof code, "\\u{%x}", c);
            out += code;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + (cut ? "\u2026\"" : "\"");
}

std::string byte_list(base::ByteView bytes) {
    constexpr std::size_t shown = 32;
    std::string out = "[";
    for (std::size_t i = 0; i < bytes.size() && i < shown; ++i) {
        if (i) out += ", ";
        out += std::to_string(bytes[i]);
    }
    if (bytes.size() > shown) out += ", \u2026 " + std::to_string(bytes.size()) + " bytes";
    return out + "]";
}

// Whether a runtime still takes what the lookup threads hand it. Each runtime (execution
// context) has one; it closes when the runtime shuts down, before any of the runtime's handlers
// is destroyed, so a thread that finishes late never hands anything to a runtime on its way out.
class LookupGate final : public asio::execution_context::service {
  public:
    struct State {
        std::mutex mutex;
        bool open = true;
    };

    inline static asio::execution_context::id id;

    explicit LookupGate(asio::execution_context& context)
        : asio::execution_context::service(context) {}

    const std::shared_ptr<State> state = std::make_shared<State>();

  private:
    void shutdown() override {
        std::lock_guard lock(state->mutex);
        state->open = false;
    }
};

using Endpoints = std::vector<tcp::endpoint>;

}  // namespace

// The answer of one lookup, handed from the lookup's thread to the room: the runtime's own
// channel, so that the room's task waits for it like for any other event, and `abort` closes it.
struct RelayRoom::Lookup {
    explicit Lookup(asio::any_io_executor executor) : answer(std::move(executor), 1) {}
    asio::experimental::concurrent_channel<void(boost::system::error_code, Endpoints)> answer;
};

namespace {

// The lookup thread: the resolver used synchronously, on a runtime of this thread's own, calls
// the system's resolver right here; the answer then goes to the room when the room still waits
// for it and its runtime still runs. The thread holds only a weak handle on the room's lookup
// (and a strong one on the gate).
void look_up(std::shared_ptr<LookupGate::State> gate, std::weak_ptr<RelayRoom::Lookup> lookup,
             std::string host, std::string port) {
    boost::system::error_code error;
    Endpoints endpoints;
    {
        asio::io_context own;
        tcp::resolver resolver(own);
        const auto results = resolver.resolve(host, port, error);
        for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    }
    std::lock_guard lock(gate->mutex);
    if (!gate->open) return;
    // Released under the gate's lock: the last handle may be this one.
    if (auto waiting = lookup.lock()) {
        (void)waiting->answer.try_send(error, std::move(endpoints));
    }
}

}  // namespace

std::string relay_bearer_token(std::string_view label, base::ByteView secret) {
    base::Bytes input(label.begin(), label.end());
    input.insert(input.end(), secret.begin(), secret.end());
    const auto digest = base::crypto::sha256(input);
    base::wipe(input.data(), input.size());
    return base::base64url_encode(digest);
}

std::expected<RelayUrl, std::string> parse_relay_url(std::string_view url) {
    const auto refuse = [&] {
        return std::unexpected("the relay URL " + quoted(url) + " isn't a wss:// URL");
    };
    constexpr std::string_view scheme = "wss://";
    if (url.size() < scheme.size()) return refuse();
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return refuse();
    }
    std::string_view rest = url.substr(scheme.size());
    const std::size_t path_at = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, path_at);
    RelayUrl out;
    out.target = path_at == std::string_view::npos ? "/" : std::string(rest.substr(path_at));
    if (out.target.front() == '?') out.target.insert(0, "/");
    if (authority.find('@') != std::string_view::npos) return refuse();
    std::string_view port_text;
    if (authority.starts_with("[")) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return refuse();
        out.host = std::string(authority.substr(1, close - 1));
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return refuse();
            port_text = after.substr(1);
        }
    } else {
        const auto colon = authority.rfind(':');
        out.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
    }
    if (out.host.empty()) return refuse();
    for (unsigned char c : out.target) {
        if (c <= 0x20 || c >= 0x7F) return refuse();
    }
    if (!port_text.empty()) {
        unsigned value = 0;
        const auto [end, error] =
            std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
        if (error != std::errc() || end != port_text.data() + port_text.size() || value == 0 ||
            value > 65535) {
            return refuse();
        }
        out.port = static_cast<std::uint16_t>(value);
    }
    return out;
}

RelayRoom::RelayRoom(asio::any_io_executor executor, const RelayTrust& trust)
    : tls_(std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client)),
      stream_(executor, *tls_) {
    tls_->set_options(asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
    boost::system::error_code error;
    if (trust.roots_pem.empty()) {
        tls_->set_default_verify_paths(error);
    } else {
        tls_->add_certificate_authority(asio::buffer(trust.roots_pem), error);
    }
    if (error) tls_error_ = "can't load the trusted roots: " + error.message();
    tls_->set_verify_mode(asio::ssl::verify_peer);
}

void RelayRoom::abort() {
    aborted_ = true;
    // The lookup's thread goes on; its answer, when it comes, finds the channel closed.
    if (lookup_) lookup_->answer.close();
    boost::system::error_code ignored;
    beast::get_lowest_layer(stream_).socket().close(ignored);
}

asio::awaitable<std::expected<void, std::string>> RelayRoom::write(base::ByteView bytes) {
    stream_.binary(true);
    auto [error, written] =
        co_await stream_.async_write(asio::buffer(bytes.data(), bytes.size()), use_tuple);
    (void)written;
    if (error) co_return std::unexpected(error.message());
    co_return std::expected<void, std::string>{};
}

bool is_ready_message(const RelayMessage& message) {
    return message.kind == RelayMessage::Kind::text &&
           base::as_text(message.payload) == std::string_view("ready");
}

std::string render_relay_message(const RelayMessage& message) {
    using Kind = RelayMessage::Kind;
    const std::string_view text(reinterpret_cast<const char*>(message.payload.data()),
                                message.payload.size());
    switch (message.kind) {
        case Kind::text:
            return "Text(" + quoted(text) + ")";
        case Kind::binary:
            return "Binary(" + byte_list(message.payload) + ")";
        case Kind::ping:
            return "Ping(" + byte_list(message.payload) + ")";
        case Kind::pong:
            return "Pong(" + byte_list(message.payload) + ")";
        case Kind::close:
            if (!message.code) return "Close(None)";
            return "Close(" + std::to_string(*message.code) + ", " + quoted(message.reason) + ")";
        case Kind::end:
            break;
    }
    return "End";
}

asio::awaitable<std::expected<void, std::string>> RelayRoom::open(std::string_view url_text,
                                                                  std::string_view token,
                                                                  std::string_view role,
                                                                  RelayLimits limits) {
    const auto aborted = [] { return std::unexpected(asio::error::make_error_code(asio::error::operation_aborted).message()); };
    auto url = parse_relay_url(url_text);
    if (!url) co_return std::unexpected(url.error());
    if (!tls_error_.empty()) co_return std::unexpected(tls_error_);
    if (aborted_) co_return aborted();
    const std::string authorization = "Bearer " + std::string(token);
    const std::string role_text(role);

    const auto executor = stream_.get_executor();
    auto& gate = asio::use_service<LookupGate>(asio::query(executor, asio::execution::context));
    lookup_ = std::make_shared<Lookup>(executor);
    try {
        std::thread(look_up, gate.state, std::weak_ptr<Lookup>(lookup_), url->host,
                    std::to_string(url->port))
            .detach();
    } catch (const std::system_error& error) {
        lookup_.reset();
        co_return std::unexpected(std::string(error.what()));
    }
    auto [resolve_error, endpoints] = co_await lookup_->answer.async_receive(use_tuple);
    lookup_.reset();
    if (aborted_) co_return aborted();
    if (resolve_error) co_return std::unexpected(resolve_error.message());
    auto& lowest = beast::get_lowest_layer(stream_);
    auto [connect_error, connected] = co_await asio::async_connect(
        lowest.socket(), endpoints, [this](const auto&, const auto&) { return !aborted_; },
        use_tuple);
    (void)connected;
    if (aborted_) co_return aborted();
    if (connect_error) co_return std::unexpected(connect_error.message());
    boost::system::error_code error;
    lowest.socket().set_option(tcp::no_delay(true), error);

    // The server's name goes out as SNI and must be the name its certificate was made for.
    SSL* ssl = stream_.next_layer().native_handle();
    boost::system::error_code address_error;
    (void)asio::ip::make_address(url->host, address_error);
    if (address_error && !SSL_set_tlsext_host_name(ssl, url->host.c_str())) {
        co_return std::unexpected(std::string("can't set the TLS server name"));
    }
    // The stream took its settings from the context when it was made: the checks are set on it.
    stream_.next_layer().set_verify_mode(asio::ssl::verify_peer);
    stream_.next_layer().set_verify_callback(asio::ssl::host_name_verification(url->host));
    auto [tls_error] =
        co_await stream_.next_layer().async_handshake(asio::ssl::stream_base::client, use_tuple);
    if (aborted_) co_return aborted();
    if (tls_error) co_return std::unexpected(tls_error.message());

    stream_.read_message_max(limits.message_bytes);
    stream_.auto_fragment(true);
    stream_.write_buffer_bytes(std::min(limits.frame_bytes, relay_buffer_bytes));
    stream_.set_option(websocket::stream_base::decorator(
        [authorization, role_text](websocket::request_type& request) {
            request.erase(beast::http::field::user_agent);
            request.set("authorization", authorization);
            request.set("x-lumenvale-role", role_text);
        }));
    std::string host_header =
        url->host.find(':') != std::string::npos ? "[" + url->host + "]" : url->host;
    if (url->port != 443) host_header += ":" + std::to_string(url->port);
    auto [upgrade_error] = co_await stream_.async_handshake(host_header, url->target, use_tuple);
    if (aborted_) co_return aborted();
    if (upgrade_error) co_return std::unexpected(upgrade_error.message());
    co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<RelayMessage, std::string>> read_relay_message(RelayRoom& room,
                                                                             base::Bytes& out) {
    beast::flat_buffer buffer;
    auto& stream = room.stream();
    auto [error, bytes] = co_await stream.async_read(buffer, use_tuple);
    RelayMessage message;
    if (error == websocket::error::closed) {
        message.kind = RelayMessage::Kind::close;
        const auto& reason = stream.reason();
        if (reason.code != websocket::close_code::none) {
            message.code = static_cast<int>(reason.code);
            message.reason = std::string(reason.reason.data(), reason.reason.size());
        }
        co_return message;
    }
    if (is_end_of_stream(error)) co_return message;  // Kind::end
    if (error) co_return std::unexpected(error.message());
    message.kind = stream.got_text() ? RelayMessage::Kind::text : RelayMessage::Kind::binary;
    const auto data = buffer.data();
    out.assign(static_cast<const std::uint8_t*>(data.data()),
               static_cast<const std::uint8_t*>(data.data()) + bytes);
    message.payload = out;
    co_return message;
}

asio::awaitable<std::expected<RelayMessage, std::string>> read_first_relay_message(
    RelayRoom& room) {
    // A ping or pong ends the wait: the callback keeps it and closes the connection, so the
    // read returns at once.
    auto control = std::make_shared<std::optional<RelayMessage>>();
    room.stream().control_callback(
        [control, &room](websocket::frame_type kind, beast::string_view payload) {
            if (kind == websocket::frame_type::close || control->has_value()) return;
            RelayMessage message;
            message.kind = kind == websocket::frame_type::ping ? RelayMessage::Kind::ping
                                                               : RelayMessage::Kind::pong;
            message.payload.assign(payload.begin(), payload.end());
            *control = std::move(message);
            room.abort();
        });
    base::Bytes bytes;
    auto message = co_await read_relay_message(room, bytes);
    room.stream().control_callback();
    if (control->has_value()) co_return std::move(**control);
    co_return message;
}

asio::awaitable<std::expected<void, std::string>> wait_for_ready(RelayRoom& room) {
    base::Bytes bytes;
    for (;;) {
        auto message = co_await read_relay_message(room, bytes);
        if (!message) co_return std::unexpected(message.error());
        using Kind = RelayMessage::Kind;
        if (message->kind == Kind::end) co_return std::unexpected(std::string(relay_closed_text));
        if (message->kind == Kind::ping || message->kind == Kind::pong) continue;
        if (is_ready_message(*message)) {
            co_return std::expected<void, std::string>{};
        }
        co_return std::unexpected(std::string(relay_said_text) + render_relay_message(*message));
    }
}

asio::awaitable<std::expected<void, std::string>> join_relay_connect(
    RelayRoom& room, const std::optional<std::string>& url_override, base::ByteView invite_secret) {
    const std::string url = url_override ? *url_override : std::string(built_in_relay_url);
    const std::string token = relay_bearer_token(invite_token_label, invite_secret);
    if (auto opened = co_await room.open(url, token, "client", join_relay_limits); !opened) {
        co_return opened;
    }
    co_return co_await wait_for_ready(room);
}

}  // namespace lumenvale::daemon
