// Text rules the daemon's names, commands and listings share: Unicode lower-casing of a whole
// text, padding by characters, and the decoding of code points with invalid bytes kept.
//
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace lumenvale::net {

// The full Unicode lower-case form (İ gives i with a combining dot, a final Σ gives ς); bytes
// that are not well-formed UTF-8 stay as they are.
std::string lower_text(std::string_view text);

// The number of characters (code points; an invalid byte counts as one).
std::size_t character_count(std::string_view text);

// `text` followed by blanks up to `width` characters; never cut.
std::string pad_right(std::string_view text, std::size_t width);

// The code points of a text; an invalid byte gives U+FFFD.
std::vector<char32_t> code_points(std::string_view text);

}  // namespace lumenvale::net
