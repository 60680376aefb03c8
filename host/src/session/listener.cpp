#include "host/src/session/listener.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <tuple>

#include "host/src/session/session_connection.h"
#include "lumenvale-proto/src/frame.h"
#include "lumenvale-proto/src/handshake_message.h"

namespace lumenvale::host {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// TCP keep-alive: idle time before the first probe and time between probes.
constexpr int keep_alive_idle_seconds = 10;
constexpr int keep_alive_interval_seconds = 5;

void set_session_socket_options(tcp::socket& socket) {
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    socket.set_option(asio::socket_base::keep_alive(true), ignored);
    const int handle = socket.native_handle();
    ::setsockopt(handle, IPPROTO_TCP, TCP_KEEPIDLE, &keep_alive_idle_seconds,
                 sizeof keep_alive_idle_seconds);
    ::setsockopt(handle, IPPROTO_TCP, TCP_KEEPINTVL, &keep_alive_interval_seconds,
                 sizeof keep_alive_interval_seconds);
}

base::Bytes handshake_frame(const proto::HandshakeMessage& message) {
    return proto::build_frame(proto::handshake_frame_kind,
                              proto::encode_handshake_message(message));
}

base::Bytes rejected_record(const proto::HandshakeError& error) {
    return handshake_frame(proto::Rejected{proto::name_handshake_error(error)});
}

asio::awaitable<std::expected<void, std::string>> write_all(tcp::socket& socket,
                                                            const base::Bytes& bytes) {
    // A handshake message fits into the socket's buffer: written without waiting, it needs no
    // completion queued to the runtime (which would wake another thread to resume this task).
    boost::system::error_code error;
    if (!socket.non_blocking()) socket.non_blocking(true, error);
    std::size_t written = error ? 0 : socket.write_some(asio::buffer(bytes), error);
    if (!error && written == bytes.size()) co_return std::expected<void, std::string>{};
    if (error && error != asio::error::would_block && error != asio::error::try_again) {
        co_return std::unexpected(socket_error_text(error));
    }
    std::tie(error, written) = co_await asio::async_write(
        socket, asio::buffer(bytes.data() + written, bytes.size() - written),
        asio::as_tuple(asio::use_awaitable));
    if (error) co_return std::unexpected(socket_error_text(error));
    co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<proto::HandshakeMessage, std::string>> read_handshake_record(
    Connection& connection) {
    RecordRead read = co_await connection.reader.read_record(connection.socket);
    if (!read) co_return std::unexpected(std::move(read.error()));
    const auto* record = std::get_if<RecordView>(&*read);
    if (record == nullptr) co_return std::unexpected(std::string(closed_during_handshake_text));
    if (record->kind != proto::handshake_frame_kind) {
        co_return std::unexpected(std::string(sealed_before_handshake_text));
    }
    auto message = proto::decode_handshake_message(record->payload);
    if (!message) {
        co_return std::unexpected(
            proto::describe_handshake_error(proto::HandshakeError::unexpected_message()));
    }
    co_return std::move(*message);
}

// The server side of the handshake: commit, hello, reveal, finish.
asio::awaitable<std::expected<proto::HandshakeOutcome, std::string>> run_server_handshake(
    const SessionServer& server, Connection& connection) {
    proto::ServerHandshake state = proto::start_server_handshake(server.identity);
    auto commit = co_await read_handshake_record(connection);
    if (!commit) co_return std::unexpected(std::move(commit.error()));
    auto hello = proto::answer_client_commit(state, *commit);
    if (!hello) {
        (void)co_await write_all(connection.socket, rejected_record(hello.error()));
        co_return std::unexpected(proto::describe_handshake_error(hello.error()));
    }
    if (auto written = co_await write_all(connection.socket, handshake_frame(*hello)); !written) {
        co_return std::unexpected(std::move(written.error()));
    }
    auto reveal = co_await read_handshake_record(connection);
    if (!reveal) co_return std::unexpected(std::move(reveal.error()));
    auto finished = proto::finish_server_handshake(std::move(state), *reveal);
    if (!finished) {
        (void)co_await write_all(connection.socket, rejected_record(finished.error()));
        co_return std::unexpected(proto::describe_handshake_error(finished.error()));
    }
    if (auto written = co_await write_all(connection.socket, handshake_frame(finished->finish));
        !written) {
        co_return std::unexpected(std::move(written.error()));
    }
    co_return std::move(finished->outcome);
}

// Whether the handshake's time ran out; shared with the timer's handler, which may run after
// the session task is gone.
struct HandshakeClock {
    bool done = false;
    bool timed_out = false;
};

}  // namespace

std::optional<HandshakeSlots::Permit> HandshakeSlots::try_take() {
    std::size_t free = free_.load();
    do {
        if (free == 0) return std::nullopt;
    } while (!free_.compare_exchange_weak(free, free - 1));
    return Permit(shared_from_this());
}

std::string format_peer_address(const tcp::endpoint& peer) {
    const std::string port = std::to_string(peer.port());
    // Appended: g++ 12 at -O3 reports a false overlap in `"[" + std::string`.
    if (peer.address().is_v6()) {
        return std::string("[").append(peer.address().to_string()).append("]:").append(port);
    }
    return peer.address().to_string() + ":" + port;
}

asio::awaitable<void> accept_phone_connections(tcp::acceptor listener,
                                               std::shared_ptr<SessionServer> server,
                                               RuntimeLoops& loops) {
    auto slots = std::make_shared<HandshakeSlots>(handshake_slot_count);
    asio::steady_timer pause(listener.get_executor());
    for (;;) {
        auto strand = asio::make_strand(loops.next());
        auto [error, socket] =
            co_await listener.async_accept(strand, asio::as_tuple(asio::use_awaitable));
        tcp::endpoint peer;
        if (!error) peer = socket.remote_endpoint(error);
        if (error) {
            if (!listener.is_open()) co_return;
            server->write_log("couldn't accept a connection: " + socket_error_text(error));
            pause.expires_after(server->limits.accept_pause);
            (void)co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        auto permit = slots->try_take();
        if (!permit) {
            boost::system::error_code ignored;
            socket.close(ignored);
            continue;
        }
        auto executor = socket.get_executor();
        asio::co_spawn(executor,
                       serve_connection(std::move(socket), peer, server, std::move(*permit)),
                       asio::detached);
    }
}

asio::awaitable<void> serve_connection(tcp::socket socket, tcp::endpoint peer,
                                       std::shared_ptr<SessionServer> server,
                                       HandshakeSlots::Permit permit) {
    auto ended = co_await run_session(server, std::move(socket), peer, std::move(permit));
    if (!ended) {
        server->write_log("connection from " + format_peer_address(peer) +
                          " ended: " + ended.error());
    }
}

asio::awaitable<std::expected<void, std::string>> run_session(std::shared_ptr<SessionServer> server,
                                                              tcp::socket socket,
                                                              tcp::endpoint peer,
                                                              HandshakeSlots::Permit permit) {
    set_session_socket_options(socket);
    auto connection =
        std::make_shared<Connection>(std::move(socket), proto::handshake_record_limit_bytes);

    auto clock = std::make_shared<HandshakeClock>();
    asio::steady_timer timer(connection->socket.get_executor(), server->limits.handshake);
    timer.async_wait([clock, connection](const boost::system::error_code& error) {
        if (error || clock->done) return;
        clock->timed_out = true;
        // Closed, not only cancelled: no later step of the handshake can wait any more.
        boost::system::error_code ignored;
        connection->socket.close(ignored);
    });
    auto outcome = co_await run_server_handshake(*server, *connection);
    clock->done = true;
    timer.cancel();
    if (clock->timed_out) co_return std::unexpected(std::string(handshake_too_long_text));
    if (!outcome) co_return std::unexpected(std::move(outcome.error()));
    permit.release();

    // Desktop sharing between computers has a listener of its own, whose server holds the
    // access book: a desktop-mode handshake on the phone port, and any other mode on the
    // desktop port, ends here, silently.
    const bool desktop_mode = outcome->mode == proto::HandshakeMode::Desktop;
    if (desktop_mode != (server->desktop_access != nullptr))
        co_return std::expected<void, std::string>{};
    if (desktop_mode)
        co_return co_await offer_desktop(std::move(server), std::move(connection), peer,
                                         std::move(*outcome));
    co_return co_await run_phone_session(std::move(server), std::move(connection), peer,
                                         std::move(*outcome));
}

}  // namespace lumenvale::host
