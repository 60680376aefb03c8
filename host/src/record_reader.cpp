#include "host/src/record_reader.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <tuple>

#include "host/src/file_ops.h"
#include "lumenvale-proto/src/frame.h"

namespace lumenvale::host {
namespace {

constexpr std::size_t frame_header = proto::frame_header_bytes;
constexpr std::size_t read_chunk = proto::read_chunk_bytes;
// The receive buffer of a phone that sends large records: room for this many of them, up to
// the bulk size (a record longer than that still gets room for itself).
constexpr std::size_t records_per_buffer = 8;
constexpr std::size_t bulk_buffer_bytes = 1024 * 1024;
// A read at least this large says the phone is streaming: its next bytes are likely there.
constexpr std::size_t streaming_read_bytes = 16 * 1024;
// Batches waiting in an intake's hand-off; the loop holds one more and the reader fills one.
constexpr std::size_t batches_ahead = 1;
// Used-up batches an intake keeps for the reader to fill again.
constexpr std::size_t spare_batches = 2;
// While the loop has a batch waiting, the reader adds to its buffer only when this much room is
// left; otherwise it waits for the loop to take the batch.
constexpr std::size_t least_read_room = 16 * 1024;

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
    if (bytes.empty()) return;
    make_room(bytes.size(), 0);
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
    whole_ = 0;
    return record;
}

std::expected<std::optional<RecordView>, std::string> RecordBatch::take_record(
    std::uint64_t limit) {
    if (end_ - begin_ < frame_header) return std::nullopt;
    const std::uint64_t length = read_length(bytes_.get() + begin_);
    if (length == 0 || length > limit)
        return std::unexpected(std::string(proto::malformed_record_text));
    if (end_ - begin_ < length + 4) return std::nullopt;  // a batch holds whole records only
    RecordView record;
    record.kind = bytes_[begin_ + 4];
    record.payload = base::MutableByteView(bytes_.get() + begin_ + frame_header, length - 1);
    begin_ += length + 4;
    return record;
}

RecordReader::Whole RecordReader::whole() {
    Whole found;
    for (;;) {
        const std::size_t left = held() - whole_;
        if (left < frame_header) break;
        const std::uint64_t length = read_length(buffer_.get() + begin_ + whole_);
        if (length == 0 || length > limit_) {
            found.refused = length;
            break;
        }
        if (left < length + 4) break;
        whole_ += length + 4;
    }
    found.bytes = whole_;
    return found;
}

std::size_t RecordReader::capacity_wanted() const {
    std::size_t wanted = read_chunk;
    std::size_t capacity_goal = 0;
    if (held() >= frame_header) {
        const std::uint64_t length = read_length(buffer_.get() + begin_);
        const std::size_t whole = length + 4;
        if (length != 0 && length <= limit_) {
            if (whole > held()) wanted = std::max(wanted, whole - held());
            capacity_goal = std::min(whole * records_per_buffer, bulk_buffer_bytes);
        }
    }
    return std::max(held() + wanted, capacity_goal);
}

RecordBatch RecordReader::take_batch(RecordBatch next) {
    const std::size_t bytes = whole().bytes;
    RecordBatch batch;
    if (bytes == 0) return batch;
    batch.begin_ = begin_;
    batch.end_ = begin_ + bytes;
    begin_ += bytes;
    whole_ = 0;
    // The next buffer: as large as the bytes behind the batch call for, and no smaller than this
    // one up to the bulk size, so a phone that streams keeps buffers that take many records.
    const std::size_t wanted = std::max(capacity_wanted(), std::min(capacity_, bulk_buffer_bytes));
    batch.bytes_ = std::move(buffer_);
    batch.capacity_ = capacity_;
    if (next.bytes_ && next.capacity_ >= wanted) {
        buffer_ = std::move(next.bytes_);
        capacity_ = next.capacity_;
    } else {
        buffer_.reset(new std::uint8_t[wanted]);
        capacity_ = wanted;
    }
    std::memcpy(buffer_.get(), batch.bytes_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
    return batch;
}

void RecordReader::make_room_for_read() {
    // Room for the rest of the record being cut (whose header is already checked), and at least
    // one chunk.
    // Only a length within the limit sizes the buffer: the held header may not have been checked
    // yet (a caller may read before it cuts), and a phone may announce up to 4 GiB. A refused
    // length is reported when the record is cut.
    std::size_t wanted = read_chunk;
    std::size_t capacity_goal = 0;
    if (held() >= frame_header) {
        const std::uint64_t length = read_length(buffer_.get() + begin_);
        const std::size_t whole = length + 4;
        if (length != 0 && length <= limit_) {
            if (whole > held()) wanted = std::max(wanted, whole - held());
            // A phone that sends large records gets a buffer that holds several of them, so one
            // read takes many and the held bytes move rarely.
            capacity_goal = std::min(whole * records_per_buffer, bulk_buffer_bytes);
        }
    }
    make_room(wanted, capacity_goal);
}

boost::asio::awaitable<std::expected<bool, std::string>> RecordReader::read_more(
    boost::asio::ip::tcp::socket& socket, bool may_move) {
    if (may_move) make_room_for_read();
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

std::expected<RecordReader::ReadNow, std::string> RecordReader::read_now(int handle,
                                                                         std::size_t least_room) {
    ReadNow result = ReadNow::nothing;
    std::size_t got = 0;
    while (capacity_ - end_ >= least_room) {
        const ssize_t n = ::recv(handle, buffer_.get() + end_, capacity_ - end_, MSG_DONTWAIT);
        if (n > 0) {
            end_ += static_cast<std::size_t>(n);
            got += static_cast<std::size_t>(n);
            result = ReadNow::bytes;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (result == ReadNow::bytes) break;  // the end or the error shows on the next read
        if (n == 0) return ReadNow::ended;
        return std::unexpected(os_error_text(errno));
    }
    streaming_ = got >= streaming_read_bytes;
    return result;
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

RecordIntake::RecordIntake(RecordReader held, boost::asio::ip::tcp::socket socket, int read_handle,
                           boost::asio::any_io_executor read_strand,
                           std::shared_ptr<Signal> loop_wake)
    : reader_(std::move(held)),
      socket_(std::move(socket)),
      read_handle_(read_handle),
      read_strand_(std::move(read_strand)),
      reader_wake_(socket_.get_executor()),
      loop_wake_(std::move(loop_wake)),
      limit_(reader_.limit()) {}

RecordIntake::~RecordIntake() {
    ::close(read_handle_);
}

void RecordIntake::start() {
    boost::asio::co_spawn(socket_.get_executor(), read(shared_from_this()), boost::asio::detached);
}

void RecordIntake::stop() {
    if (stopping_) return;
    stopping_ = true;
    boost::system::error_code ignored;
    socket_.close(ignored);
    reader_wake_.notify();
}

std::optional<RecordRead> RecordIntake::take_record() {
    for (;;) {
        auto taken = current_.take_record(limit_);
        if (!taken) return std::unexpected(std::move(taken.error()));
        if (*taken) return RecordRead(**taken);
        // The batch is used up: the next one, or what ended the stream once none is left.
        if (current_.capacity() != 0 && spares_.size() < spare_batches) {
            spares_.push_back(std::move(current_));
        }
        current_ = RecordBatch();
        if (std::exchange(reader_waits_, false)) reader_wake_.notify();
        if (!ready_.empty()) {
            current_ = std::move(ready_.front());
            ready_.pop_front();
            continue;
        }
        if (refused_) {
            if (*refused_ == 0 || *refused_ > limit_) {
                return std::unexpected(std::string(proto::malformed_record_text));
            }
            // The limit was raised after the reader met the header: it goes on.
            refused_.reset();
            return std::nullopt;
        }
        if (failure_) return std::unexpected(*failure_);
        if (ended_) return StreamEnd{};
        return std::nullopt;
    }
}

boost::asio::awaitable<std::expected<RecordReader::ReadNow, std::string>> RecordIntake::read_ahead(
    std::shared_ptr<RecordIntake> self) {
    co_return self->reader_.read_now(self->read_handle_, least_read_room);
}

boost::asio::awaitable<void> RecordIntake::read(std::shared_ptr<RecordIntake> self) {
    RecordIntake& in = *self;
    RecordReader& reader = in.reader_;
    // How the input ended: nothing more is read, and the end is handed on after the records
    // already whole.
    std::optional<std::string> read_failure;
    bool read_ended = false;
    const auto note = [&](const std::expected<RecordReader::ReadNow, std::string>& got) {
        if (!got) {
            read_failure = got.error();
        } else if (*got == RecordReader::ReadNow::ended) {
            read_ended = true;
        }
    };
    for (;;) {
        if (in.stopping_) co_return;
        reader.set_limit(in.limit_);
        const bool input_over = read_failure || read_ended;
        const bool refused_pending = in.refused_.has_value();
        const bool hand_off_full = in.ready_.size() >= batches_ahead;
        // The last batch may go beyond the bound: nothing is read after it.
        const bool may_hand_on = !refused_pending && (input_over || !hand_off_full);
        const RecordReader::Whole whole = reader.whole();
        if (may_hand_on && (whole.bytes != 0 || whole.refused)) {
            RecordBatch next;
            if (!in.spares_.empty()) {
                next = std::move(in.spares_.back());
                in.spares_.pop_back();
            }
            RecordBatch batch = reader.take_batch(std::move(next));
            if (!batch.empty()) in.ready_.push_back(std::move(batch));
            in.refused_ = whole.refused;
            in.loop_wake_->notify();
            continue;
        }
        if (may_hand_on && input_over) {
            if (read_failure) {
                in.failure_ = std::move(read_failure);
            } else {
                in.ended_ = true;
            }
            in.loop_wake_->notify();
            co_return;
        }
        const bool streaming = reader.streaming();
        // Nothing more is read while the loop has yet to judge a header the reader refused, nor
        // while the loop has a batch waiting and this buffer has little room left. Unless the
        // phone streams, the reader also waits for the loop to take its batch before it reads
        // again, so a small record is handled before the next read starts.
        if (refused_pending ||
            (hand_off_full && (!streaming || whole.refused ||
                               (whole.bytes != 0 && reader.room() < least_read_room)))) {
            in.reader_waits_ = true;
            co_await in.reader_wake_.wait();
            continue;
        }
        if (streaming) {
            // Read ahead on the read strand while the loop opens what it has.
            if (whole.bytes == 0) reader.make_room_for_read();
            auto got = co_await boost::asio::co_spawn(in.read_strand_, read_ahead(self),
                                                      boost::asio::use_awaitable);
            note(got);
            if (got && *got == RecordReader::ReadNow::nothing && whole.bytes != 0 &&
                !in.stopping_ && in.ready_.size() >= batches_ahead) {
                // Nothing more there yet: the records held go on once the loop has room.
                in.reader_waits_ = true;
                co_await in.reader_wake_.wait();
            }
            continue;
        }
        // Not streaming, so the hand-off is empty and no record is whole: wait on the socket.
        auto more = co_await reader.read_more(in.socket_);
        if (!more) {
            read_failure = std::move(more.error());
        } else if (!*more) {
            read_ended = true;
        }
    }
}

}  // namespace lumenvale::host
