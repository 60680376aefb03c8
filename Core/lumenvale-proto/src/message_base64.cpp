#include "lumenvale-proto/src/message_base64.h"

#include <array>
#include <cstdint>

namespace lumenvale::proto {

namespace {

constexpr std::string_view alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t not_in_alphabet = 0xff;

constexpr std::array<std::uint8_t, 256> sextets = [] {
    std::array<std::uint8_t, 256> table{};
    table.fill(not_in_alphabet);
    for (std::size_t i = 0; i < alphabet.size(); ++i) {
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
    }
    return table;
}();

}  // namespace

std::string encode_standard_base64(base::ByteView bytes) {
    std::string text;
    text.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t group = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        text += alphabet[group >> 18];
        text += alphabet[(group >> 12) & 63];
        text += alphabet[(group >> 6) & 63];
        text += alphabet[group & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        const std::uint32_t group = (bytes[i] << 16) | (rest == 2 ? bytes[i + 1] << 8 : 0);
        text += alphabet[group >> 18];
        text += alphabet[(group >> 12) & 63];
        text += rest == 2 ? alphabet[(group >> 6) & 63] : '=';
        text += '=';
    }
    return text;
}

std::expected<base::Bytes, std::string> decode_standard_base64(std::string_view text) {
    if (text.size() % 4 != 0) return std::unexpected(std::string("Invalid padding"));
    base::Bytes bytes;
    bytes.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        std::size_t padding = 0;
        if (last) padding = (text[i + 3] == '=') + (text[i + 2] == '=' && text[i + 3] == '=');
        std::uint32_t group = 0;
        for (std::size_t j = 0; j < 4 - padding; ++j) {
            const std::uint8_t sextet = sextets[static_cast<unsigned char>(text[i + j])];
            if (sextet == not_in_alphabet) {
                return std::unexpected("Invalid symbol " +
                                       std::to_string(static_cast<unsigned char>(text[i + j])) +
                                       ", offset " + std::to_string(i + j) + ".");
            }
            group |= static_cast<std::uint32_t>(sextet) << (18 - 6 * j);
        }
        const std::size_t count = 3 - padding;
        if ((padding == 1 && (group & 0xff) != 0) || (padding == 2 && (group & 0xffff) != 0)) {
            return std::unexpected(
                std::string("Invalid last symbol ") +
                std::to_string(static_cast<unsigned char>(text[i + 3 - padding])) + ", offset " +
                std::to_string(i + 3 - padding) + ".");
        }
        for (std::size_t k = 0; k < count; ++k) {
            bytes.push_back(static_cast<std::uint8_t>(group >> (16 - 8 * k)));
        }
    }
    return bytes;
}

}  // namespace lumenvale::proto
