#include "host/src/common/text.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <array>
#include <optional>

#include "lumenvale-base/src/utf8.h"

namespace lumenvale::host {
namespace {

using base::utf8::replacement_character;

// The character at `at`; none where the bytes are not well-formed UTF-8.
std::optional<base::utf8::Decoded> decode_utf8(std::string_view text, std::size_t at) {
    const base::utf8::Decoded decoded = base::utf8::decode(text, at);
    if (decoded.length == 0) return std::nullopt;
    return decoded;
}

bool is_control(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

bool is_bidi_control(char32_t c) {
    return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0x200E ||
           c == 0x200F || c == 0x061C;
}

}  // namespace

bool is_unicode_white_space(char32_t c) {
    return base::utf8::is_white_space(c);
}

std::string remove_white_space(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const auto decoded = decode_utf8(text, at);
        const std::size_t length = decoded ? decoded->length : 1;
        if (!decoded || !is_unicode_white_space(decoded->code_point)) {
            out.append(text.substr(at, length));
        }
        at += length;
    }
    return out;
}

std::string_view trim_white_space(std::string_view text) {
    return base::utf8::trim_white_space(text);
}

std::string lower_case(std::string_view text) {
    icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    unicode.toLower(icu::Locale::getRoot());
    std::string out;
    unicode.toUTF8String(out);
    return out;
}

std::u32string utf8_characters(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const auto decoded = decode_utf8(text, at);
        out.push_back(decoded ? decoded->code_point : U'\uFFFD');
        at += decoded ? decoded->length : 1;
    }
    return out;
}

std::string encode_utf8(std::u32string_view characters) {
    std::string out;
    out.reserve(characters.size());
    for (const char32_t c : characters) {
        char bytes[4];
        out.append(bytes, base::utf8::encode(c, bytes));
    }
    return out;
}

bool is_valid_utf8(std::string_view text) {
    return base::utf8::is_valid(text);
}

std::string decode_utf8_lossy(base::ByteView bytes) {
    return base::utf8::make_valid(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string lower_hex(base::ByteView bytes) {
    static constexpr std::string_view digits = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const std::uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0F]);
    }
    return out;
}

base::Bytes decode_hex_pairs(std::string_view text) {
    const auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    base::Bytes out;
    for (std::size_t at = 0; at + 1 < text.size(); at += 2) {
        const int high = nibble(text[at]);
        const int low = nibble(text[at + 1]);
        if (high < 0 || low < 0) continue;
        out.push_back(static_cast<std::uint8_t>(high << 4 | low));
    }
    return out;
}

std::string clean_for_display(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const auto decoded = decode_utf8(text, at);
        if (!decoded) {
            out.append(replacement_character);
            at += 1;
            continue;
        }
        if (is_control(decoded->code_point) || is_bidi_control(decoded->code_point)) {
            out.append(replacement_character);
        } else {
            out.append(text.substr(at, decoded->length));
        }
        at += decoded->length;
    }
    return out;
}

}  // namespace lumenvale::host
