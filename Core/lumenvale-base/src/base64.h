// Base64 in the two forms the system speaks, both read strictly:
//
// - standard: alphabet A-Z a-z 0-9 + /, padded with "=" to a multiple of four characters
//   (bytes in messages and records);
// - URL-safe: alphabet A-Z a-z 0-9 - _, never padded (token parts).
//
// A text decodes only in its one canonical form: no white space or line breaks, no character
// outside the alphabet, exactly the padding its length needs (standard) or none at all
// (URL-safe), and zero bits in whatever the last character carries beyond the last byte.
// A refused text gets the decoder's own message; offsets count bytes from 0:
//
//   "Invalid byte B, offset N."                   a byte outside the alphabet (B in decimal;
//                                                 for an "=" before the end of the text, N is
//                                                 the first "=")
//   "Encoded text cannot have a 6-bit remainder."  one lone character after the last group of 4
//   "Invalid padding"                            missing, surplus or misplaced "="
//   "Invalid last symbol B, offset N."            unused bits of the last character not zero
//
// Pure functions; any thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "lumenvale-base/src/bytes.h"

namespace lumenvale::base {

std::string base64_encode(ByteView bytes);
// The same text appended to `out`.
void base64_encode_into(ByteView bytes, std::string& out);
[[nodiscard]] std::expected<Bytes, std::string> base64_decode(std::string_view text);

std::string base64url_encode(ByteView bytes);
[[nodiscard]] std::expected<Bytes, std::string> base64url_decode(std::string_view text);

}  // namespace lumenvale::base
