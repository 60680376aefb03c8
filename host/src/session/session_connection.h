// The receive side of one accepted connection, shared by its session task and the reader task
// that fills its receive buffer.
//
// After the handshake the record loop cuts records straight from the buffer, under the limit
// in force at that moment; only when no whole record is held does it ask the reader task for
// more, and the reader task is then the one waiting on the socket. So the loop itself waits
// only on its signal, and no bytes are lost whichever of its branches wins. Both tasks run on
// the connection's strand; the reader touches the buffer only while the loop holds no record.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <expected>
#include <memory>
#include <string>

#include "host/src/connection/record_reader.h"
#include "host/src/connection/session_channels.h"
#include "host/src/session/server.h"
#include "lumenvale-proto/src/handshake.h"

namespace lumenvale::host {

struct Connection {
    Connection(boost::asio::ip::tcp::socket s, std::uint64_t limit)
        : socket(std::move(s)),
          reader(limit),
          loop_wake(std::make_shared<Signal>(socket.get_executor())),
          reader_wake(socket.get_executor()) {}

    boost::asio::ip::tcp::socket socket;
    RecordReader reader;

    // The one signal the session task waits on.
    std::shared_ptr<Signal> loop_wake;
    Signal reader_wake;

    // The loop found no whole record: the reader reads once, then notifies the loop.
    bool wants_data = false;
    enum class Input { open, ended, failed };
    Input input = Input::open;
    std::string failure;  // of a failed read
    bool stopping = false;
    // The peer is a trusted device (or was paired during the session): its session's lines are
    // logged as they are, not through the server's quiet log.
    bool trusted = false;

    void ask_for_data() {
        if (wants_data || input != Input::open) return;
        wants_data = true;
        reader_wake.notify();
    }
    // Ends the reader task and closes the receive side.
    void stop() {
        stopping = true;
        boost::system::error_code ignored;
        socket.close(ignored);
        reader_wake.notify();
    }
};

// The reader task of a session.
boost::asio::awaitable<void> read_records(std::shared_ptr<Connection> connection);

// The session after a completed handshake in a mode the phone server serves (plain, invite,
// probe).
boost::asio::awaitable<std::expected<void, std::string>> run_phone_session(
    std::shared_ptr<SessionServer> server, std::shared_ptr<Connection> connection,
    boost::asio::ip::tcp::endpoint peer, proto::HandshakeOutcome outcome);

// The session of a viewing computer on the desktop listener's server: its request in the access
// book, the state reports, the approved display's video and the input while it has control.
boost::asio::awaitable<std::expected<void, std::string>> offer_desktop(
    std::shared_ptr<SessionServer> server, std::shared_ptr<Connection> connection,
    boost::asio::ip::tcp::endpoint peer, proto::HandshakeOutcome outcome);

}  // namespace lumenvale::host
