// 32-byte keys written as 64 hexadecimal digits, two per byte, the high digit first.
//
// - `parse_hex_key` is the forgiving reader for key files and configuration texts: white space
//   around the digits is ignored and digits of either case are accepted.
// - `parse_lowercase_hex_key` is the strict check for keys inside signed records: exactly 64
//   characters, digits and lower-case a-f only; its error texts are "wrong length" and
//   "not lowercase hex", which JSON readers pass on as their own custom errors;
//   `parse_hex_key_list` reads a JSON array of such keys. `parse_lowercase_hex<N>` is the same
//   check for any other fixed number of bytes (record ids).
// - `key_to_hex` writes lower-case digits.
//
// Pure functions; any thread.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lumenvale-base/src/bytes.h"
#include "lumenvale-base/src/json_error.h"
#include "lumenvale-base/src/json_record.h"

namespace lumenvale::base {

constexpr std::size_t key_bytes = 32;
constexpr std::size_t key_hex_digits = 2 * key_bytes;

// Trims Unicode white space at both ends; the rest must be 64 hexadecimal digits (0-9, a-f,
// A-F). Anything else gives no key.
[[nodiscard]] std::optional<ByteArray<key_bytes>> parse_hex_key(std::string_view text);
// The same, for a secret key: the result lands directly in a wiping buffer.
[[nodiscard]] std::optional<Secret<key_bytes>> parse_hex_secret_key(std::string_view text);

// Exactly 2 * out.size() characters of 0-9 and a-f, decoded into `out`; otherwise
// "wrong length" or "not lowercase hex" (and `out` holds no meaning).
[[nodiscard]] std::expected<void, std::string_view> parse_lowercase_hex(std::string_view text,
                                                                        MutableByteView out);

// The same into a fixed number of bytes.
template <std::size_t N>
[[nodiscard]] std::expected<ByteArray<N>, std::string_view> parse_lowercase_hex(
    std::string_view text) {
    ByteArray<N> bytes;
    if (auto parsed = parse_lowercase_hex(text, bytes); !parsed) {
        return std::unexpected(parsed.error());
    }
    return bytes;
}

// Exactly 64 characters of 0-9 and a-f; otherwise "wrong length" or "not lowercase hex".
[[nodiscard]] std::expected<ByteArray<key_bytes>, std::string_view> parse_lowercase_hex_key(
    std::string_view text);

// Readers for the JSON record kit: one strict key text (a string, then the check above, whose
// text becomes the reader's custom error placed after the string), and a JSON array of them,
// the keys in array order. The list fails with the invalid-type error expecting "a sequence"
// when the value is not an array, with the invalid-type error expecting "a string" for an
// element that is not a string, and with "wrong length" or "not lowercase hex" for a string
// that is not a key; read from text, each error carries its position.
[[nodiscard]] json::Read<ByteArray<key_bytes>> read_lowercase_hex_key(json::Reader& reader);
[[nodiscard]] json::Read<std::vector<ByteArray<key_bytes>>> read_hex_key_list(json::Reader& reader);

// The list reader on an already-read value (the tree has no positions).
[[nodiscard]] std::expected<std::vector<ByteArray<key_bytes>>, json::DecodeError>
parse_hex_key_list(const json::Value& value);

// 64 lower-case hexadecimal digits.
std::string key_to_hex(std::span<const std::uint8_t, key_bytes> key);
// Writes the digits into `out`, for secrets that must not land in an unwiped string.
void key_to_hex(std::span<const std::uint8_t, key_bytes> key, std::span<char, key_hex_digits> out);

}  // namespace lumenvale::base
