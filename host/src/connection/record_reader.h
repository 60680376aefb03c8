// The receive side of a phone session's socket: it turns the bytes the phone sends into record
// frames (a 4-byte big-endian length L, a kind byte and L - 1 payload bytes) under the session's
// length limit.
//
// Records are cut from one buffer that the socket reads straight into; a record is handed out as
// a view into that buffer, valid until the next read, so a sealed record can be opened where it
// lies. The reader keeps a read offset and moves the unread bytes to the front only when the
// buffer has no room left behind them. A length of 0 or above the limit is refused as soon as
// the four length bytes are there, before anything is buffered for it.
//
// A reader belongs to one session task; it takes no locks.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>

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
    // The room behind the held bytes, for a read that moves nothing.
    std::size_t room() const { return capacity_ - end_; }

    // Adds bytes as if read from the socket, and cuts the next record from what is held: none
    // while more is needed. For callers that feed the reader themselves.
    void append(base::ByteView bytes);
    std::expected<std::optional<RecordView>, std::string> take_record();

    // Bytes held that are not yet cut into records.
    std::size_t held() const { return end_ - begin_; }

  private:
    // Room for at least `wanted` bytes behind those held, in a buffer of at least
    // `capacity_goal` bytes.
    void make_room(std::size_t wanted, std::size_t capacity_goal);

    std::uint64_t limit_;
    std::unique_ptr<std::uint8_t[]> buffer_;
    std::size_t capacity_ = 0;
    std::size_t begin_ = 0;   // first byte not yet cut
    std::size_t end_ = 0;     // one past the last byte read
    bool streaming_ = false;  // the last read was large: the next one tries without waiting
};

// The error text of a failed socket operation: the system's message and " (os error N)" for the
// system's errors, the library's message otherwise.
std::string socket_error_text(const boost::system::error_code& error);

}  // namespace lumenvale::host
