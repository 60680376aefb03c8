#include "host/src/session/desktop_listener.h"

#include <atomic>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "host/src/connection/record_reader.h"
#include "host/src/desktop/desktop_services.h"
#include "host/src/session/listener.h"

namespace lumenvale::host {

namespace asio = boost::asio;
using asio::ip::tcp;

std::shared_ptr<SessionServer> new_desktop_server(DesktopServerParts parts) {
    SessionServerParts server_parts{.name = parts.name,
                                    .identity = std::move(parts.identity),
                                    .devices = DeviceBook{},
                                    .screen = std::move(parts.screen),
                                    .input = std::move(parts.input),
                                    .clipboard = std::move(parts.clipboard),
                                    .requested = {},
                                    .features = {},
                                    .pairing = RefusePairing{},
                                    .log = LogSink{},
                                    .quiet_log = nullptr};
    server_parts.requested.screen = true;
    server_parts.requested.control = true;
    server_parts.requested.clipboard = false;
    auto server = new_session_server(std::move(server_parts));
    server->desktop_access = std::move(parts.book);
    server->desktop_ready = std::move(parts.desktop_ready);
    return server;
}

std::expected<tcp::acceptor, std::string> bind_desktop_listener(asio::io_context& loop,
                                                                std::uint16_t port) {
    tcp::acceptor acceptor(loop);
    const tcp::endpoint endpoint(asio::ip::address_v4::any(), port);
    boost::system::error_code error;
    acceptor.open(endpoint.protocol(), error);
    if (!error) acceptor.bind(endpoint, error);
    if (!error) acceptor.listen(128, error);
    if (error) return std::unexpected(socket_error_text(error));
    return acceptor;
}

namespace {

// A place among the desktop listener's connections, held for the connection's whole life: an
// empty pointer when every place is taken; the place is free again when the last copy goes.
std::shared_ptr<void> take_desktop_place(const std::shared_ptr<std::atomic<std::size_t>>& taken,
                                         std::size_t limit) {
    std::size_t now = taken->load();
    do {
        if (now >= limit) return nullptr;
    } while (!taken->compare_exchange_weak(now, now + 1));
    return std::shared_ptr<void>(taken.get(), [taken](void*) { taken->fetch_sub(1); });
}

}  // namespace

asio::awaitable<void> accept_desktop_connections(tcp::acceptor listener,
                                                 std::shared_ptr<SessionServer> server,
                                                 RuntimeLoops& loops) {
    const auto taken = std::make_shared<std::atomic<std::size_t>>(0);
    asio::steady_timer pause(listener.get_executor());
    for (;;) {
        auto strand = asio::make_strand(loops.next());
        auto [error, socket] =
            co_await listener.async_accept(strand, asio::as_tuple(asio::use_awaitable));
        tcp::endpoint peer;
        if (!error) peer = socket.remote_endpoint(error);
        if (error) {
            if (!listener.is_open()) co_return;
            // A connection that failed on its own is dropped without a pause; only a failure of
            // the listening socket itself pauses accepting.
            if (is_connection_failure(error)) {
                if (socket.is_open()) {
                    boost::system::error_code ignored;
                    socket.close(ignored);
                }
                note_failed_connection(*server, listener.get_executor(), error);
                continue;
            }
            server->write_log("couldn't accept a connection: " + socket_error_text(error));
            pause.expires_after(server->limits.accept_pause);
            (void)co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        auto place = take_desktop_place(taken, desktop_connection_limit);
        if (!place) {
            boost::system::error_code ignored;
            socket.close(ignored);
            continue;
        }
        auto executor = socket.get_executor();
        // The place is held for the connection's whole life; the handshake has no place of its
        // own here (the handshake's time limit still holds).
        asio::co_spawn(
            executor,
            [](tcp::socket socket, tcp::endpoint peer, std::shared_ptr<SessionServer> server,
               std::shared_ptr<void> place) -> asio::awaitable<void> {
                co_await serve_connection(std::move(socket), peer, std::move(server),
                                          HandshakeSlots::Permit());
                place.reset();
            }(std::move(socket), peer, server, std::move(place)),
            asio::detached);
    }
}

asio::awaitable<void> desktop_session_listener(std::shared_ptr<SessionServer> server,
                                               RuntimeLoops& loops, std::uint16_t port,
                                               std::string advertise_as,
                                               std::shared_ptr<ListenerProblem> problem) {
    auto listener = bind_desktop_listener(loops.first(), port);
    if (!listener) {
        std::lock_guard lock(problem->mutex);
        problem->text = "Cannot receive desktop sessions: " + listener.error();
        co_return;
    }
    if (!advertise_as.empty()) register_desktop_service(advertise_as, port);
    co_await accept_desktop_connections(std::move(*listener), std::move(server), loops);
}

}  // namespace lumenvale::host
