#include "host/src/record_reader.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>

#include "host/src/file_ops.h"
#include "lumenvale-proto/src/frame.h"

namespace lumenvale::host {
namespace {

constexpr std::size_t frame_header = proto::frame_header_bytes;
constexpr std::size_t read_chunk = proto::read_chunk_bytes;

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

void RecordReader::make_room(std::size_t wanted) {
    if (begin_ == end_) begin_ = end_ = 0;
    if (capacity_ - end_ >= wanted) return;
    const std::size_t held_bytes = end_ - begin_;
    if (capacity_ - held_bytes >= wanted) {
        std::memmove(buffer_.get(), buffer_.get() + begin_, held_bytes);
    } else {
        const std::size_t capacity = std::max(held_bytes + wanted, capacity_ * 2);
        std::unique_ptr<std::uint8_t[]> grown(new std::uint8_t[capacity]);
        std::memcpy(grown.get(), buffer_.get() + begin_, held_bytes);
        buffer_ = std::move(grown);
        capacity_ = capacity;
    }
    begin_ = 0;
    end_ = held_bytes;
}

void RecordReader::append(base::ByteView bytes) {
    make_room(bytes.size());
    std::memcpy(buffer_.get() + end_, bytes.data(), bytes.size());
    end_ += bytes.size();
}

std::expected<std::optional<RecordView>, std::string> RecordReader::take_record() {
    const std::size_t held_bytes = end_ - begin_;
    if (held_bytes < frame_header) return std::nullopt;
    const std::uint64_t length = read_length(buffer_.get() + begin_);
    if (length == 0 || length > limit_)
        return std::unexpected(std::string(proto::malformed_record_text));
    if (held_bytes < length + 4) return std::nullopt;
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
        std::size_t wanted = read_chunk;
        if (held() >= frame_header) {
            const std::size_t whole = read_length(buffer_.get() + begin_) + 4;
            if (whole > held()) wanted = std::max(wanted, whole - held());
        }
        make_room(wanted);
    }
    auto [error, got] =
        co_await socket.async_read_some(boost::asio::buffer(buffer_.get() + end_, capacity_ - end_),
                                        boost::asio::as_tuple(boost::asio::use_awaitable));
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
