// The receive side of one accepted connection, shared by its session task and the reader task
// that feeds the session's record loop.
//
// After the handshake a reader task turns the bytes into records and puts them, one at a time,
// into a slot the record loop takes them from; it cuts the next record only after the loop has
// finished with the previous one, so a limit the loop changes holds from the next record on and
// no record is read ahead. Both tasks run on the connection's strand.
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
          loop_wake(std::make_shared<Signal>(socket.get_executor())),
          reader_wake(socket.get_executor()) {}

    boost::asio::ip::tcp::socket socket;
    RecordReader reader;

    // The one signal the session task waits on.
    std::shared_ptr<Signal> loop_wake;
    Signal reader_wake;

    enum class Slot { empty, record, end, failed };
    Slot slot = Slot::empty;
    RecordView record;
    std::string failure;
    bool record_taken = false;  // the loop has the record; the slot frees at its next pass
    bool stopping = false;

    // The loop is done with the record it took: the reader may cut the next one.
    void free_slot() {
        if (slot == Slot::record && record_taken) {
            slot = Slot::empty;
            record_taken = false;
            reader_wake.notify();
        }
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

}  // namespace lumenvale::host
