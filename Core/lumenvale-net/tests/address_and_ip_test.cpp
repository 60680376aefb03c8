// Socket addresses, the address rules of the node, and the IPv4 helpers every reader of inner
// packets goes through.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "lumenvale-net/src/ip.h"
#include "lumenvale-net/src/socket_address.h"

namespace lumenvale::net {
namespace {

SocketAddress addr(std::string_view text) {
    auto parsed = parse_socket_address(text);
    EXPECT_TRUE(parsed) << text;
    return parsed.value_or(SocketAddress{});
}

TEST(SocketAddressText, ReadsAndWritesBothFamilies) {
    struct Case {
        std::string_view text;
        std::optional<std::string_view> written;  // none: refused
    };
    const Case cases[] = {
        {"192.0.2.7:4000", "192.0.2.7:4000"},
        {"[2001:db8::1]:80", "[2001:db8::1]:80"},
        {"[2001:DB8:0:0:0:0:0:1]:80", "[2001:db8::1]:80"},
        {"[::]:0", "[::]:0"},
        {"[::1]:5", "[::1]:5"},
        {"[fe80::1:0:0:1]:9", "[fe80::1:0:0:1]:9"},
        {"[1:0:0:2:0:0:0:3]:1", "[1:0:0:2::3]:1"},  // the longer run of zeros is shortened
        {"[::ffff:192.0.2.1]:4000", "[::ffff:c000:201]:4000"},
        {"192.0.2.7", std::nullopt},
        {"192.0.2.7:65536", std::nullopt},
        {"192.0.2.256:1", std::nullopt},
        {"192.0.02.7:1", std::nullopt},
        {"2001:db8::1:80", std::nullopt},
        {"[2001:db8::1::2]:80", std::nullopt},
        {"[2001:db8:1:2:3:4:5:6:7]:80", std::nullopt},
        {"[12345::]:1", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_socket_address(c.text);
        ASSERT_EQ(parsed.has_value(), c.written.has_value()) << c.text;
        if (parsed) {
            EXPECT_EQ(to_string(*parsed), *c.written) << c.text;
        }
    }
}

TEST(SocketAddressRules, UsableLocalAddresses) {
    const std::pair<std::string_view, bool> cases[] = {
        {"192.168.1.5:1", true},
        {"10.77.0.9:1", false},
        {"100.101.1.1:1", false},
        {"100.63.255.255:1", true},
        {"100.128.0.1:1", true},
        {"0.0.0.0:1", false},
        {"127.0.0.1:1", false},
        {"169.254.1.1:1", false},
        {"224.0.0.1:1", false},
        {"239.255.255.255:1", false},
        {"240.0.0.1:1", true},
        {"10.76.255.255:1", true},
        {"[fe80::1]:1", false},
        {"[febf::1]:1", false},
        {"[fec0::1]:1", true},
        {"[ff02::1]:1", false},
        {"[::]:1", false},
        {"[::1]:1", false},
        {"[::ffff:192.0.2.1]:1", false},
        {"[fd7a:115c:a1e0::5]:1", false},
        {"[fd7a:115c:a1e1::5]:1", true},
        {"[2001:db8::5]:1", true},
    };
    for (const auto& [text, usable] : cases) {
        EXPECT_EQ(is_usable_local_address(addr(text)), usable) << text;
    }
}

TEST(SocketAddressRules, MappedAndNat64Forms) {
    EXPECT_EQ(unmap_ipv4(addr("[::ffff:192.0.2.7]:9")), addr("192.0.2.7:9"));
    EXPECT_EQ(unmap_ipv4(addr("[2001:db8::7]:9")), addr("[2001:db8::7]:9"));
    EXPECT_EQ(nat64_map(addr("192.0.2.1:3478"), well_known_nat64_prefix),
              addr("[64:ff9b::c000:201]:3478"));
    Nat64Prefix own{0x20, 0x01, 0x0d, 0xb8, 0, 0x64};
    EXPECT_EQ(nat64_map(addr("192.0.2.1:3478"), own), addr("[2001:db8:64::c000:201]:3478"));
    EXPECT_EQ(nat64_unmap(addr("[64:ff9b::c000:201]:5000"), well_known_nat64_prefix),
              addr("192.0.2.1:5000"));
    EXPECT_FALSE(nat64_unmap(addr("[64:ff9c::c000:201]:5000"), well_known_nat64_prefix));
    // Equality covers the IPv6 flow label and scope.
    EXPECT_NE(SocketAddress::v6({0x20, 0x01}, 1, 0, 0), SocketAddress::v6({0x20, 0x01}, 1, 0, 2));
}

// An IPv4 header with the given length fields in front of `extra` bytes.
base::Bytes packet(std::uint8_t version_ihl, std::uint16_t total, std::size_t size,
                   std::uint8_t protocol = ip_protocol_udp, std::uint16_t flags = 0) {
    base::Bytes p(size, 0);
    p[0] = version_ihl;
    p[2] = static_cast<std::uint8_t>(total >> 8);
    p[3] = static_cast<std::uint8_t>(total);
    p[6] = static_cast<std::uint8_t>(flags >> 8);
    p[7] = static_cast<std::uint8_t>(flags);
    p[9] = protocol;
    return p;
}

TEST(Ipv4Header, LengthFieldsMustLieInsideThePacket) {
    struct Case {
        const char* what;
        base::Bytes bytes;
        bool valid;
    };
    const Case cases[] = {
        {"plain", packet(0x45, 40, 40), true},
        {"link padding after the datagram", packet(0x45, 40, 60), true},
        {"options", packet(0x46, 40, 40), true},
        {"largest header", packet(0x4f, 60, 60), true},
        {"header length 4", packet(0x44, 40, 40), false},
        {"header past the end", packet(0x4f, 40, 40), false},
        {"total below the header", packet(0x46, 20, 40), false},
        {"total past the end", packet(0x45, 41, 40), false},
        {"IPv6", packet(0x65, 40, 40), false},
        {"short", packet(0x45, 19, 19), false},
    };
    for (const auto& c : cases) EXPECT_EQ(read_ipv4_header(c.bytes).has_value(), c.valid) << c.what;
}

TEST(Ipv4Header, PortsAndUdpPayloadOnlyFromConsistentPackets) {
    // Ports need the header plus 4 bytes within the total length, and no later fragment.
    auto p = packet(0x45, 24, 30, ip_protocol_tcp);
    p[20] = 0x01, p[21] = 0xbb, p[22] = 0xc3, p[23] = 0x50;
    auto ports = transport_ports(p, *read_ipv4_header(p));
    ASSERT_TRUE(ports);
    EXPECT_EQ(ports->source, 443);
    EXPECT_EQ(ports->destination, 50000);
    auto short_total = packet(0x45, 23, 30, ip_protocol_tcp);
    EXPECT_FALSE(transport_ports(short_total, *read_ipv4_header(short_total)));
    auto later_fragment = packet(0x45, 24, 30, ip_protocol_tcp, 0x0001);
    EXPECT_FALSE(transport_ports(later_fragment, *read_ipv4_header(later_fragment)));
    auto first_fragment = packet(0x45, 24, 30, ip_protocol_tcp, 0x2000);
    EXPECT_TRUE(transport_ports(first_fragment, *read_ipv4_header(first_fragment)));

    const auto built =
        build_ipv4_udp_packet({10, 77, 0, 1}, {10, 77, 0, 2}, 47100, 47100, base::as_bytes("abc"));
    ASSERT_TRUE(built);
    auto udp = read_ipv4_udp(*built);
    ASSERT_TRUE(udp);
    EXPECT_EQ(base::as_text(udp->payload), "abc");
    auto long_udp_length = *built;
    long_udp_length[25] = 12;  // UDP length past the datagram
    EXPECT_FALSE(read_ipv4_udp(long_udp_length));
    auto short_udp_length = *built;
    short_udp_length[25] = 7;
    EXPECT_FALSE(read_ipv4_udp(short_udp_length));
    auto fragment = *built;
    fragment[6] = 0x20;  // more fragments
    EXPECT_FALSE(read_ipv4_udp(fragment));
}

TEST(Ipv4UdpBuilder, EmptyPayloadGoldenBytes) {
    const auto built = build_ipv4_udp_packet({10, 77, 1, 2}, {10, 77, 3, 4}, 47100, 47101, {});
    ASSERT_TRUE(built);
    // Header checksum by hand: 4500 + 001c + 0000 + 4000 + 4011 + 0a4d + 0102 + 0a4d + 0304
    // = 0xddcd, complement 0x2232.
    const base::Bytes expected{0x45, 0x00, 0x00, 0x1c, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                               0x22, 0x32, 0x0a, 0x4d, 0x01, 0x02, 0x0a, 0x4d, 0x03, 0x04,
                               0xb7, 0xfc, 0xb7, 0xfd, 0x00, 0x08, 0x00, 0x00};
    EXPECT_EQ(*built, expected);
    EXPECT_EQ(ipv4_header_checksum(base::ByteView(*built).first(20)), 0);
}

TEST(Ipv4UdpBuilder, RefusesAPayloadTheTotalLengthCannotHold) {
    const base::Bytes largest(max_ipv4_udp_payload, 0x5a);
    const auto built = build_ipv4_udp_packet({10, 77, 0, 1}, {10, 77, 0, 2}, 1, 2, largest);
    ASSERT_TRUE(built);
    EXPECT_EQ((*built)[2], 0xff);
    EXPECT_EQ((*built)[3], 0xff);
    const base::Bytes too_long(max_ipv4_udp_payload + 1, 0x5a);
    EXPECT_FALSE(build_ipv4_udp_packet({10, 77, 0, 1}, {10, 77, 0, 2}, 1, 2, too_long));
}

}  // namespace
}  // namespace lumenvale::net
