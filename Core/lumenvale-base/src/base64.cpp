#include "lumenvale-base/src/base64.h"

#include <array>
#include <cstdint>
#include <string>

namespace lumenvale::base {
namespace {

constexpr std::uint8_t not_in_alphabet = 0xff;
constexpr char padding = '=';

struct Alphabet {
    std::string_view symbols;  // 64 characters, value order
    bool padded;
    std::array<std::uint8_t, 256> values;  // symbol value, or not_in_alphabet
};

constexpr Alphabet make_alphabet(std::string_view symbols, bool padded) {
    Alphabet alphabet{symbols, padded, {}};
    alphabet.values.fill(not_in_alphabet);
    for (std::size_t i = 0; i < symbols.size(); ++i) {
        alphabet.values[static_cast<unsigned char>(symbols[i])] = std::uint8_t(i);
    }
    return alphabet;
}

constexpr Alphabet standard =
    make_alphabet("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", true);
constexpr Alphabet url_safe =
    make_alphabet("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", false);

// Appends the text to `out`, written in place: the text's length is known in advance.
void encode_into(const Alphabet& alphabet, ByteView bytes, std::string& out) {
    const std::size_t groups = bytes.size() / 3;
    const std::size_t rest = bytes.size() - groups * 3;
    const std::size_t tail = rest == 0 ? 0 : (alphabet.padded ? 4 : rest + 1);
    const std::size_t start = out.size();
    out.resize(start + groups * 4 + tail);
    char* to = out.data() + start;
    const char* symbols = alphabet.symbols.data();
    const std::uint8_t* from = bytes.data();
    for (std::size_t g = 0; g < groups; ++g, from += 3, to += 4) {
        const std::uint32_t group =
            std::uint32_t(from[0]) << 16 | std::uint32_t(from[1]) << 8 | from[2];
        to[0] = symbols[group >> 18];
        to[1] = symbols[(group >> 12) & 63];
        to[2] = symbols[(group >> 6) & 63];
        to[3] = symbols[group & 63];
    }
    if (rest == 0) return;
    const std::uint32_t group =
        std::uint32_t(from[0]) << 16 | (rest == 2 ? std::uint32_t(from[1]) << 8 : 0);
    *to++ = symbols[group >> 18];
    *to++ = symbols[(group >> 12) & 63];
    if (rest == 2) *to++ = symbols[(group >> 6) & 63];
    if (alphabet.padded) {
        for (std::size_t i = rest; i < 3; ++i) *to++ = padding;
    }
}

std::string encode(const Alphabet& alphabet, ByteView bytes) {
    std::string out;
    encode_into(alphabet, bytes, out);
    return out;
}

std::string invalid_byte(std::string_view text, std::size_t offset) {
    return "Invalid byte " + std::to_string(static_cast<unsigned char>(text[offset])) +
           ", offset " + std::to_string(offset) + ".";
}

std::expected<Bytes, std::string> decode(const Alphabet& alphabet, std::string_view text) {
    // Symbols run up to the first "=" (only the padded form has one); everything after it must
    // be "=" as well.
    std::size_t symbols = text.size();
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (alphabet.values[c] != not_in_alphabet) continue;
        if (!(alphabet.padded && c == padding)) return std::unexpected(invalid_byte(text, i));
        symbols = i;
        for (std::size_t j = i + 1; j < text.size(); ++j) {
            if (text[j] == padding) continue;
            // Padding in the middle of the text.
            if (alphabet.values[static_cast<unsigned char>(text[j])] == not_in_alphabet) {
                return std::unexpected(invalid_byte(text, j));
            }
            return std::unexpected(invalid_byte(text, i));
        }
        break;
    }
    const std::size_t pads = text.size() - symbols;
    const std::size_t tail = symbols % 4;
    if (tail == 1) return std::unexpected("Encoded text cannot have a 6-bit remainder.");
    const std::size_t pads_needed = alphabet.padded ? (4 - tail) % 4 : 0;
    if (pads != pads_needed) return std::unexpected("Invalid padding");

    if (tail != 0) {
        // Two symbols carry 12 bits for one byte (4 unused), three carry 18 for two (2 unused).
        const std::uint8_t unused_mask = tail == 2 ? 0x0f : 0x03;
        const auto last = static_cast<unsigned char>(text[symbols - 1]);
        if ((alphabet.values[last] & unused_mask) != 0) {
            return std::unexpected("Invalid last symbol " + std::to_string(last) + ", offset " +
                                   std::to_string(symbols - 1) + ".");
        }
    }

    Bytes out(symbols / 4 * 3 + (tail == 0 ? 0 : tail - 1));
    const auto value = [&](std::size_t i) {
        return std::uint32_t(alphabet.values[static_cast<unsigned char>(text[i])]);
    };
    std::size_t at = 0, i = 0;
    for (; i + 4 <= symbols; i += 4) {
        const std::uint32_t group =
            value(i) << 18 | value(i + 1) << 12 | value(i + 2) << 6 | value(i + 3);
        out[at++] = std::uint8_t(group >> 16);
        out[at++] = std::uint8_t(group >> 8);
        out[at++] = std::uint8_t(group);
    }
    if (tail != 0) {
        std::uint32_t group = value(i) << 18 | value(i + 1) << 12;
        if (tail == 3) group |= value(i + 2) << 6;
        out[at++] = std::uint8_t(group >> 16);
        if (tail == 3) out[at++] = std::uint8_t(group >> 8);
    }
    return out;
}

}  // namespace

std::string base64_encode(ByteView bytes) {
    return encode(standard, bytes);
}
void base64_encode_into(ByteView bytes, std::string& out) {
    encode_into(standard, bytes, out);
}
std::expected<Bytes, std::string> base64_decode(std::string_view text) {
    return decode(standard, text);
}

std::string base64url_encode(ByteView bytes) {
    return encode(url_safe, bytes);
}
std::expected<Bytes, std::string> base64url_decode(std::string_view text) {
    return decode(url_safe, text);
}

}  // namespace lumenvale::base
