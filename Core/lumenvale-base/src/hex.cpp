#include "lumenvale-base/src/hex.h"

#include <sodium.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace lumenvale::base {
namespace {

// Length in bytes of the Unicode white-space character that starts `text` (0 if none).
std::size_t white_space_at_start(std::string_view text) {
    if (text.empty()) return 0;
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char c = b(0);
    if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
    if (text.size() >= 2 && c == 0xc2 && (b(1) == 0x85 || b(1) == 0xa0)) return 2;
    if (text.size() < 3) return 0;
    const unsigned char c1 = b(1), c2 = b(2);
    if (c == 0xe1 && c1 == 0x9a && c2 == 0x80) return 3;  // U+1680
    // U+2000-U+200A, U+2028, U+2029, U+202F
    if (c == 0xe2 && c1 == 0x80 &&
        ((c2 >= 0x80 && c2 <= 0x8a) || c2 == 0xa8 || c2 == 0xa9 || c2 == 0xaf)) {
        return 3;
    }
    if (c == 0xe2 && c1 == 0x81 && c2 == 0x9f) return 3;  // U+205F
    if (c == 0xe3 && c1 == 0x80 && c2 == 0x80) return 3;  // U+3000
    return 0;
}

// Same, for the character that ends `text`.
std::size_t white_space_at_end(std::string_view text) {
    for (std::size_t length = 1; length <= 3 && length <= text.size(); ++length) {
        const std::string_view tail = text.substr(text.size() - length);
        if (white_space_at_start(tail) == length) return length;
    }
    return 0;
}

std::string_view trim_white_space(std::string_view text) {
    while (std::size_t n = white_space_at_start(text)) text.remove_prefix(n);
    while (std::size_t n = white_space_at_end(text)) text.remove_suffix(n);
    return text;
}

// Decodes exactly 2 * out.size() digits (0-9, a-f, A-F) into `out`; false if any other
// character is there, with `out` then holding no meaning. libsodium's decoder takes the same time
// whatever the digits are, which matters for secret keys.
bool decode_digits(std::string_view text, MutableByteView out) {
    if (text.size() != 2 * out.size()) return false;
    if (out.empty()) return true;  // libsodium takes no null buffer
    std::size_t decoded = 0;
    return sodium_hex2bin(out.data(), out.size(), text.data(), text.size(), nullptr, &decoded,
                          nullptr) == 0 &&
           decoded == out.size();
}

bool has_upper_case_digit(std::string_view text) {
    return std::ranges::any_of(text, [](char c) { return c >= 'A' && c <= 'F'; });
}

}  // namespace

std::optional<ByteArray<key_bytes>> parse_hex_key(std::string_view text) {
    text = trim_white_space(text);
    if (text.size() != key_hex_digits) return std::nullopt;
    ByteArray<key_bytes> key;
    if (!decode_digits(text, key)) return std::nullopt;
    return key;
}

std::optional<Secret<key_bytes>> parse_hex_secret_key(std::string_view text) {
    text = trim_white_space(text);
    if (text.size() != key_hex_digits) return std::nullopt;
    Secret<key_bytes> key;
    if (!decode_digits(text, key.span())) return std::nullopt;
    return key;
}

std::expected<void, std::string_view> parse_lowercase_hex(std::string_view text,
                                                          MutableByteView out) {
    if (text.size() != 2 * out.size()) return std::unexpected("wrong length");
    if (has_upper_case_digit(text) || !decode_digits(text, out)) {
        return std::unexpected("not lowercase hex");
    }
    return {};
}

std::expected<ByteArray<key_bytes>, std::string_view> parse_lowercase_hex_key(
    std::string_view text) {
    return parse_lowercase_hex<key_bytes>(text);
}

json::Read<ByteArray<key_bytes>> read_lowercase_hex_key(json::Reader& reader) {
    auto text = json::read_string(reader);
    if (!text) return std::unexpected(std::move(text.error()));
    auto key = parse_lowercase_hex_key(*text);
    if (!key) {
        return std::unexpected(
            json::locate(json::DecodeError::custom(std::string(key.error())), reader));
    }
    return *key;
}

json::Read<std::vector<ByteArray<key_bytes>>> read_hex_key_list(json::Reader& reader) {
    return json::list_of(&read_lowercase_hex_key)(reader);
}

std::expected<std::vector<ByteArray<key_bytes>>, json::DecodeError> parse_hex_key_list(
    const json::Value& value) {
    return json::read_value_tree(value, &read_hex_key_list);
}

void key_to_hex(std::span<const std::uint8_t, key_bytes> key, std::span<char, key_hex_digits> out) {
    // libsodium's encoder (constant time, lower-case digits) ends the text with a NUL.
    char digits[key_hex_digits + 1];
    sodium_bin2hex(digits, sizeof digits, key.data(), key.size());
    std::memcpy(out.data(), digits, key_hex_digits);
    wipe(digits, sizeof digits);
}

std::string key_to_hex(std::span<const std::uint8_t, key_bytes> key) {
    std::string out(key_hex_digits, '\0');
    key_to_hex(key, std::span<char, key_hex_digits>(out.data(), key_hex_digits));
    return out;
}

}  // namespace lumenvale::base
