#include "host/src/session/desktop_listener.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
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
                                    .log = LogSink{}};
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
    std::string failure = "could not resolve to any address";
    for (const auto& address : {asio::ip::address(asio::ip::address_v6::any()),
                                asio::ip::address(asio::ip::address_v4::any())}) {
        tcp::acceptor acceptor(loop);
        const tcp::endpoint endpoint(address, port);
        boost::system::error_code error;
        acceptor.open(endpoint.protocol(), error);
        if (!error && address.is_v6()) acceptor.set_option(asio::ip::v6_only(false), error);
        if (!error) acceptor.bind(endpoint, error);
        if (!error) acceptor.listen(128, error);
        if (!error) return acceptor;
        failure = socket_error_text(error);
    }
    return std::unexpected(failure);
}

asio::awaitable<void> accept_desktop_connections(tcp::acceptor listener,
                                                 std::shared_ptr<SessionServer> server,
                                                 RuntimeLoops& loops) {
    auto permits = std::make_shared<HandshakeSlots>(desktop_connection_limit);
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
        auto permit = permits->try_take();
        if (!permit) {
            boost::system::error_code ignored;
            socket.close(ignored);
            continue;
        }
        auto executor = socket.get_executor();
        // The permit is held for the connection's whole life; the handshake has no slot of its
        // own here (the handshake's time limit still holds).
        asio::co_spawn(
            executor,
            [](tcp::socket socket, tcp::endpoint peer, std::shared_ptr<SessionServer> server,
               HandshakeSlots::Permit held) -> asio::awaitable<void> {
                co_await serve_connection(std::move(socket), peer, std::move(server),
                                          HandshakeSlots::Permit());
                held.release();
            }(std::move(socket), peer, server, std::move(*permit)),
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
