// Standard Base64 (alphabet A-Z a-z 0-9 + /, "=" padding) for the byte fields of messages.
//
// Decoding is strict: the padding that the length requires, nothing outside the alphabet, and the
// unused bits of the last character zero. Pure functions; any thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "lumenvale-base/src/bytes.h"

namespace lumenvale::proto {

std::string encode_standard_base64(base::ByteView bytes);
// The bytes, or the decoder's error text.
std::expected<base::Bytes, std::string> decode_standard_base64(std::string_view text);

}  // namespace lumenvale::proto
