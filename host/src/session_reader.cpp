// Starts a phone session's intake: the reader task that feeds the record loop.
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <cerrno>

#include "host/src/file_ops.h"
#include "host/src/session_connection.h"

namespace lumenvale::host {

namespace asio = boost::asio;

std::expected<void, std::string> start_intake(Connection& connection) {
    // Reading ahead runs on a strand of its own on the same runtime, so the copy out of the
    // kernel runs on one thread while the loop opens records on another. (On any other executor
    // it shares the connection's.)
    const auto executor = connection.socket.get_executor();
    asio::any_io_executor read_strand = executor;
    if (const auto* own = executor.target<asio::strand<asio::io_context::executor_type>>()) {
        read_strand = asio::make_strand(own->get_inner_executor());
    } else if (const auto* plain = executor.target<asio::io_context::executor_type>()) {
        read_strand = asio::make_strand(*plain);
    }
    // Only the descriptor for reading ahead is new: it is never waited on, so the runtime
    // watches no more descriptors than before.
    const int read_handle = ::dup(connection.socket.native_handle());
    if (read_handle < 0) return std::unexpected(os_error_text(errno));
    connection.intake =
        std::make_shared<RecordIntake>(std::move(connection.reader), std::move(connection.socket),
                                       read_handle, std::move(read_strand), connection.loop_wake);
    connection.reader = RecordReader(connection.intake->limit());
    connection.intake->start();
    return {};
}

}  // namespace lumenvale::host
