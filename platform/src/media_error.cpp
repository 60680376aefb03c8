#include "platform/src/media_error.h"

#include <array>
#include <cstdio>
#include <string_view>
#include <utility>

namespace lumenvale::platform {

namespace {

// The system's messages for the codes this system produces or acts on.
constexpr std::array<std::pair<std::uint32_t, std::string_view>, 11> messages{{
    {media_code::access_denied, "Access is denied."},
    {media_code::unexpected_failure, "Catastrophic failure"},
    {media_code::not_found, "The object was not found."},
    {media_code::unsupported, "The requested functionality is not supported."},
    {media_code::access_lost, "Access to the desktop image was lost."},
    {media_code::wait_timeout,
     "The time-out interval elapsed before the next desktop frame was "
     "available."},
    {media_code::not_accepting, "The encoder is not accepting further input."},
    {media_code::no_events_available, "No events are available."},
    {media_code::codec_not_found, "No suitable transform was found to encode the content."},
    {media_code::stream_change, "The stream's output format changed."},
    {media_code::need_more_input, "The encoder needs more input to produce output."},
}};

}  // namespace

std::string MediaError::text() const {
    char code_text[16];
    std::snprintf(code_text, sizeof code_text, "0x%08X", static_cast<unsigned>(code));
    if (message.empty()) return code_text;
    return message + " (" + code_text + ")";
}

MediaError MediaError::from_code(std::uint32_t code) {
    for (const auto& [known, message] : messages) {
        if (known == code) return {code, std::string(message)};
    }
    return {code, {}};
}

}  // namespace lumenvale::platform
