#include "lumenvale-net/src/node.h"

#include <array>
#include <utility>

namespace lumenvale::net {
namespace {

constexpr std::uint32_t max_port = 65535;

// Decodes the UTF-8 character at `text[at]`; the length is 0 when the bytes are not UTF-8.
std::pair<char32_t, std::size_t> decode_utf8(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char first = byte(at);
    if (first < 0x80) return {first, 1};
    const std::size_t length = first >= 0xF0 ? 4 : first >= 0xE0 ? 3 : first >= 0xC0 ? 2 : 0;
    if (length == 0 || at + length > text.size()) return {0, 0};
    char32_t c = first & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) return {0, 0};
        c = (c << 6) | (byte(at + i) & 0x3F);
    }
    return {c, length};
}

// Characters with the Unicode White_Space property.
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
    // Leading: walk forward character by character.
    std::size_t begin = 0;
    while (begin < text.size()) {
        const auto [c, length] = decode_utf8(text, begin);
        if (length == 0 || !is_white_space(c)) break;
        begin += length;
    }
    // Trailing: find the start of each last character and test it.
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        const auto [c, length] = decode_utf8(text, start);
        if (length != end - start || !is_white_space(c)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) {
            return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
        };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// A decimal port with an optional leading '+'.
std::optional<std::uint16_t> parse_port(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > max_port) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

constexpr std::array<std::pair<std::string_view, AccessProtocol>, 3> protocol_names{{
    {"tcp", AccessProtocol::tcp},
    {"udp", AccessProtocol::udp},
    {"any", AccessProtocol::any},
}};

}  // namespace

std::optional<AccessRule> parse_access_rule(std::string_view text) {
    text = trim_white_space(text);
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;

    const std::string_view protocol_text = text.substr(0, colon);
    std::optional<AccessProtocol> protocol;
    for (const auto& [name, value] : protocol_names) {
        if (equal_ignoring_ascii_case(protocol_text, name)) protocol = value;
    }
    if (!protocol) return std::nullopt;

    const std::string_view ports = text.substr(colon + 1);
    const std::size_t dash = ports.find('-');
    const std::string_view lo_text = dash == std::string_view::npos ? ports : ports.substr(0, dash);
    const std::string_view hi_text =
        dash == std::string_view::npos ? ports : ports.substr(dash + 1);
    const auto lo = parse_port(lo_text);
    const auto hi = parse_port(hi_text);
    if (!lo || !hi || *lo > *hi) return std::nullopt;
    return AccessRule{*lo, *hi, *protocol};
}

}  // namespace lumenvale::net
