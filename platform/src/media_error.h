// Errors of the display, capture and video-encoding interfaces.
//
// These interfaces report a 32-bit result code, and the codes that callers act on are named
// below (a frame wait that timed out, access to the desktop lost, an encoder that wants more
// input...). A `MediaError` carries the code and the system's message for it; its display form,
// used in every log line, is the message, a blank and the code as "0x" and eight upper-case
// hexadecimal digits in parentheses, or the code alone when there is no message.
#pragma once

#include <cstdint>
#include <string>

namespace lumenvale::platform {

namespace media_code {
inline constexpr std::uint32_t access_denied = 0x80070005;
inline constexpr std::uint32_t unexpected_failure = 0x8000FFFF;
inline constexpr std::uint32_t not_found = 0x887A0002;
inline constexpr std::uint32_t unsupported = 0x887A0004;
inline constexpr std::uint32_t access_lost = 0x887A0026;
inline constexpr std::uint32_t wait_timeout = 0x887A0027;
inline constexpr std::uint32_t not_accepting = 0xC00D36B5;
inline constexpr std::uint32_t no_events_available = 0xC00D3E80;
inline constexpr std::uint32_t codec_not_found = 0xC00D5212;
inline constexpr std::uint32_t stream_change = 0xC00D6D61;
inline constexpr std::uint32_t need_more_input = 0xC00D6D72;
}  // namespace media_code

struct MediaError {
    std::uint32_t code = 0;
    std::string message;

    // "<message> (0x887A0026)", or "0x887A0026" without a message.
    std::string text() const;

    // The error with the system's message for `code` (empty when the system has none).
    static MediaError from_code(std::uint32_t code);
};

}  // namespace lumenvale::platform
