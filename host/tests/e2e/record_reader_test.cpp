// The session's record reader on a real socket: how far a read grows its buffer, whatever the
// length that the held bytes announce.
#include "host/src/record_reader.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "lumenvale-proto/src/frame.h"

namespace lumenvale::host {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr std::uint64_t session_limit = 8 * 1024 * 1024;

base::Bytes header(std::uint32_t length) {
    return {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
            static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length), 1};
}

// The reader's buffer after one read that may make room, with `held` already in the reader and
// `sent` waiting on the socket.
struct AfterRead {
    std::size_t buffer = 0;  // held bytes and free room
    std::size_t held = 0;
};

AfterRead read_once(const base::Bytes& held, const base::Bytes& sent) {
    asio::io_context runtime;
    tcp::acceptor listener(runtime, {asio::ip::make_address("127.0.0.1"), 0});
    tcp::socket phone(runtime);
    phone.connect(listener.local_endpoint());
    tcp::socket server = listener.accept();
    asio::write(phone, asio::buffer(sent));

    RecordReader reader(session_limit);
    reader.append(held);
    std::optional<std::expected<bool, std::string>> result;
    asio::co_spawn(
        runtime,
        [&]() -> asio::awaitable<void> { result = co_await reader.read_more(server, true); },
        asio::detached);
    runtime.run();
    EXPECT_TRUE(result && *result && **result);
    return {reader.room() + reader.held(), reader.held()};
}

// A read ahead of the loop meets a header the loop has not checked yet: only a length within
// the limit may size the buffer; any other is refused when the record is cut, and must not make
// the reader ask for gigabytes first.
TEST(RecordReader, OnlyALengthWithinTheLimitSizesTheBuffer) {
    const std::size_t chunk = proto::read_chunk_bytes;
    const struct {
        std::string name;
        std::uint32_t length;
        bool sized_for_record;
    } cases[] = {
        {"a record of 3 MiB", 3 * 1024 * 1024, true},
        {"the largest record the limit allows", session_limit, true},
        {"one byte above the limit", session_limit + 1, false},
        {"the largest length a header can announce", 0xffffffff, false},
        {"a length of 0", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const AfterRead after = read_once(header(c.length), base::Bytes(100, 7));
        EXPECT_EQ(after.held, 105u);
        if (c.sized_for_record) {
            EXPECT_GE(after.buffer, std::size_t{c.length} + 4);
        } else {
            EXPECT_LE(after.buffer, 2 * chunk + 5);
        }
    }
}

}  // namespace
}  // namespace lumenvale::host
