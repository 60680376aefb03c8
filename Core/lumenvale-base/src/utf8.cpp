#include "lumenvale-base/src/utf8.h"

#include <array>
#include <utility>

namespace lumenvale::base::utf8 {

std::size_t encode(char32_t cp, char* out) {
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

bool is_valid(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        if (*p < 0x80) {
            ++p;
            continue;
        }
        const std::size_t length = sequence_length(p, end);
        if (length == 0) return false;
        p += length;
    }
    return true;
}

std::string make_valid(std::string_view text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = s + text.size();
    std::string out;
    out.reserve(text.size());
    std::size_t run = 0, i = 0;  // bytes from `run` to `i` are valid and not yet copied
    while (i < text.size()) {
        if (s[i] < 0x80) {
            ++i;
            continue;
        }
        std::size_t prefix = 0;
        if (const std::size_t length = sequence_length(s + i, end, &prefix)) {
            i += length;
            continue;
        }
        out.append(text.substr(run, i - run));
        out.append(replacement_character);
        i += prefix;
        run = i;
    }
    out.append(text.substr(run));
    return out;
}

namespace {

void append_utf16(std::u16string& out, char32_t cp) {
    if (cp >= 0x10000) {
        cp -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
        out.push_back(static_cast<char16_t>(cp));
    }
}

// UTF-8 to UTF-16; an ill-formed part becomes U+FFFD, or ends the conversion when `strict`.
std::optional<std::u16string> to_utf16(std::string_view text, bool strict) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = s + text.size();
    std::u16string out;
    out.reserve(text.size());
    for (const auto* p = s; p < end;) {
        std::size_t prefix = 0;
        const std::size_t length = sequence_length(p, end, &prefix);
        if (length == 0) {
            if (strict) return std::nullopt;
            out.push_back(u'\uFFFD');
            p += prefix;
            continue;
        }
        append_utf16(out, decode_sequence(p, length));
        p += length;
    }
    return out;
}

}  // namespace

std::u16string utf8_to_utf16(std::string_view text) {
    return *to_utf16(text, false);
}

std::optional<std::u16string> utf8_to_utf16_strict(std::string_view text) {
    return to_utf16(text, true);
}

std::optional<std::string> utf16_to_utf8(std::u16string_view units, bool strict) {
    std::string out;
    out.reserve(units.size());
    for (std::size_t i = 0; i < units.size(); ++i) {
        char32_t cp = units[i];
        if (cp >= 0xD800 && cp < 0xE000) {
            const bool paired = cp < 0xDC00 && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
                                units[i + 1] < 0xE000;
            if (paired) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (units[i + 1] - 0xDC00);
                ++i;
            } else if (strict) {
                return std::nullopt;
            } else {
                cp = 0xFFFD;
            }
        }
        char bytes[4];
        out.append(bytes, encode(cp, bytes));
    }
    return out;
}

bool is_white_space(char32_t c) {
    constexpr std::array<std::pair<char32_t, char32_t>, 10> ranges{{
        {0x09, 0x0D},
        {0x20, 0x20},
        {0x85, 0x85},
        {0xA0, 0xA0},
        {0x1680, 0x1680},
        {0x2000, 0x200A},
        {0x2028, 0x2029},
        {0x202F, 0x202F},
        {0x205F, 0x205F},
        {0x3000, 0x3000},
    }};
    for (const auto& [lo, hi] : ranges) {
        if (c >= lo && c <= hi) return true;
    }
    return false;
}

std::string_view trim_white_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const Decoded c = decode(text, begin);
        if (c.length == 0 || !is_white_space(c.code_point)) break;
        begin += c.length;
    }
    // Walk forward to the end, remembering where the last character that is not white space
    // ends: walking backward would have to guess where a character starts.
    std::size_t end = begin;
    for (std::size_t at = begin; at < text.size();) {
        const Decoded c = decode(text, at);
        at += c.length == 0 ? 1 : c.length;
        if (c.length == 0 || !is_white_space(c.code_point)) end = at;
    }
    return text.substr(begin, end - begin);
}

}  // namespace lumenvale::base::utf8
