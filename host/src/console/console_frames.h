// Console pipe frames: everything the helper's console broker and the tray's console agent say
// to each other over the console pipe.
//
// A frame is, little-endian: the body length L (u32, 5 to 1048576), the kind (u8), the shell
// number (u32) and L - 5 payload bytes. Shell numbers are handed out by the broker; both sides
// key their shell tables by them.
//
// `ConsoleFrameReader` takes the bytes of a stream in whatever pieces they arrive and gives
// whole frames; a length outside the bounds is "a frame of the wrong size", after which the
// connection is given up. Each frame's body is one zero-filled buffer of exactly L bytes that
// becomes the payload, so a frame never makes the reader hold more than 1048576 bytes of body.
//
// Pure values; a reader belongs to the one task that reads its stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lumenvale-base/src/bytes.h"

namespace lumenvale::host {

enum class ConsoleFrameKind : std::uint8_t {
    // helper to agent
    open = 1,    // u16 columns, u16 rows: start a shell, answer Started or Failed
    input = 2,   // 1 to 65536 bytes to type
    resize = 3,  // u16 columns, u16 rows
    close = 4,   // end the shell
    pause = 5,   // stop reading the shell's output
    resume = 6,  // read it again
    // agent to helper
    started = 11,      // the shell's process runs
    failed = 12,       // a UTF-8 text: the open was refused or the shell did not start
    output = 13,       // 1 to 16384 bytes the shell wrote
    ended = 14,        // i32 exit code when the shell ended by itself; else empty
    input_taken = 16,  // u32: that many input bytes went into the shell (or were dropped)
};

inline constexpr std::size_t console_frame_length_bytes = 4;
inline constexpr std::size_t console_frame_header_bytes = 9;
inline constexpr std::uint32_t console_frame_min_body_bytes = 5;
inline constexpr std::uint32_t console_frame_max_body_bytes = 1048576;
// The largest payloads the two sides put in one frame.
inline constexpr std::size_t console_input_piece_bytes = 65536;
inline constexpr std::size_t console_output_piece_bytes = 16384;

inline constexpr std::string_view wrong_frame_size_text = "a frame of the wrong size";

struct ConsoleFrame {
    std::uint8_t kind = 0;
    std::uint32_t shell = 0;
    base::Bytes payload;
};

// A new buffer of 9 + payload bytes. It checks nothing: callers stay within the bounds.
base::Bytes build_console_frame(std::uint8_t kind, std::uint32_t shell, base::ByteView payload);
inline base::Bytes build_console_frame(ConsoleFrameKind kind, std::uint32_t shell,
                                       base::ByteView payload = {}) {
    return build_console_frame(static_cast<std::uint8_t>(kind), shell, payload);
}

struct ConsoleSizePayload {
    std::uint16_t columns = 0;
    std::uint16_t rows = 0;
};

// The 4-byte payload of Open and Resize.
base::Bytes console_size_payload(std::uint16_t columns, std::uint16_t rows);
// Read back only from exactly 4 bytes.
std::optional<ConsoleSizePayload> read_console_size(base::ByteView payload);

// The exit code of an Ended payload: only a payload of exactly 4 bytes carries one.
std::optional<std::int32_t> read_exit_code(base::ByteView payload);
base::Bytes exit_code_payload(std::int32_t code);

// The count of an Input-taken payload: only exactly 4 bytes carry one.
std::optional<std::uint32_t> read_taken_count(base::ByteView payload);
base::Bytes taken_count_payload(std::uint32_t count);

enum class ConsoleFrameError { wrong_size };

class ConsoleFrameReader {
  public:
    ConsoleFrameReader();

    // Where the next bytes read from the stream go; never empty.
    std::span<std::uint8_t> read_space();
    // `count` bytes were written into the last `read_space()`.
    void commit(std::size_t count);

    // The next whole frame, none when more bytes are needed, or the error (which stays).
    std::expected<std::optional<ConsoleFrame>, ConsoleFrameError> next();

  private:
    std::size_t buffered() const { return end_ - start_; }

    base::Bytes buffer_;
    std::size_t start_ = 0;
    std::size_t end_ = 0;
    std::optional<base::Bytes> body_;  // the body being filled
    std::size_t body_filled_ = 0;
    bool direct_ = false;  // the last read space was the body itself
    bool failed_ = false;
};

}  // namespace lumenvale::host
