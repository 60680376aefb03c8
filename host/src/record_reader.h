// The receive side of a phone session's socket: it turns the bytes the phone sends into record
// frames (a 4-byte big-endian length L, a kind byte and L - 1 payload bytes) under the session's
// length limit.
//
// Records are cut from one buffer that the socket reads straight into; a record is handed out as
// a view into that buffer, valid until the next read, so a sealed record can be opened where it
// lies. The reader keeps a read offset and moves the unread bytes to the front only when the
// buffer has no room left behind them. A length of 0 or above the limit is refused as soon as
// the five header bytes are there, before anything is buffered for it.
//
// A reader belongs to one task; it takes no locks.
//
// After the handshake a session reads through a `RecordIntake`: a reader task on a strand of its
// own reads ahead while the record loop opens the records read before, and the two pass whole
// buffers of whole records between them.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "host/src/session_channels.h"
#include "lumenvale-base/src/bytes.h"

namespace lumenvale::host {

// One record as it lies in the reader's buffer.
struct RecordView {
    std::uint8_t kind = 0;
    base::MutableByteView payload;
};
// The phone closed its side.
struct StreamEnd {};

using RecordRead = std::expected<std::variant<RecordView, StreamEnd>, std::string>;

// Whole records in a buffer of their own, cut by a `RecordReader` and handed on whole: whoever
// holds the batch cuts the records from it without reading.
class RecordBatch {
  public:
    RecordBatch() = default;

    // The next record, checked against `limit`; none once the batch is used up. The view is
    // valid while the batch lives.
    std::expected<std::optional<RecordView>, std::string> take_record(std::uint64_t limit);
    bool empty() const { return begin_ == end_; }
    std::size_t size() const { return end_ - begin_; }
    std::size_t capacity() const { return capacity_; }

  private:
    friend class RecordReader;

    std::unique_ptr<std::uint8_t[]> bytes_;
    std::size_t capacity_ = 0;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

class RecordReader {
  public:
    explicit RecordReader(std::uint64_t limit);

    std::uint64_t limit() const { return limit_; }
    void set_limit(std::uint64_t limit) { limit_ = limit; }

    // The next record, reading from `socket` while the buffer holds no whole one. Failures: the
    // malformed-record text, or the system's text of a read error.
    boost::asio::awaitable<RecordRead> read_record(boost::asio::ip::tcp::socket& socket);

    // One read from `socket` into the room behind the held bytes: true when bytes came, false
    // at the end of the stream, or the system's text of a read error. After a large read it
    // first takes what the socket holds without waiting (the socket is put in non-blocking mode
    // for that); otherwise, or when nothing is there, it waits for bytes. With `make_room` the
    // room is first made large enough for the record being cut, which may move the held bytes,
    // so no record view may be in use then; without it the read fills only the room there is,
    // and record views stay valid while it waits.
    boost::asio::awaitable<std::expected<bool, std::string>> read_more(
        boost::asio::ip::tcp::socket& socket, bool make_room = true);
    // Reads from `handle` into the room there is without waiting, again while bytes come and at
    // least `least_room` is left: whether bytes came (or none were there), the end of the
    // stream, or the system's text of a read error.
    enum class ReadNow { bytes, nothing, ended };
    std::expected<ReadNow, std::string> read_now(int handle, std::size_t least_room);
    // The last read was large: the phone is streaming.
    bool streaming() const { return streaming_; }
    // Makes room as `read_more` does before it reads.
    void make_room_for_read();
    // The room behind the held bytes, for a read that moves nothing.
    std::size_t room() const { return capacity_ - end_; }

    // Adds bytes as if read from the socket, and cuts the next record from what is held: none
    // while more is needed. For callers that feed the reader themselves.
    void append(base::ByteView bytes);
    std::expected<std::optional<RecordView>, std::string> take_record();

    // Bytes held that are not yet cut into records.
    std::size_t held() const { return end_ - begin_; }

    // The records held that are whole, from the front: their bytes, and the length in the header
    // that follows them when that length is 0 or above the limit (cutting stops there).
    struct Whole {
        std::size_t bytes = 0;
        std::optional<std::uint64_t> refused;
    };
    Whole whole();
    // Hands out the whole records held as one batch (empty when none is whole). The bytes behind
    // them move to the front of `next` when it is large enough for what comes, or to a new
    // buffer, which reads then fill; the buffer of `next` is dropped otherwise.
    RecordBatch take_batch(RecordBatch next);

  private:
    // The capacity the held bytes call for: room for the rest of the record being cut and a
    // chunk more, several records' worth when records are large.
    std::size_t capacity_wanted() const;

    // Room for at least `wanted` bytes behind those held, in a buffer of at least
    // `capacity_goal` bytes.
    void make_room(std::size_t wanted, std::size_t capacity_goal);

    std::uint64_t limit_;
    std::unique_ptr<std::uint8_t[]> buffer_;
    std::size_t capacity_ = 0;
    std::size_t begin_ = 0;   // first byte not yet cut
    std::size_t end_ = 0;     // one past the last byte read
    bool streaming_ = false;  // the last read was large: the next one tries without waiting
    std::size_t whole_ = 0;   // bytes from `begin_` known to be whole records
};

// The receive side of a session after its handshake. Its reader task runs on the session's
// strand, beside the record loop: it cuts the bytes it reads into batches of whole records (the
// clear length headers suffice for that) and hands them to the loop, one waiting at a time, so a
// phone that sends faster than the loop opens is held back by TCP, not by memory.
//
// While the phone streams (its last read was large), the reader reads ahead on a strand of its
// own: the copy out of the kernel runs on one thread while the loop opens the records of the
// batch before on another. Only the buffer being filled goes there, and nothing else touches it
// meanwhile. Small records take the same path as ever: one read on the session's strand when the
// loop has nothing left, and no other thread involved.
//
// The loop's limit is the one that counts: a header above the limit the reader knows stops the
// reader, and the loop, once it has taken every record before that header, either ends with the
// malformed-record text or, when its limit has been raised meanwhile, lets the reader go on.
class RecordIntake : public std::enable_shared_from_this<RecordIntake> {
  public:
    // `held` carries the bytes read before the reader task starts. `socket` is the connection,
    // on the session's strand; `read_handle` a second descriptor of it for reading ahead on
    // `read_strand` (the intake closes both); `loop_wake` is the record loop's signal.
    RecordIntake(RecordReader held, boost::asio::ip::tcp::socket socket, int read_handle,
                 boost::asio::any_io_executor read_strand, std::shared_ptr<Signal> loop_wake);
    ~RecordIntake();
    RecordIntake(const RecordIntake&) = delete;
    RecordIntake& operator=(const RecordIntake&) = delete;

    // Starts the reader task on the socket's executor (the session's strand).
    void start();

    // ---- the record loop's side; on the session's strand like everything below
    std::uint64_t limit() const { return limit_; }
    void set_limit(std::uint64_t limit) { limit_ = limit; }
    // The next record (a view valid until the next call), the end of the stream or a failure;
    // none while nothing is there yet: the loop's signal is woken when something comes.
    std::optional<RecordRead> take_record();

    // Ends the reader task and closes the intake's socket. The batches held are released with
    // the intake.
    void stop();

  private:
    static boost::asio::awaitable<void> read(std::shared_ptr<RecordIntake> self);
    // Reads what the socket holds into the reader's room, on the read strand.
    static boost::asio::awaitable<std::expected<RecordReader::ReadNow, std::string>> read_ahead(
        std::shared_ptr<RecordIntake> self);

    // The reader task's own; lent to `read_ahead` while it runs.
    RecordReader reader_;
    boost::asio::ip::tcp::socket socket_;
    const int read_handle_;
    const boost::asio::any_io_executor read_strand_;
    Signal reader_wake_;

    std::shared_ptr<Signal> loop_wake_;
    std::uint64_t limit_;
    RecordBatch current_;                   // the loop's
    std::deque<RecordBatch> ready_;         // for the loop, in order
    std::vector<RecordBatch> spares_;       // used-up batches, for the reader to fill again
    std::optional<std::uint64_t> refused_;  // a header above the reader's limit, after `ready_`
    bool reader_waits_ = false;             // for room in the hand-off or for the loop's verdict
    bool ended_ = false;                    // after `ready_`: the phone closed its side
    std::optional<std::string> failure_;    // after `ready_`: a read failed
    bool stopping_ = false;
};

// The error text of a failed socket operation: the system's message and " (os error N)" for the
// system's errors, the library's message otherwise.
std::string socket_error_text(const boost::system::error_code& error);

}  // namespace lumenvale::host
