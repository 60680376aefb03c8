#include "lumenvale-base/src/base64.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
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

// The two symbols of every 12-bit value, first symbol in the first byte: an encoder writes two
// symbols per lookup.
struct PairTable {
    std::array<std::array<char, 2>, 4096> pairs;
};

constexpr PairTable make_pairs(const Alphabet& alphabet) {
    PairTable table{};
    for (std::size_t i = 0; i < 4096; ++i) {
        table.pairs[i] = {alphabet.symbols[i >> 6], alphabet.symbols[i & 63]};
    }
    return table;
}

constexpr PairTable standard_pairs = make_pairs(standard);
constexpr PairTable url_safe_pairs = make_pairs(url_safe);

// Per position in a group of four symbols, each symbol's bits already in their place in the
// three bytes of the group (first byte lowest); a byte outside the alphabet sets bit 24, so
// one OR of four lookups both decodes a group and tells whether it was valid.
constexpr std::uint32_t group_invalid = 0x01000000;

struct GroupTables {
    std::array<std::array<std::uint32_t, 256>, 4> place;
};

constexpr GroupTables make_group_tables(const Alphabet& alphabet) {
    GroupTables tables{};
    for (std::size_t c = 0; c < 256; ++c) {
        const std::uint32_t v = alphabet.values[c];
        if (v == not_in_alphabet) {
            for (auto& position : tables.place) position[c] = group_invalid;
            continue;
        }
        // Group bits 23..0 = v0 v1 v2 v3; byte 0 holds bits 23..16.
        tables.place[0][c] = v << 2;
        tables.place[1][c] = (v >> 4) | ((v & 0x0f) << 12);
        tables.place[2][c] = ((v >> 2) << 8) | ((v & 0x03) << 22);
        tables.place[3][c] = v << 16;
    }
    return tables;
}

constexpr GroupTables standard_groups = make_group_tables(standard);
constexpr GroupTables url_safe_groups = make_group_tables(url_safe);

const PairTable& pairs_of(const Alphabet& alphabet) {
    return &alphabet == &standard ? standard_pairs : url_safe_pairs;
}
const GroupTables& groups_of(const Alphabet& alphabet) {
    return &alphabet == &standard ? standard_groups : url_safe_groups;
}

// Writes the text of `bytes` from `to` on; `groups` and `rest` are its whole groups of three
// and the bytes left after them.
void write_symbols(const Alphabet& alphabet, ByteView bytes, std::size_t groups, std::size_t rest,
                   char* to) {
    const char* symbols = alphabet.symbols.data();
    const auto& pairs = pairs_of(alphabet).pairs;
    const std::uint8_t* from = bytes.data();
    std::size_t g = 0;
    // Two groups (six bytes, eight symbols) per round, read as one 64-bit load while at least
    // eight bytes are left to read.
    for (; g + 2 < groups; g += 2, from += 6, to += 8) {
        std::uint64_t word;
        std::memcpy(&word, from, sizeof word);
        if constexpr (std::endian::native == std::endian::little) word = std::byteswap(word);
        std::memcpy(to, pairs[(word >> 52) & 0xfff].data(), 2);
        std::memcpy(to + 2, pairs[(word >> 40) & 0xfff].data(), 2);
        std::memcpy(to + 4, pairs[(word >> 28) & 0xfff].data(), 2);
        std::memcpy(to + 6, pairs[(word >> 16) & 0xfff].data(), 2);
    }
    for (; g < groups; ++g, from += 3, to += 4) {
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

// Appends the text to `out`, written in place: the text's length is known in advance, so the
// new characters are written once, without first being filled with zeros.
void encode_into(const Alphabet& alphabet, ByteView bytes, std::string& out) {
    const std::size_t groups = bytes.size() / 3;
    const std::size_t rest = bytes.size() - groups * 3;
    const std::size_t tail = rest == 0 ? 0 : (alphabet.padded ? 4 : rest + 1);
    const std::size_t start = out.size();
    const std::size_t size = start + groups * 4 + tail;
    out.resize_and_overwrite(size, [&](char* text, std::size_t) {
        write_symbols(alphabet, bytes, groups, rest, text + start);
        return size;
    });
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

// Checks the whole text and decodes it one symbol at a time; gives the refusal of a bad text.
std::expected<Bytes, std::string> decode_strictly(const Alphabet& alphabet, std::string_view text) {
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

// Every group of four before the last is decoded with one lookup per symbol; the last group,
// which may be short or padded, and any text with a fault go through `decode_strictly`, so a
// refusal names the same byte and offset whatever the text's length.
std::expected<Bytes, std::string> decode(const Alphabet& alphabet, std::string_view text) {
    const std::size_t body = text.empty() ? 0 : (text.size() - 1) / 4 * 4;
    if (body == 0) return decode_strictly(alphabet, text);
    auto last = decode_strictly(alphabet, text.substr(body));
    if (!last) return decode_strictly(alphabet, text);

    const auto& place = groups_of(alphabet).place;
    Bytes out(body / 4 * 3 + last->size());
    const auto* from = reinterpret_cast<const unsigned char*>(text.data());
    std::uint8_t* to = out.data();
    std::uint32_t faults = 0;
    std::size_t i = 0;
    // While four more bytes of the output follow, each group is stored as one 32-bit word.
    for (; i + 4 < body; i += 4, from += 4, to += 3) {
        const std::uint32_t group =
            place[0][from[0]] | place[1][from[1]] | place[2][from[2]] | place[3][from[3]];
        faults |= group;
        std::uint32_t stored = group;
        if constexpr (std::endian::native == std::endian::big) stored = std::byteswap(stored);
        std::memcpy(to, &stored, 4);
    }
    for (; i < body; i += 4, from += 4, to += 3) {
        const std::uint32_t group =
            place[0][from[0]] | place[1][from[1]] | place[2][from[2]] | place[3][from[3]];
        faults |= group;
        to[0] = std::uint8_t(group);
        to[1] = std::uint8_t(group >> 8);
        to[2] = std::uint8_t(group >> 16);
    }
    if ((faults & group_invalid) != 0) return decode_strictly(alphabet, text);
    if (!last->empty()) std::memcpy(to, last->data(), last->size());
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
