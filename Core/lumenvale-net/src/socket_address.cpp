#include "lumenvale-net/src/socket_address.h"

#include <algorithm>
#include <charconv>
#include <vector>

namespace lumenvale::net {
namespace {

bool starts_with_bits(const Ipv6Address& ip, std::initializer_list<std::uint8_t> prefix,
                      unsigned bits) {
    unsigned index = 0;
    for (const std::uint8_t byte : prefix) {
        const unsigned take = std::min(8u, bits - index * 8);
        const std::uint8_t mask = static_cast<std::uint8_t>(0xff << (8 - take));
        if ((ip[index] & mask) != (byte & mask)) return false;
        ++index;
        if (index * 8 >= bits) break;
    }
    return true;
}

bool is_ipv4_mapped(const Ipv6Address& ip) {
    for (int i = 0; i < 10; ++i) {
        if (ip[i] != 0) return false;
    }
    return ip[10] == 0xff && ip[11] == 0xff;
}

std::optional<std::uint32_t> parse_decimal(std::string_view text, std::uint32_t max) {
    if (text.empty() || text.size() > 10) return std::nullopt;
    std::uint32_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > max) return std::nullopt;
    }
    return value;
}

std::optional<std::uint16_t> parse_hex_group(std::string_view text) {
    if (text.empty() || text.size() > 4) return std::nullopt;
    std::uint16_t value = 0;
    for (const char c : text) {
        int digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            return std::nullopt;
        }
        value = static_cast<std::uint16_t>(value * 16 + digit);
    }
    return value;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (;;) {
        const std::size_t at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return parts;
        text.remove_prefix(at + 1);
    }
}

// Groups of one side of a "::" (or of a whole address without one); the last may be a dotted
// IPv4 address, which counts as two groups.
std::optional<std::vector<std::uint16_t>> parse_groups(std::string_view text,
                                                       bool may_end_in_ipv4) {
    std::vector<std::uint16_t> groups;
    if (text.empty()) return groups;
    const auto parts = split(text, ':');
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (may_end_in_ipv4 && i + 1 == parts.size() &&
            parts[i].find('.') != std::string_view::npos) {
            const auto ipv4 = parse_ipv4(parts[i]);
            if (!ipv4) return std::nullopt;
            groups.push_back(static_cast<std::uint16_t>((*ipv4)[0] << 8 | (*ipv4)[1]));
            groups.push_back(static_cast<std::uint16_t>((*ipv4)[2] << 8 | (*ipv4)[3]));
            continue;
        }
        const auto group = parse_hex_group(parts[i]);
        if (!group) return std::nullopt;
        groups.push_back(*group);
    }
    return groups;
}

std::string ipv6_to_string(const Ipv6Address& ip) {
    std::array<std::uint16_t, 8> groups;
    for (int i = 0; i < 8; ++i)
        groups[i] = static_cast<std::uint16_t>(ip[2 * i] << 8 | ip[2 * i + 1]);
    // The longest run of at least two zero groups (the first of equal runs) becomes "::".
    int best_start = -1, best_length = 0;
    for (int i = 0; i < 8;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && groups[j] == 0) ++j;
        if (j - i > best_length && j - i >= 2) {
            best_start = i;
            best_length = j - i;
        }
        i = j;
    }
    std::string text;
    char buffer[8];
    for (int i = 0; i < 8; ++i) {
        if (i == best_start) {
            text += "::";
            i += best_length - 1;
            continue;
        }
        if (!text.empty() && text.back() != ':') text += ':';
        const auto end = std::to_chars(buffer, buffer + sizeof buffer, groups[i], 16).ptr;
        text.append(buffer, end);
    }
    return text;
}

}  // namespace

SocketAddress SocketAddress::v4(const Ipv4Address& ip, std::uint16_t port) {
    SocketAddress address;
    address.family_ = AddressFamily::ipv4;
    std::copy(ip.begin(), ip.end(), address.ip_.begin());
    address.port_ = port;
    return address;
}

SocketAddress SocketAddress::v6(const Ipv6Address& ip, std::uint16_t port, std::uint32_t flow_label,
                                std::uint32_t scope_id) {
    SocketAddress address;
    address.family_ = AddressFamily::ipv6;
    address.ip_ = ip;
    address.port_ = port;
    address.flow_label_ = flow_label;
    address.scope_id_ = scope_id;
    return address;
}

SocketAddress SocketAddress::with_port(std::uint16_t port) const {
    SocketAddress address = *this;
    address.port_ = port;
    return address;
}

std::string ipv4_to_string(const Ipv4Address& ip) {
    return std::to_string(ip[0]) + '.' + std::to_string(ip[1]) + '.' + std::to_string(ip[2]) + '.' +
           std::to_string(ip[3]);
}

std::string to_string(const SocketAddress& address) {
    if (address.is_ipv4()) {
        return ipv4_to_string(address.ipv4()) + ':' + std::to_string(address.port());
    }
    return '[' + ipv6_to_string(address.ipv6()) + "]:" + std::to_string(address.port());
}

std::optional<Ipv4Address> parse_ipv4(std::string_view text) {
    const auto parts = split(text, '.');
    if (parts.size() != 4) return std::nullopt;
    Ipv4Address ip;
    for (int i = 0; i < 4; ++i) {
        // No leading zeros: "010" is refused rather than read as octal or decimal.
        if (parts[i].size() > 1 && parts[i][0] == '0') return std::nullopt;
        const auto value = parse_decimal(parts[i], 255);
        if (!value) return std::nullopt;
        ip[i] = static_cast<std::uint8_t>(*value);
    }
    return ip;
}

std::optional<Ipv6Address> parse_ipv6(std::string_view text) {
    std::vector<std::uint16_t> groups;
    const std::size_t gap = text.find("::");
    if (gap == std::string_view::npos) {
        const auto all = parse_groups(text, true);
        if (!all || all->size() != 8) return std::nullopt;
        groups = *all;
    } else {
        const std::string_view head_text = text.substr(0, gap);
        const std::string_view tail_text = text.substr(gap + 2);
        if (tail_text.find("::") != std::string_view::npos) return std::nullopt;
        const auto head = parse_groups(head_text, false);
        const auto tail = parse_groups(tail_text, true);
        if (!head || !tail || head->size() + tail->size() > 7) return std::nullopt;
        groups = *head;
        groups.resize(8 - tail->size(), 0);
        groups.insert(groups.end(), tail->begin(), tail->end());
    }
    Ipv6Address ip;
    for (int i = 0; i < 8; ++i) {
        ip[2 * i] = static_cast<std::uint8_t>(groups[i] >> 8);
        ip[2 * i + 1] = static_cast<std::uint8_t>(groups[i]);
    }
    return ip;
}

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            return std::nullopt;
        }
        const auto ip = parse_ipv6(text.substr(1, close - 1));
        const auto port = parse_decimal(text.substr(close + 2), 65535);
        if (!ip || !port) return std::nullopt;
        return SocketAddress::v6(*ip, static_cast<std::uint16_t>(*port));
    }
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto ip = parse_ipv4(text.substr(0, colon));
    const auto port = parse_decimal(text.substr(colon + 1), 65535);
    if (!ip || !port) return std::nullopt;
    return SocketAddress::v4(*ip, static_cast<std::uint16_t>(*port));
}

SocketAddress unmap_ipv4(const SocketAddress& address) {
    if (!address.is_ipv6() || !is_ipv4_mapped(address.ipv6())) return address;
    const auto& ip = address.ipv6();
    return SocketAddress::v4({ip[12], ip[13], ip[14], ip[15]}, address.port());
}

bool is_usable_local_address(const SocketAddress& address) {
    if (address.is_ipv4()) {
        const Ipv4Address ip = address.ipv4();
        if (ip == Ipv4Address{0, 0, 0, 0}) return false;
        if (ip[0] == 127) return false;                          // loopback
        if (ip[0] >= 224 && ip[0] <= 239) return false;          // multicast 224.0.0.0/4
        if (ip[0] == 169 && ip[1] == 254) return false;          // link-local
        if (ip[0] == 10 && ip[1] == 77) return false;            // the overlay network
        if (ip[0] == 100 && (ip[1] & 0xc0) == 64) return false;  // shared space 100.64.0.0/10
        return true;
    }
    const Ipv6Address& ip = address.ipv6();
    const bool all_zero_but_last =
        std::all_of(ip.begin(), ip.end() - 1, [](auto b) { return b == 0; });
    if (all_zero_but_last && (ip[15] == 0 || ip[15] == 1)) return false;  // :: and ::1
    if (starts_with_bits(ip, {0xfe, 0x80}, 10)) return false;             // link-local
    if (ip[0] == 0xff) return false;                                      // multicast
    if (is_ipv4_mapped(ip)) return false;
    if (starts_with_bits(ip, {0xfd, 0x7a, 0x11, 0x5c, 0xa1, 0xe0}, 48)) return false;
    return true;
}

SocketAddress nat64_map(const SocketAddress& ipv4_address, const Nat64Prefix& prefix) {
    Ipv6Address ip{};
    std::copy(prefix.begin(), prefix.end(), ip.begin());
    const Ipv4Address v4 = ipv4_address.ipv4();
    std::copy(v4.begin(), v4.end(), ip.begin() + 12);
    return SocketAddress::v6(ip, ipv4_address.port());
}

std::optional<SocketAddress> nat64_unmap(const SocketAddress& address, const Nat64Prefix& prefix) {
    if (!address.is_ipv6()) return std::nullopt;
    const Ipv6Address& ip = address.ipv6();
    if (!std::equal(prefix.begin(), prefix.end(), ip.begin())) return std::nullopt;
    return SocketAddress::v4({ip[12], ip[13], ip[14], ip[15]}, address.port());
}

}  // namespace lumenvale::net
