#include "lumenvale-net/src/node.h"

#include <array>
#include <utility>

#include "lumenvale-base/src/utf8.h"

namespace lumenvale::net {
namespace {

constexpr std::uint32_t max_port = 65535;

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
    text = base::utf8::trim_white_space(text);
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
