// The receive side of one accepted connection, shared by its session task and the reader task
// that reads ahead for it.
//
// The handshake reads through `reader` on the connection's strand. After it, the session starts
// the connection's `RecordIntake`, which takes over the socket and the bytes `reader` holds: its
// reader task hands whole records to the record loop, which waits only on its signal, so no bytes
// are lost whichever of its branches wins.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <expected>
#include <memory>
#include <string>

#include "host/src/record_reader.h"
#include "host/src/server.h"
#include "host/src/session_channels.h"
#include "lumenvale-proto/src/handshake.h"

namespace lumenvale::host {

struct Connection {
    Connection(boost::asio::ip::tcp::socket s, std::uint64_t limit)
        : socket(std::move(s)),
          reader(limit),
          loop_wake(std::make_shared<Signal>(socket.get_executor())) {}

    boost::asio::ip::tcp::socket socket;
    RecordReader reader;

    // The one signal the session task waits on.
    std::shared_ptr<Signal> loop_wake;
    // Once started, it holds the socket (the moved-from `socket` keeps only its executor) and
    // the bytes `reader` had read, and reads all that follows.
    std::shared_ptr<RecordIntake> intake;

    void set_limit(std::uint64_t limit) {
        if (intake) {
            intake->set_limit(limit);
        } else {
            reader.set_limit(limit);
        }
    }
    // Ends the reader task and closes the receive side.
    void stop() {
        boost::system::error_code ignored;
        socket.close(ignored);
        if (intake) intake->stop();
    }
};

// Starts the connection's intake on the connection's strand, with a second descriptor of the
// socket for reading ahead on a strand of its own. Fails with the system's text when the
// descriptor cannot be had.
std::expected<void, std::string> start_intake(Connection& connection);

// The session after a completed handshake in a mode the phone server serves (plain, invite,
// probe).
boost::asio::awaitable<std::expected<void, std::string>> run_phone_session(
    std::shared_ptr<SessionServer> server, std::shared_ptr<Connection> connection,
    boost::asio::ip::tcp::endpoint peer, proto::HandshakeOutcome outcome);

}  // namespace lumenvale::host
