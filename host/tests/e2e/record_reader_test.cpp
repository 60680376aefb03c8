// The session's record reader on a real socket: how far a read grows its buffer, whatever the
// length that the held bytes announce.
#include "host/src/connection/record_reader.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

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

// A phone streams records of every size in one burst: each is cut whole, in order and with
// its own bytes, while the buffer grows for large records, moves held bytes to its front and
// switches between reads that wait and reads that do not.
TEST(RecordReader, RecordsOfMixedSizesInOneBurstArriveWholeAndInOrder) {
    std::vector<std::size_t> lengths = {1, 100, 65536, 70000};
    // More than a buffer's worth of records larger than a read chunk, before and after one
    // larger than the buffer.
    for (int i = 0; i < 40; ++i) lengths.push_back(65536 + static_cast<std::size_t>(i) * 977);
    lengths.insert(lengths.end(), {3 * 1024 * 1024, 5, 200000, 1});
    for (int i = 0; i < 40; ++i) lengths.push_back(30000 + static_cast<std::size_t>(i) * 1231);
    lengths.push_back(17);
    const auto content = [](std::size_t record, std::size_t at) {
        return static_cast<std::uint8_t>(record * 31 + at * 7);
    };
    base::Bytes stream;
    for (std::size_t r = 0; r < lengths.size(); ++r) {
        const base::Bytes head = header(static_cast<std::uint32_t>(lengths[r]));
        stream.insert(stream.end(), head.begin(), head.end() - 1);
        stream.push_back(static_cast<std::uint8_t>(r));  // the kind byte
        for (std::size_t at = 0; at + 1 < lengths[r]; ++at) stream.push_back(content(r, at));
    }

    asio::io_context runtime;
    tcp::acceptor listener(runtime, {asio::ip::make_address("127.0.0.1"), 0});
    tcp::socket phone(runtime);
    phone.connect(listener.local_endpoint());
    tcp::socket server = listener.accept();
    std::thread sender([&] { asio::write(phone, asio::buffer(stream)); });

    RecordReader reader(session_limit);
    std::size_t cut = 0;
    std::string failure;
    asio::co_spawn(
        runtime,
        [&]() -> asio::awaitable<void> {
            for (; cut < lengths.size(); ++cut) {
                RecordRead read = co_await reader.read_record(server);
                if (!read || !std::holds_alternative<RecordView>(*read)) {
                    failure = read ? "the stream ended" : read.error();
                    co_return;
                }
                const RecordView& record = std::get<RecordView>(*read);
                if (record.kind != static_cast<std::uint8_t>(cut) ||
                    record.payload.size() != lengths[cut] - 1) {
                    failure = "record " + std::to_string(cut) + " has the wrong kind or length";
                    co_return;
                }
                for (std::size_t at = 0; at < record.payload.size(); ++at) {
                    if (record.payload[at] != content(cut, at)) {
                        failure =
                            "record " + std::to_string(cut) + " differs at " + std::to_string(at);
                        co_return;
                    }
                }
            }
        },
        asio::detached);
    runtime.run();
    sender.join();
    EXPECT_EQ(failure, "");
    EXPECT_EQ(cut, lengths.size());
    EXPECT_EQ(reader.held(), 0u);
}

}  // namespace
}  // namespace lumenvale::host
