// The record frame: every connection of the app protocol carries a sequence of frames, each a
// 4-byte big-endian length L (the kind byte plus the payload), a kind byte (0 handshake message,
// 1 sealed record) and L - 1 payload bytes.
//
// `build_frame` writes one frame; a `FrameReader` collects received bytes and `take_frame` cuts
// whole frames off its front under the reader's length limit (`take_frame_in_place` hands the
// payload where it lies, for opening a sealed record without a copy; `room` and `commit` let a
// read land in the reader's buffer without a copy). A bad length is refused as soon as the five
// header bytes are there, before any payload is buffered for it. Frames are cut in time linear in
// the bytes received: the reader keeps a read offset instead of moving the unread bytes after
// every frame.
//
// A FrameReader belongs to one connection task; it takes no locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "lumenvale-base/src/bytes.h"

namespace lumenvale::proto {

// Frame kinds as this system uses them; the frame itself gives the kind no meaning.
inline constexpr std::uint8_t handshake_frame_kind = 0;
inline constexpr std::uint8_t sealed_frame_kind = 1;

// Bytes before the payload: the length field and the kind byte.
inline constexpr std::size_t frame_header_bytes = 5;
// Largest L the session server accepts while the handshake runs, and afterwards.
inline constexpr std::uint64_t handshake_record_limit_bytes = 16384;
inline constexpr std::uint64_t session_record_limit_bytes = 8388608;
// The most a reading loop reads from the stream in one call before cutting again.
inline constexpr std::size_t read_chunk_bytes = 65536;
// The largest payload the length field can express (L = payload + 1 must fit in 32 bits).
inline constexpr std::size_t max_frame_payload_bytes = 0xFFFF'FFFEu;

inline constexpr std::string_view malformed_record_text = "the other side sent a malformed record";

// A frame whose length field is 0 or above the reader's limit.
struct MalformedRecord {
    std::string_view text() const { return malformed_record_text; }
    friend bool operator==(const MalformedRecord&, const MalformedRecord&) = default;
};

struct Frame {
    std::uint8_t kind = 0;
    base::Bytes payload;
    friend bool operator==(const Frame&, const Frame&) = default;
};

// The whole frame of `payload`: payload.size() + 5 bytes. The payload must be at most
// `max_frame_payload_bytes` long (a longer one cannot be framed; the program stops).
[[nodiscard]] base::Bytes build_frame(std::uint8_t kind, base::ByteView payload);

struct FrameView;

// The receive side of one connection.
class FrameReader {
  public:
    explicit FrameReader(std::uint64_t limit) : limit_(limit) {}

    // Adds bytes read from the stream behind those already held.
    void append(base::ByteView bytes);
    // For a read straight into the buffer: room for at least `bytes` behind those held (the
    // view may be longer), valid until the next call on the reader; `commit` then adds the
    // first `bytes` of it that the read filled (at most the view's length).
    base::MutableByteView room(std::size_t bytes);
    void commit(std::size_t bytes);

    // Bytes held that are not yet cut into frames.
    std::uint64_t held() const { return end_ - start_; }
    // The largest length field L accepted; the owner may change it between calls.
    std::uint64_t limit() const { return limit_; }
    void set_limit(std::uint64_t limit) { limit_ = limit; }

  private:
    friend std::expected<std::optional<FrameView>, MalformedRecord> take_frame_in_place(
        FrameReader& reader);

    // Forgets the bytes already cut once nothing is held any more.
    void drop_cut_bytes();

    base::Bytes buffer_;     // the bytes from `start_` to `end_` are held; the rest is room
    std::size_t start_ = 0;  // first byte not yet cut into a frame
    std::size_t end_ = 0;    // one past the last byte held
    std::uint64_t limit_;
};

// A frame cut where it lies: its payload is a view into the reader's buffer, valid until the
// next call on that reader (`append`, `take_frame`, `take_frame_in_place`). The payload may be
// changed in place (opened).
struct FrameView {
    std::uint8_t kind = 0;
    base::MutableByteView payload;
};

// Cuts the next frame off the front of the reader. Answers a frame; no value (need more) when
// fewer than 5 bytes or not yet the whole frame are held; `MalformedRecord` when the length is 0
// or above the limit. Need more and `MalformedRecord` leave the reader unchanged, so the owner
// ends the connection on `MalformedRecord`.
[[nodiscard]] std::expected<std::optional<Frame>, MalformedRecord> take_frame(FrameReader& reader);
// The same, with the payload left in the reader's buffer (see `FrameView`).
[[nodiscard]] std::expected<std::optional<FrameView>, MalformedRecord> take_frame_in_place(
    FrameReader& reader);

}  // namespace lumenvale::proto
