// Byte-level helpers shared by the JSON reader, writer and error texts: a test for runs of bytes
// that a JSON string holds as they stand, sixteen bytes at a time where the processor has SSE2
// (every x86-64 one does) and a word at a time elsewhere. UTF-8 itself comes from utf8.h.
//
// Internal to the json modules; pure functions, any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "lumenvale-base/src/utf8.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

#if defined(__SSE2__)
// A bit per byte of the 16 at `p` that is not plain. Compared as signed bytes, those from 0x80 up
// are negative, so "below 0x20" takes them together with the control characters.
[[gnu::always_inline]] inline unsigned not_plain_mask(const unsigned char* p) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i stop = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('"')), _mm_cmpeq_epi8(x, _mm_set1_epi8('\\'))),
        _mm_cmplt_epi8(x, _mm_set1_epi8(0x20)));
    return static_cast<unsigned>(_mm_movemask_epi8(stop));
}
#endif

// The character a one-letter escape stands for ('n' gives '\n'); 0 for 'u', whose four hex
// digits follow, and for a letter that is no escape.
inline char simple_escape(unsigned char letter) {
    switch (letter) {
        case '"':
            return '"';
        case '\\':
            return '\\';
        case '/':
            return '/';
        case 'b':
            return '\b';
        case 'f':
            return '\f';
        case 'n':
            return '\n';
        case 'r':
            return '\r';
        case 't':
            return '\t';
        default:
            return 0;
    }
}

// The index of the first byte at or after `i` that is not plain (or `size`).
[[gnu::always_inline]] inline std::size_t skip_plain(const unsigned char* p, std::size_t i,
                                                     std::size_t size) {
#if defined(__SSE2__)
    while (i + 32 <= size) {
        const unsigned low = not_plain_mask(p + i), high = not_plain_mask(p + i + 16);
        if ((low | high) != 0) {
            return i + static_cast<std::size_t>(low != 0 ? __builtin_ctz(low)
                                                         : 16 + __builtin_ctz(high));
        }
        i += 32;
    }
    if (i + 16 <= size) {
        if (const unsigned mask = not_plain_mask(p + i); mask != 0)
            return i + static_cast<std::size_t>(__builtin_ctz(mask));
        i += 16;
    }
#endif
    while (i + 8 <= size && all_plain(load8(p + i))) i += 8;
    while (i < size && is_plain_byte(p[i])) ++i;
    return i;
}

}  // namespace lumenvale::base::json::detail
