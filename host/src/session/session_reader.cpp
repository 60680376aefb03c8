// The reader task of a phone session: it fills the connection's receive buffer whenever the
// record loop finds no whole record there, and tells the loop what came (bytes, the end of the
// stream or a read error).
//
// The reader and the loop share the connection's strand, so a hand-off between them is a post
// to a strand that is already running: it runs next on the same thread and wakes no other.
// The reader reads only when asked: between two asks the loop is cutting records from the
// buffer, and one read then takes whatever the socket holds, up to the room the buffer has.
#include "host/src/session/session_connection.h"

namespace lumenvale::host {

boost::asio::awaitable<void> read_records(std::shared_ptr<Connection> connection) {
    Connection& c = *connection;
    for (;;) {
        while (!c.wants_data && !c.stopping) co_await c.reader_wake.wait();
        if (c.stopping) co_return;
        // The loop holds no record while it asks: the held bytes may move to make room.
        auto more = co_await c.reader.read_more(c.socket);
        if (c.stopping) co_return;
        c.wants_data = false;
        if (!more) {
            c.failure = std::move(more.error());
            c.input = Connection::Input::failed;
        } else if (!*more) {
            c.input = Connection::Input::ended;
        }
        c.loop_wake->notify();
        if (c.input != Connection::Input::open) co_return;
    }
}

}  // namespace lumenvale::host
