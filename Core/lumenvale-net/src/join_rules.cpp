#include "lumenvale-net/src/join_rules.h"

#include <algorithm>
#include <array>
#include <utility>

#include "lumenvale-base/src/utf8.h"
#include "lumenvale-net/src/node_state.h"

namespace lumenvale::net {

namespace {

// The code points of the categories Cc and Cf (Unicode 15.1), as closed ranges.
constexpr std::array<std::pair<char32_t, char32_t>, 25> invisible_ranges{{
    {0x0000, 0x001F},   {0x007F, 0x009F},   {0x00AD, 0x00AD},   {0x0600, 0x0605},
    {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},
    {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},   {0x202A, 0x202E},
    {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},
    {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},
    {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
}};

bool in(const Ipv4Address& ip, std::uint8_t a, std::uint8_t b, int prefix_bits) {
    const std::uint32_t value = std::uint32_t(ip[0]) << 24 | std::uint32_t(ip[1]) << 16 |
                                std::uint32_t(ip[2]) << 8 | ip[3];
    const std::uint32_t net = std::uint32_t(a) << 24 | std::uint32_t(b) << 16;
    const std::uint32_t mask = prefix_bits == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix_bits);
    return (value & mask) == (net & mask);
}

bool is_overlay(const Ipv4Address& ip) {
    return in(ip, 10, 77, 16);
}

bool is_lan_candidate(const Ipv4Address& ip) {
    return in(ip, 192, 168, 16) || in(ip, 172, 16, 12) || (in(ip, 10, 0, 8) && !is_overlay(ip));
}

// A dotted IPv4 address, ":" and a decimal port, nothing else.
std::optional<std::pair<Ipv4Address, std::uint16_t>> parse_ipv4_endpoint(std::string_view text) {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto ip = parse_ipv4(text.substr(0, colon));
    const std::string_view port_text = text.substr(colon + 1);
    if (!ip || port_text.empty() || port_text.size() > 5) return std::nullopt;
    std::uint32_t port = 0;
    for (char c : port_text) {
        if (c < '0' || c > '9') return std::nullopt;
        port = port * 10 + std::uint32_t(c - '0');
    }
    if (port > 65535) return std::nullopt;
    return std::pair{*ip, static_cast<std::uint16_t>(port)};
}

}  // namespace

bool is_invisible_char(char32_t code_point) {
    return std::ranges::any_of(invisible_ranges, [&](const auto& range) {
        return code_point >= range.first && code_point <= range.second;
    });
}

bool is_valid_computer_name(std::string_view name) {
    if (name.empty() || name.size() > computer_name_limit_bytes) return false;
    for (std::size_t at = 0; at < name.size();) {
        const auto decoded = base::utf8::decode(name, at);
        if (decoded.length == 0 || is_invisible_char(decoded.code_point)) return false;
        at += decoded.length;
    }
    return true;
}

std::string strip_invisible_chars(std::string_view text) {
    const std::string valid = base::utf8::make_valid(text);
    std::string out;
    for (std::size_t at = 0; at < valid.size();) {
        const auto decoded = base::utf8::decode(valid, at);
        if (!is_invisible_char(decoded.code_point)) out.append(valid, at, decoded.length);
        at += decoded.length;
    }
    return out;
}

std::string choose_computer_name(const std::optional<std::string>& option,
                                 const std::optional<std::string>& system_name) {
    if (option) return *option;
    if (!system_name || !base::utf8::is_valid(*system_name)) {
        return std::string(default_computer_name);
    }
    std::string_view name = *system_name;
    name = name.substr(0, name.find('.'));
    name = base::utf8::trim_white_space(name);
    if (name.empty()) return std::string(default_computer_name);
    return std::string(name);
}

std::optional<std::string> choose_lan_endpoint(const std::vector<Ipv4Address>& addresses,
                                               const std::optional<std::string>& invite_address,
                                               std::uint16_t port) {
    std::vector<Ipv4Address> kept;
    std::ranges::copy_if(addresses, std::back_inserter(kept), is_lan_candidate);
    if (kept.empty()) return std::nullopt;
    Ipv4Address chosen = kept.front();
    if (invite_address && invite_address->size() <= 15) {
        if (const auto mac = parse_ipv4(*invite_address)) {
            const auto same = std::ranges::find_if(kept, [&](const Ipv4Address& ip) {
                return std::equal(ip.begin(), ip.begin() + 3, mac->begin());
            });
            if (same != kept.end()) chosen = *same;
        }
    }
    return ipv4_to_string(chosen) + ":" + std::to_string(port);
}

std::expected<MacIdentity, std::string> check_mac_reply(const proto::MeshPeer& peer,
                                                        const base::ByteArray<32>& own_public_key) {
    if (peer.public_key.size() != 32) return std::unexpected(std::string(mac_bad_key_text));
    MacIdentity mac;
    std::copy(peer.public_key.begin(), peer.public_key.end(), mac.public_key.begin());
    if (mac.public_key == own_public_key ||
        overlay_address(mac.public_key) == overlay_address(own_public_key)) {
        return std::unexpected(std::string(mac_same_address_text));
    }
    if (!is_valid_computer_name(peer.name)) return std::unexpected(std::string(mac_bad_name_text));
    mac.name = peer.name;
    if (peer.endpoint) {
        if (const auto endpoint = parse_ipv4_endpoint(*peer.endpoint)) {
            const Ipv4Address& ip = endpoint->first;
            const bool private_address = (in(ip, 10, 0, 8) && !is_overlay(ip)) ||
                                         in(ip, 169, 254, 16) || in(ip, 172, 16, 12) ||
                                         in(ip, 192, 168, 16);
            if (private_address && endpoint->second > 1023) mac.endpoint = *peer.endpoint;
        }
    }
    return mac;
}

}  // namespace lumenvale::net
