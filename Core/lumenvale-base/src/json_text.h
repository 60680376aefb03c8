// Byte-level helpers shared by the JSON reader, writer and error texts: UTF-8 sequences and a
// word-at-a-time test for runs of bytes that a JSON string holds as they stand.
//
// Internal to the json modules; pure functions, any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace lumenvale::base::json::detail {

// The length of the well-formed UTF-8 sequence that starts with the non-ASCII byte at `p`, or 0
// when it is ill-formed (overlong, a surrogate, above U+10FFFF, cut short or a stray byte). On 0,
// `*valid_prefix` receives how many bytes form the longest well-formed start of a sequence (at
// least 1): those bytes stand for one replacement character.
inline std::size_t utf8_sequence(const unsigned char* p, const unsigned char* end,
                                 std::size_t* valid_prefix) {
    const unsigned char lead = p[0];
    std::size_t follow;
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        follow = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        follow = 2;
        if (lead == 0xE0) low = 0xA0;   // overlong below U+0800
        if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        follow = 3;
        if (lead == 0xF0) low = 0x90;   // overlong below U+10000
        if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
        *valid_prefix = 1;
        return 0;
    }
    for (std::size_t i = 1; i <= follow; ++i) {
        if (p + i >= end || p[i] < low || p[i] > high) {
            *valid_prefix = i;
            return 0;
        }
        low = 0x80;
        high = 0xBF;
    }
    return follow + 1;
}

// The code point of a well-formed sequence of `length` bytes.
inline std::uint32_t utf8_decode(const unsigned char* p, std::size_t length) {
    switch (length) {
        case 1:
            return p[0];
        case 2:
            return (std::uint32_t(p[0] & 0x1F) << 6) | (p[1] & 0x3F);
        case 3:
            return (std::uint32_t(p[0] & 0x0F) << 12) | (std::uint32_t(p[1] & 0x3F) << 6) |
                   (p[2] & 0x3F);
        default:
            return (std::uint32_t(p[0] & 0x07) << 18) | (std::uint32_t(p[1] & 0x3F) << 12) |
                   (std::uint32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
    }
}

// Appends the UTF-8 form of a Unicode scalar value; returns the number of bytes written to `out`
// (which has room for 4).
inline std::size_t utf8_encode(std::uint32_t cp, char* out) {
    if (cp < 0x80) {
        out[0] = static_cast<char>(cp);
        return 1;
    }
    if (cp < 0x800) {
        out[0] = static_cast<char>(0xC0 | (cp >> 6));
        out[1] = static_cast<char>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (cp >> 12));
        out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (cp >> 18));
    out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (cp & 0x3F));
    return 4;
}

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
