#include "host/src/session/listener.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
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

// The server side of the handshake: commit, hello, reveal, finish. The commit answered is a
// step that `permit` is told of.
asio::awaitable<std::expected<proto::HandshakeOutcome, std::string>> run_server_handshake(
    const SessionServer& server, Connection& connection, HandshakeSlots::Permit& permit) {
    proto::ServerHandshake state = proto::start_server_handshake(server.identity);
    auto commit = co_await read_handshake_record(connection);
    if (!commit) co_return std::unexpected(std::move(commit.error()));
    auto hello = proto::answer_client_commit(state, *commit);
    if (!hello) {
        (void)co_await write_all(connection.socket, rejected_record(hello.error()));
        co_return std::unexpected(proto::describe_handshake_error(hello.error()));
    }
    // The phone's first step is done: from now on it counts as waiting for its next one.
    permit.progressed();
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

// Whether the handshake's time ran out or its place went to a newer connection; shared with
// the timer's and the eviction's handlers, which may run after the session task is gone. Used
// on the connection's strand only.
struct HandshakeClock {
    bool done = false;
    bool timed_out = false;
    bool evicted = false;
};

std::shared_ptr<Connection> open_connection(tcp::socket socket) {
    set_session_socket_options(socket);
    return std::make_shared<Connection>(std::move(socket), proto::handshake_record_limit_bytes);
}

// One session on an accepted connection; the error text says why it ended abnormally.
asio::awaitable<std::expected<void, std::string>> run_session(
    std::shared_ptr<SessionServer> server, std::shared_ptr<Connection> connection,
    tcp::endpoint peer, HandshakeSlots::Permit permit);

}  // namespace

ConnectionSource connection_source(const asio::ip::address& address) {
    ConnectionSource source;
    if (address.is_v6() && !address.to_v6().is_v4_mapped()) {
        const auto bytes = address.to_v6().to_bytes();
        source.v6 = true;
        std::copy_n(bytes.begin(), source.bytes.size(), source.bytes.begin());
        return source;
    }
    const auto v4 = address.is_v6()
                        ? asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6())
                        : address.to_v4();
    const auto bytes = v4.to_bytes();
    std::copy(bytes.begin(), bytes.end(), source.bytes.begin());
    return source;
}

HandshakeSlots::Permit HandshakeSlots::take(const asio::ip::address& address) {
    Permit permit;
    permit.slots_ = weak_from_this();
    permit.eviction_ = std::make_shared<Permit::Eviction>();
    std::shared_ptr<Permit::Eviction> evicted;
    {
        std::lock_guard lock(mutex_);
        const ConnectionSource source = connection_source(address);
        const auto places_of = [&](const ConnectionSource& of) {
            return std::ranges::count_if(entries_, [&](const Entry& e) { return e.source == of; });
        };
        const bool source_full = static_cast<std::size_t>(places_of(source)) >= per_source_;
        if (source_full || entries_.size() >= count_) {
            // A connection whose source holds more places gives way first: sources that keep
            // opening connections push each other out, not a phone from an address of its own,
            // however many connections they open and whatever steps those take (anyone can send
            // a first handshake message). Among sources that hold as many, a connection that has
            // taken no handshake step gives way before one that has, so a phone halfway through
            // its handshake is not pushed out by connections that only sit there; then the one
            // that has waited longest. The least of these ranks gives way.
            const auto rank = [&](const Entry& e) {
                return std::tuple(-places_of(e.source), e.steps, e.waiting_since);
            };
            auto oldest = entries_.end();
            decltype(rank(entries_.front())) oldest_rank;
            for (auto it = entries_.begin(); it != entries_.end(); ++it) {
                if (source_full && it->source != source) continue;
                const auto it_rank = rank(*it);
                if (oldest == entries_.end() || it_rank < oldest_rank) {
                    oldest = it;
                    oldest_rank = it_rank;
                }
            }
            if (oldest != entries_.end()) {
                evicted = std::move(oldest->eviction);
                entries_.erase(oldest);
            }
        }
        permit.id_ = next_id_++;
        entries_.push_back(Entry{permit.id_, source, clock_.now(), 0, permit.eviction_});
    }
    if (evicted) {
        std::function<void()> close;
        {
            std::lock_guard lock(evicted->mutex);
            evicted->evicted = true;
            close = std::move(evicted->close);
        }
        if (close) close();
    }
    return permit;
}

std::size_t HandshakeSlots::held() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

void HandshakeSlots::progressed(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    const auto found = std::ranges::find(entries_, id, &Entry::id);
    if (found == entries_.end()) return;
    found->waiting_since = clock_.now();
    ++found->steps;
}

void HandshakeSlots::release(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [&](const Entry& e) { return e.id == id; });
}

void HandshakeSlots::Permit::progressed() {
    if (auto slots = slots_.lock()) slots->progressed(id_);
}

void HandshakeSlots::Permit::on_eviction(std::function<void()> close) {
    if (!eviction_) return;
    {
        std::lock_guard lock(eviction_->mutex);
        if (!eviction_->evicted) {
            eviction_->close = std::move(close);
            return;
        }
    }
    close();
}

bool HandshakeSlots::Permit::evicted() const {
    if (!eviction_) return false;
    std::lock_guard lock(eviction_->mutex);
    return eviction_->evicted;
}

void HandshakeSlots::Permit::release() {
    if (auto slots = slots_.lock()) slots->release(id_);
    slots_.reset();
    if (eviction_) {
        std::lock_guard lock(eviction_->mutex);
        eviction_->close = nullptr;
    }
}

bool is_connection_failure(const boost::system::error_code& error) {
    if (error.category() != boost::system::system_category()) return false;
    switch (error.value()) {
        // Failures of the incoming connection itself: it was reset or aborted while it waited,
        // or a network error was pending on it.
        case ECONNABORTED:
        case ECONNRESET:
        case ENOTCONN:
        case EPROTO:
        case ENOPROTOOPT:
        case ENETDOWN:
        case ENETUNREACH:
        case EHOSTDOWN:
        case EHOSTUNREACH:
        case ENONET:
        case EOPNOTSUPP:
        case ETIMEDOUT:
        case EPERM:
            return true;
        default:
            return false;
    }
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
    auto slots = std::make_shared<HandshakeSlots>(handshake_slot_count, handshake_slots_per_source,
                                                  *server->clock);
    asio::steady_timer pause(listener.get_executor());
    for (;;) {
        auto strand = asio::make_strand(loops.next());
        auto [error, socket] =
            co_await listener.async_accept(strand, asio::as_tuple(asio::use_awaitable));
        if (error) {
            if (!listener.is_open()) co_return;
            if (is_connection_failure(error)) {
                note_failed_connection(*server, listener.get_executor(), error);
                continue;
            }
            // The listening socket itself failed (out of descriptors or memory, say): accepting
            // pauses, so the failure is not retried at full speed.
            server->write_log("couldn't accept a connection: " + socket_error_text(error));
            pause.expires_after(server->limits.accept_pause);
            (void)co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        // A connection reset before its peer's address is read has failed on its own.
        boost::system::error_code peer_error;
        const tcp::endpoint peer = socket.remote_endpoint(peer_error);
        if (peer_error) {
            boost::system::error_code ignored;
            socket.close(ignored);
            note_failed_connection(*server, listener.get_executor(), peer_error);
            continue;
        }
        HandshakeSlots::Permit permit = slots->take(peer.address());
        auto executor = socket.get_executor();
        asio::co_spawn(executor,
                       serve_connection(std::move(socket), peer, server, std::move(permit)),
                       asio::detached);
    }
}

asio::awaitable<void> serve_connection(tcp::socket socket, tcp::endpoint peer,
                                       std::shared_ptr<SessionServer> server,
                                       HandshakeSlots::Permit permit) {
    auto connection = open_connection(std::move(socket));
    const auto executor = connection->socket.get_executor();
    auto ended = co_await run_session(server, connection, peer, std::move(permit));
    if (ended) co_return;
    std::string line = "connection from " + format_peer_address(peer) + " ended: " + ended.error();
    // Only a trusted device's session is logged as it ends; anyone can make the others end.
    if (connection->trusted) {
        server->write_log(line);
    } else {
        server->quiet_log->note(executor, "ended: " + ended.error(), peer.address().to_string(),
                                line);
    }
}

void note_failed_connection(SessionServer& server, const asio::any_io_executor& executor,
                            const boost::system::error_code& error) {
    server.quiet_log->note(executor,
                           "failed before it could be served: " + socket_error_text(error), {}, {});
}

namespace {

asio::awaitable<std::expected<void, std::string>> run_session(
    std::shared_ptr<SessionServer> server, std::shared_ptr<Connection> connection,
    tcp::endpoint peer, HandshakeSlots::Permit permit) {
    auto clock = std::make_shared<HandshakeClock>();
    asio::steady_timer timer(connection->socket.get_executor(), server->limits.handshake);
    timer.async_wait([clock, connection](const boost::system::error_code& error) {
        if (error || clock->done || clock->evicted) return;
        clock->timed_out = true;
        // Closed, not only cancelled: no later step of the handshake can wait any more.
        boost::system::error_code ignored;
        connection->socket.close(ignored);
    });
    // A newer connection may take this one's place: it is then closed the same way, on its
    // strand.
    permit.on_eviction([clock, weak = std::weak_ptr<Connection>(connection)] {
        auto held = weak.lock();
        if (!held) return;
        asio::post(held->socket.get_executor(), [clock, held] {
            if (clock->done || clock->timed_out) return;
            clock->evicted = true;
            boost::system::error_code ignored;
            held->socket.close(ignored);
        });
    });
    auto outcome = co_await run_server_handshake(*server, *connection, permit);
    clock->done = true;
    timer.cancel();
    if (clock->timed_out) co_return std::unexpected(std::string(handshake_too_long_text));
    if (clock->evicted) co_return std::unexpected(std::string(handshake_gave_way_text));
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

}  // namespace

}  // namespace lumenvale::host
