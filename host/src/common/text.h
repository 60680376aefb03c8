// Text helpers of the host: Unicode white space, lower-casing for device names, UTF-8 checks,
// lower-case hexadecimal, and the cleaning of outside text (a phone's self-chosen name) before a
// terminal shows it.
//
// Pure functions; any thread may call them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lumenvale-base/src/bytes.h"
#include "lumenvale-base/src/utf8.h"

namespace lumenvale::host {

// True for the characters with the Unicode White_Space property.
bool is_unicode_white_space(char32_t c);

// The text without any white-space character (valid UTF-8 in; bytes that do not decode are kept).
std::string remove_white_space(std::string_view text);

// The text without white space at both ends.
std::string_view trim_white_space(std::string_view text);

// Full Unicode lower-casing, independent of any locale.
std::string lower_case(std::string_view text);

bool is_valid_utf8(std::string_view text);

// The characters of UTF-8 text; every byte that does not start a valid sequence becomes U+FFFD.
std::u32string utf8_characters(std::string_view text);
// The UTF-8 text of characters (each a Unicode scalar value).
std::string encode_utf8(std::u32string_view characters);

// The bytes as UTF-8 text, each ill-formed sequence (its longest well-formed start, or one
// stray byte) replaced by one U+FFFD.
std::string decode_utf8_lossy(base::ByteView bytes);

// Conversions between UTF-8 and UTF-16.
using base::utf8::utf16_to_utf8;
using base::utf8::utf8_to_utf16;

// Every byte as two lower-case hexadecimal digits.
std::string lower_hex(base::ByteView bytes);

// Decodes two characters at a time; a pair that is not two hexadecimal digits (either case) is
// skipped, an odd last character ignored.
base::Bytes decode_hex_pairs(std::string_view text);

// Outside text made safe to print on a terminal: control characters (C0, DEL, C1) and the
// bidirectional overrides and isolates become U+FFFD, as do bytes that are not valid UTF-8.
std::string clean_for_display(std::string_view text);

}  // namespace lumenvale::host
