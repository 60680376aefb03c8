// Byte-level helpers shared by the JSON reader, writer and error texts: a word-at-a-time test for
// runs of bytes that a JSON string holds as they stand. UTF-8 itself comes from utf8.h.
//
// Internal to the json modules; pure functions, any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "lumenvale-base/src/utf8.h"

namespace lumenvale::base::json::detail {

// A byte that a JSON string holds as it stands: printable ASCII other than '"' and '\\'.
inline bool is_plain_byte(unsigned char c) {
    return c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
}

inline std::uint64_t load8(const unsigned char* p) {
    std::uint64_t x;
    std::memcpy(&x, p, sizeof x);
    return x;
}

// True when all eight bytes of `x` are plain bytes.
inline bool all_plain(std::uint64_t x) {
    constexpr std::uint64_t ones = 0x0101010101010101, high = 0x8080808080808080;
    const std::uint64_t control = (x - ones * 0x20) & ~x & high;
    const std::uint64_t q = x ^ (ones * '"'), b = x ^ (ones * '\\');
    const std::uint64_t quote = (q - ones) & ~q & high;
    const std::uint64_t backslash = (b - ones) & ~b & high;
    return ((control | quote | backslash | (x & high)) == 0);
}

// The index of the first byte at or after `i` that is not plain (or `size`).
inline std::size_t skip_plain(const unsigned char* p, std::size_t i, std::size_t size) {
    while (i + 8 <= size && all_plain(load8(p + i))) i += 8;
    while (i < size && is_plain_byte(p[i])) ++i;
    return i;
}

}  // namespace lumenvale::base::json::detail
