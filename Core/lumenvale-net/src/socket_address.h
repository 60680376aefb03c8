// Socket addresses as the peer node keeps them: an IPv4 address and port, or an IPv6 address,
// port, flow label and scope id. Two addresses are equal when the family and every one of these
// fields are equal. Also the address rules the node applies everywhere: which interface
// addresses are worth announcing, IPv4-mapped IPv6 addresses, and the NAT64 mapping.
//
// Plain values and pure functions; any thread.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lumenvale-base/src/bytes.h"

namespace lumenvale::net {

using Ipv4Address = std::array<std::uint8_t, 4>;
using Ipv6Address = std::array<std::uint8_t, 16>;

enum class AddressFamily : std::uint8_t { ipv4 = 4, ipv6 = 6 };

class SocketAddress {
  public:
    SocketAddress() = default;
    static SocketAddress v4(const Ipv4Address& ip, std::uint16_t port);
    static SocketAddress v6(const Ipv6Address& ip, std::uint16_t port, std::uint32_t flow_label = 0,
                            std::uint32_t scope_id = 0);

    AddressFamily family() const { return family_; }
    bool is_ipv4() const { return family_ == AddressFamily::ipv4; }
    bool is_ipv6() const { return family_ == AddressFamily::ipv6; }
    // 4 or 16 bytes in network order.
    base::ByteView ip_bytes() const { return {ip_.data(), is_ipv4() ? 4u : 16u}; }
    Ipv4Address ipv4() const { return {ip_[0], ip_[1], ip_[2], ip_[3]}; }
    const Ipv6Address& ipv6() const { return ip_; }
    std::uint16_t port() const { return port_; }
    std::uint32_t flow_label() const { return flow_label_; }
    std::uint32_t scope_id() const { return scope_id_; }
    SocketAddress with_port(std::uint16_t port) const;

    // Every field takes part (an IPv4 address keeps the unused ones zero).
    friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
    friend auto operator<=>(const SocketAddress&, const SocketAddress&) = default;

  private:
    AddressFamily family_ = AddressFamily::ipv4;
    Ipv6Address ip_{};
    std::uint16_t port_ = 0;
    std::uint32_t flow_label_ = 0;
    std::uint32_t scope_id_ = 0;
};

// "192.0.2.1:80" or "[2001:db8::1]:80" (the shortest IPv6 form, lower-case hexadecimal).
std::string to_string(const SocketAddress& address);
std::string ipv4_to_string(const Ipv4Address& ip);
// The same forms read back (a scope such as "%3" is not accepted); none for anything else.
std::optional<SocketAddress> parse_socket_address(std::string_view text);
std::optional<Ipv4Address> parse_ipv4(std::string_view text);
std::optional<Ipv6Address> parse_ipv6(std::string_view text);

// ::ffff:a.b.c.d:p becomes a.b.c.d:p (flow label and scope dropped); any other address stays.
SocketAddress unmap_ipv4(const SocketAddress& address);

// Whether an interface address may be offered to peers: not unspecified, loopback, multicast,
// link-local, inside the overlay network 10.77.0.0/16 or the shared space 100.64.0.0/10, and for
// IPv6 not IPv4-mapped and not in fd7a:115c:a1e0::/48.
bool is_usable_local_address(const SocketAddress& address);

// The first 12 bytes of a NAT64 prefix; 64:ff9b::/96 is the well-known one.
using Nat64Prefix = std::array<std::uint8_t, 12>;
inline constexpr Nat64Prefix well_known_nat64_prefix{0x00, 0x64, 0xff, 0x9b};

// a.b.c.d:p as the IPv6 address prefix || a.b.c.d, same port, no flow label or scope.
SocketAddress nat64_map(const SocketAddress& ipv4_address, const Nat64Prefix& prefix);
// An IPv6 address under the prefix as the IPv4 address of its last four bytes; none otherwise.
std::optional<SocketAddress> nat64_unmap(const SocketAddress& address, const Nat64Prefix& prefix);

}  // namespace lumenvale::net
