// UTF-8, strictly: the one decoder behind every reader of text in the system (the JSON reader
// and writer, log lines, names, access rules, grants, the host's texts).
//
// A sequence is well formed only as Unicode defines it: no overlong form, no surrogate (U+D800 to
// U+DFFF), nothing above U+10FFFF, no lead byte C0, C1 or F5 to FF, no continuation byte
// standing alone and no sequence cut short. Text that is not well formed is either refused by
// the reader or, where a text must be shown or sent whatever it holds, made valid by replacing
// each ill-formed part with U+FFFD (one per maximal part, as Unicode recommends).
//
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumenvale::base::utf8 {

// The replacement character U+FFFD in UTF-8.
inline constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

// The length of the well-formed sequence that starts at `p` (before `end`), or 0 when it is
// ill-formed. On 0, `*valid_prefix` (when given) receives how many bytes form the longest
// well-formed start of a sequence (at least 1): those bytes stand for one replacement character.
inline std::size_t sequence_length(const unsigned char* p, const unsigned char* end,
                                   std::size_t* valid_prefix = nullptr) {
    const unsigned char lead = p[0];
    if (lead < 0x80) return 1;
    std::size_t follow;
    unsigned char low = 0x80, high = 0xBF;  // the allowed range of the second byte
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
        if (valid_prefix != nullptr) *valid_prefix = 1;
        return 0;
    }
    for (std::size_t i = 1; i <= follow; ++i) {
        if (p + i >= end || p[i] < low || p[i] > high) {
            if (valid_prefix != nullptr) *valid_prefix = i;
            return 0;
        }
        low = 0x80;
        high = 0xBF;
    }
    return follow + 1;
}

// The code point of a well-formed sequence of `length` bytes.
inline char32_t decode_sequence(const unsigned char* p, std::size_t length) {
    switch (length) {
        case 1:
            return p[0];
        case 2:
            return (char32_t(p[0] & 0x1F) << 6) | (p[1] & 0x3F);
        case 3:
            return (char32_t(p[0] & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
        default:
            return (char32_t(p[0] & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) |
                   (char32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
    }
}

// One character of a text.
struct Decoded {
    char32_t code_point = 0;
    std::size_t length = 0;  // 0: the bytes at that place are not well-formed UTF-8
};

// The character that starts at byte `at` of `text` (at < text.size()).
inline Decoded decode(std::string_view text, std::size_t at) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + at;
    const auto* end = reinterpret_cast<const unsigned char*>(text.data()) + text.size();
    const std::size_t length = sequence_length(p, end);
    if (length == 0) return {};
    return {decode_sequence(p, length), length};
}

// Writes the UTF-8 form of a Unicode scalar value to `out` (room for 4 bytes); returns its length.
std::size_t encode(char32_t code_point, char* out);

// True when the whole text is well-formed UTF-8.
[[nodiscard]] bool is_valid(std::string_view text);

// The text with every ill-formed part replaced by U+FFFD; a valid text comes back unchanged.
std::string make_valid(std::string_view text);

// UTF-8 as UTF-16 (the form Windows-shaped interfaces take); each ill-formed part becomes one
// U+FFFD, as in make_valid.
std::u16string utf8_to_utf16(std::string_view text);

// UTF-8 as UTF-16, or none when the text is not well-formed UTF-8.
std::optional<std::u16string> utf8_to_utf16_strict(std::string_view text);

// UTF-16 as UTF-8. An unpaired surrogate becomes U+FFFD, or, when `strict`, makes the whole
// conversion fail (none).
std::optional<std::string> utf16_to_utf8(std::u16string_view units, bool strict);

// True for the characters with the Unicode White_Space property.
bool is_white_space(char32_t code_point);

// The text without white-space characters at either end. Bytes that are not well-formed UTF-8
// are never white space.
std::string_view trim_white_space(std::string_view text);

}  // namespace lumenvale::base::utf8
