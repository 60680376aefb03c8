#include "host/src/connection/record_reader.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <tuple>

#include "host/src/store/file_ops.h"
#include "lumenvale-proto/src/frame.h"

namespace lumenvale::host {
namespace {

constexpr std::size_t frame_header = proto::frame_header_bytes;
// The length field at the front of the header.
constexpr std::size_t length_bytes = 4;
constexpr std::size_t read_chunk = proto::read_chunk_bytes;
// The receive buffer of a phone that sends large records: room for this many of them, up to
// the bulk size (a record longer than that still gets room for itself).
constexpr std::size_t records_per_buffer = 8;
constexpr std::size_t bulk_buffer_bytes = 1024 * 1024;
// A read at least this large says the phone is streaming: its next bytes are likely there.
constexpr std::size_t streaming_read_bytes = 16 * 1024;

std::uint32_t read_length(const std::uint8_t* at) {
    return (std::uint32_t{at[0]} << 24) | (std::uint32_t{at[1]} << 16) |
           (std::uint32_t{at[2]} << 8) | std::uint32_t{at[3]};
}

}  // namespace

std::string socket_error_text(const boost::system::error_code& error) {
    if (error.category() == boost::system::system_category()) return os_error_text(error.value());
    return error.message();
}

RecordReader::RecordReader(std::uint64_t limit)
    : limit_(limit), buffer_(new std::uint8_t[read_chunk]), capacity_(read_chunk) {}

void RecordReader::make_room(std::size_t wanted, std::size_t capacity_goal) {
    if (begin_ == end_) begin_ = end_ = 0;
    const std::size_t held_bytes = end_ - begin_;
    const std::size_t capacity = std::max(capacity_goal, capacity_);
    if (capacity == capacity_ && capacity_ - end_ >= wanted) return;
    if (capacity == capacity_ && capacity_ - held_bytes >= wanted) {
        std::memmove(buffer_.get(), buffer_.get() + begin_, held_bytes);
    } else {
        const std::size_t grown_capacity = std::max({held_bytes + wanted, capacity_ * 2, capacity});
        std::unique_ptr<std::uint8_t[]> grown(new std::uint8_t[grown_capacity]);
        std::memcpy(grown.get(), buffer_.get() + begin_, held_bytes);
        buffer_ = std::move(grown);
        capacity_ = grown_capacity;
    }
    begin_ = 0;
    end_ = held_bytes;
}

void RecordReader::append(base::ByteView bytes) {
    make_room(bytes.size(), 0);
    std::memcpy(buffer_.get() + end_, bytes.data(), bytes.size());
    end_ += bytes.size();
}

std::expected<std::optional<RecordView>, std::string> RecordReader::take_record() {
    const std::size_t held_bytes = end_ - begin_;
    // The length alone decides whether the record is malformed: a peer that sends a header of
    // length 0 (or one above the limit) and then nothing is refused at once, not when its time
    // runs out.
    if (held_bytes < length_bytes) return std::nullopt;
    const std::uint64_t length = read_length(buffer_.get() + begin_);
    if (length == 0 || length > limit_)
        return std::unexpected(std::string(proto::malformed_record_text));
    if (held_bytes < length + length_bytes) return std::nullopt;
    RecordView record;
    record.kind = buffer_[begin_ + 4];
    record.payload = base::MutableByteView(buffer_.get() + begin_ + frame_header, length - 1);
    begin_ += length + 4;
    return record;
}

boost::asio::awaitable<std::expected<bool, std::string>> RecordReader::read_more(
    boost::asio::ip::tcp::socket& socket, bool may_move) {
    if (may_move) {
        // Room for the rest of the record being cut (whose header is already checked), and at
        // least one chunk.
        // Only a length within the limit sizes the buffer: the held header may not have been
        // checked yet (a caller may read before it cuts), and a phone may announce up to 4 GiB. A
        // refused length is reported when the record is cut.
        std::size_t wanted = read_chunk;
        std::size_t capacity_goal = 0;
        if (held() >= frame_header) {
            const std::uint64_t length = read_length(buffer_.get() + begin_);
            const std::size_t whole = length + 4;
            if (length != 0 && length <= limit_) {
                if (whole > held()) wanted = std::max(wanted, whole - held());
                // A phone that sends large records gets a buffer that holds several of them, so
                // one read takes many and the held bytes move rarely.
                capacity_goal = std::min(whole * records_per_buffer, bulk_buffer_bytes);
            }
        }
        make_room(wanted, capacity_goal);
    }
    const auto room = boost::asio::buffer(buffer_.get() + end_, capacity_ - end_);
    // After a large read, first without waiting: a phone that streams has its next bytes there
    // already, and a read that completes at once this way is not queued to the runtime, so it
    // resumes no other task and wakes no other thread. After a small read the socket is most
    // likely empty, and the runtime's own first attempt is the only read before the wait.
    boost::system::error_code error = boost::asio::error::would_block;
    std::size_t got = 0;
    if (streaming_) {
        error.clear();
        if (!socket.non_blocking()) socket.non_blocking(true, error);
        if (!error) got = socket.read_some(room, error);
    }
    if (error == boost::asio::error::would_block || error == boost::asio::error::try_again) {
        std::tie(error, got) = co_await socket.async_read_some(
            room, boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    streaming_ = got >= streaming_read_bytes;
    if (error == boost::asio::error::eof) co_return false;
    if (error) co_return std::unexpected(socket_error_text(error));
    end_ += got;
    co_return true;
}

boost::asio::awaitable<RecordRead> RecordReader::read_record(boost::asio::ip::tcp::socket& socket) {
    for (;;) {
        auto taken = take_record();
        if (!taken) co_return std::unexpected(std::move(taken.error()));
        if (*taken) co_return **taken;
        auto more = co_await read_more(socket);
        if (!more) co_return std::unexpected(std::move(more.error()));
        if (!*more) co_return StreamEnd{};
    }
}

}  // namespace lumenvale::host
