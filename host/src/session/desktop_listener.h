// The desktop-session listener: a second session server, apart from the phones', that serves
// other computers viewing or controlling this PC on the desktop port, answered against the
// user's access book, and the DNS-SD advertisement through which they find it.
//
// It listens on IPv4 only ("0.0.0.0"): a PC's global IPv6 addresses can often be reached from
// anywhere, where its IPv4 address is that of the local network behind its router.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "host/src/connection/runtime_loops.h"
#include "host/src/desktop/desktop_services.h"
#include "host/src/session/server.h"

namespace lumenvale::host {

// Connections served at a time.
inline constexpr std::size_t desktop_connection_limit = 32;

// What the desktop server is built from.
struct DesktopServerParts {
    std::string name;
    proto::Identity identity;
    std::shared_ptr<ScreenInterface> screen;
    std::shared_ptr<InputInterface> input;
    std::shared_ptr<ClipboardInterface> clipboard;
    std::shared_ptr<DesktopAccess> book;
    // Whether the desktop may be shared now (the ordinary desktop takes input).
    std::function<bool()> desktop_ready = [] { return true; };
};

// The server: no trusted phones and nothing saved, screen and control on, the clipboard off,
// no feature words, a log that discards every line, untrusted devices refused; then the book
// and the readiness test.
std::shared_ptr<SessionServer> new_desktop_server(DesktopServerParts parts);

// Binds the listener on "0.0.0.0" and `port`, backlog 128; the error's text when it cannot be
// bound.
std::expected<boost::asio::ip::tcp::acceptor, std::string> bind_desktop_listener(
    boost::asio::io_context& loop, std::uint16_t port);

// Binds, advertises `advertise_as` with DNS-SD when it is not empty, and accepts connections
// for as long as the runtime runs, each on the next of `loops`. When the port cannot be bound,
// sets the problem to "Cannot receive desktop sessions: " and the error, and does nothing more.
boost::asio::awaitable<void> desktop_session_listener(std::shared_ptr<SessionServer> server,
                                                      RuntimeLoops& loops, std::uint16_t port,
                                                      std::string advertise_as,
                                                      std::shared_ptr<ListenerProblem> problem);

// The accept loop: at most 32 connections served at once, a further one closed at once.
boost::asio::awaitable<void> accept_desktop_connections(boost::asio::ip::tcp::acceptor listener,
                                                        std::shared_ptr<SessionServer> server,
                                                        RuntimeLoops& loops);

}  // namespace lumenvale::host
