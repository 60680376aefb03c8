// The TUN device's offloads: checksums against published examples, cutting large segments into
// packets (IPv4 and IPv6, TCP with options, PSH, FIN and CWR, UDP, odd lengths), the headers it
// refuses, and joining the TCP segments of a flow for one write. Packets are built by hand here
// and checked with a checksum written separately from the one under test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "lumenvale-net/src/tun_offload.h"

namespace lumenvale::net {
namespace {

// RFC 1071 as it reads: 16-bit big-endian words, end-around carry.
std::uint16_t plain_sum(const std::vector<std::uint8_t>& bytes, std::uint32_t sum = 0) {
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
        sum += static_cast<std::uint32_t>(bytes[i] << 8 | (i + 1 < bytes.size() ? bytes[i + 1] : 0));
        sum = (sum & 0xffff) + (sum >> 16);
    }
    return static_cast<std::uint16_t>(sum);
}

std::uint16_t be16(const base::Bytes& p, std::size_t at) {
    return static_cast<std::uint16_t>(p[at] << 8 | p[at + 1]);
}

std::uint32_t be32(const base::Bytes& p, std::size_t at) {
    return std::uint32_t{p[at]} << 24 | std::uint32_t{p[at + 1]} << 16 |
           std::uint32_t{p[at + 2]} << 8 | p[at + 3];
}

void set16(base::Bytes& p, std::size_t at, std::uint32_t v) {
    p[at] = static_cast<std::uint8_t>(v >> 8);
    p[at + 1] = static_cast<std::uint8_t>(v);
}

void set32(base::Bytes& p, std::size_t at, std::uint32_t v) {
    set16(p, at, v >> 16);
    set16(p, at + 2, v);
}

std::size_t ip_length(const base::Bytes& p) {
    return (p[0] >> 4) == 6 ? 40 : static_cast<std::size_t>(p[0] & 15) * 4;
}

// The sum of the pseudo-header and the transport bytes: 0xffff when the checksum is right.
std::uint16_t transport_sum(const base::Bytes& p) {
    const std::size_t ip = ip_length(p);
    const bool v6 = (p[0] >> 4) == 6;
    std::vector<std::uint8_t> pseudo;
    if (v6) {
        pseudo.assign(p.begin() + 8, p.begin() + 40);
    } else {
        pseudo.assign(p.begin() + 12, p.begin() + 20);
    }
    const std::size_t length = p.size() - ip;
    const std::uint8_t protocol = v6 ? p[6] : p[9];
    const std::uint8_t tail[] = {0, protocol, static_cast<std::uint8_t>(length >> 8),
                                 static_cast<std::uint8_t>(length)};
    pseudo.insert(pseudo.end(), tail, tail + 4);
    return plain_sum(std::vector<std::uint8_t>(p.begin() + static_cast<std::ptrdiff_t>(ip), p.end()),
                     plain_sum(pseudo));
}

bool ipv4_header_right(const base::Bytes& p) {
    return plain_sum(std::vector<std::uint8_t>(p.begin(), p.begin() + 20)) == 0xffff;
}

base::Bytes payload_of(std::size_t size, std::uint8_t seed) {
    base::Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + seed);
    return bytes;
}

// What a packet is built from.
struct Shape {
    int version = 4;
    std::uint8_t protocol = 6;
    std::uint8_t flags = 0x10;  // ACK
    std::uint32_t sequence = 1000;
    std::uint32_t ack = 77;
    std::uint16_t id = 0x1234;
    bool timestamps = false;  // a 12-byte option block (NOP NOP TS)
    std::uint32_t ts_value = 5;
};

// A packet with right lengths and checksums (an IPv4 id, TCP or UDP), carrying `payload`.
base::Bytes packet_of(const Shape& s, const base::Bytes& payload) {
    base::Bytes p;
    const std::size_t ip = s.version == 6 ? 40 : 20;
    const std::size_t transport = s.protocol == 6 ? (s.timestamps ? 32 : 20) : 8;
    p.resize(ip + transport);
    if (s.version == 4) {
        p[0] = 0x45;
        p[1] = 0x02;  // ECT(0)
        set16(p, 4, s.id);
        p[6] = 0x40;  // DF
        p[8] = 64;
        p[9] = s.protocol;
        const std::uint8_t addresses[] = {10, 77, 1, 2, 10, 77, 3, 4};
        std::memcpy(p.data() + 12, addresses, 8);
    } else {
        p[0] = 0x60;
        p[1] = 0x0a;
        p[6] = s.protocol;
        p[7] = 64;
        for (std::size_t i = 0; i < 32; ++i) p[8 + i] = static_cast<std::uint8_t>(0xfd + i);
    }
    if (s.protocol == 6) {
        set16(p, ip, 40000);
        set16(p, ip + 2, 5201);
        set32(p, ip + 4, s.sequence);
        set32(p, ip + 8, s.ack);
        p[ip + 12] = static_cast<std::uint8_t>((transport / 4) << 4);
        p[ip + 13] = s.flags;
        set16(p, ip + 14, 502);
        if (s.timestamps) {
            const std::uint8_t options[] = {1, 1, 8, 10};
            std::memcpy(p.data() + ip + 20, options, 4);
            set32(p, ip + 24, s.ts_value);
            set32(p, ip + 28, 9);
        }
    } else {
        set16(p, ip, 5353);
        set16(p, ip + 2, 4242);
    }
    p.insert(p.end(), payload.begin(), payload.end());
    if (s.version == 4) {
        set16(p, 2, static_cast<std::uint32_t>(p.size()));
        set16(p, 10, static_cast<std::uint16_t>(~plain_sum({p.begin(), p.begin() + 20})));
    } else {
        set16(p, 4, static_cast<std::uint32_t>(p.size() - 40));
    }
    const std::size_t field = ip + (s.protocol == 6 ? 16 : 6);
    if (s.protocol == 17) set16(p, ip + 4, static_cast<std::uint32_t>(p.size() - ip));
    set16(p, field, static_cast<std::uint16_t>(~transport_sum(p)));
    return p;
}

struct Split {
    std::vector<base::Bytes> packets;
    std::optional<std::string> refused;
};

Split split(const VnetHeader& header, const base::Bytes& packet) {
    Split out;
    const auto placed = split_offloaded(header, packet, [&](std::size_t size) {
        out.packets.emplace_back(size, 0xEE);
        return out.packets.back().data();
    });
    if (!placed) {
        out.refused = placed.error();
    } else {
        EXPECT_EQ(*placed, out.packets.size());
    }
    return out;
}

VnetHeader gso(std::uint8_t type, std::uint16_t size) {
    VnetHeader header;
    header.flags = vnet_needs_checksum;
    header.gso_type = type;
    header.gso_size = size;
    return header;
}

TEST(TunChecksum, PublishedExamples) {
    // RFC 1071 section 3: the words 0001 f203 f4f5 f6f7 sum to ddf2.
    const std::uint8_t rfc[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
    EXPECT_EQ(checksum_finish(checksum_add(0, rfc)), 0x220d);
    // The IPv4 header example with checksum b861.
    const std::uint8_t header[] = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                                   0x00, 0x00, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};
    EXPECT_EQ(checksum_finish(checksum_add(0, header)), 0xb861);
    // Odd lengths: the last byte counts as the high half of a word.
    const std::uint8_t odd[] = {0x01, 0x02, 0x03, 0x04, 0x05};
    EXPECT_EQ(checksum_finish(checksum_add(0, odd)), static_cast<std::uint16_t>(~0x0906));
    const std::uint8_t three[] = {0xff, 0xff, 0x01};
    EXPECT_EQ(checksum_finish(checksum_add(0, three)), static_cast<std::uint16_t>(~0x0100));
}

TEST(TunVnetHeader, FieldsInHostOrderAtTheirPlaces) {
    const std::uint8_t bytes[] = {0x01, 0x04, 0x42, 0x00, 0xa0, 0x05, 0x28, 0x00, 0x10, 0x00};
    const auto header = read_vnet_header(bytes);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->flags, 1);
    EXPECT_EQ(header->gso_type, vnet_gso_tcp6);
    EXPECT_EQ(header->hdr_len, 0x42);
    EXPECT_EQ(header->gso_size, 1440);
    EXPECT_EQ(header->csum_start, 40);
    EXPECT_EQ(header->csum_offset, 16);
    EXPECT_FALSE(read_vnet_header(base::ByteView(bytes, 9)));
}

TEST(TunSplit, LargeSegmentsBecomeTheirPacketsWithRightChecksums) {
    struct Case {
        std::string name;
        Shape shape;
        std::uint8_t type;
        std::size_t payload;
        std::uint16_t segment;
        std::vector<std::size_t> pieces;
    };
    Shape tcp4;
    tcp4.timestamps = true;
    tcp4.flags = 0x19;  // ACK PSH FIN
    Shape tcp6;
    tcp6.version = 6;
    tcp6.flags = 0x90;  // ACK CWR
    tcp6.sequence = 0xfffffc00;  // the sequence number wraps inside the segment
    Shape udp4;
    udp4.protocol = 17;
    Shape udp6 = udp4;
    udp6.version = 6;
    Shape small = tcp4;
    small.flags = 0x18;
    const std::vector<Case> cases = {
        {"IPv4 TCP, options, PSH and FIN", tcp4, vnet_gso_tcp4, 3001, 1000, {1000, 1000, 1000, 1}},
        {"IPv4 TCP with the ECN bit", tcp4, vnet_gso_tcp4 | vnet_gso_ecn, 2000, 1000, {1000, 1000}},
        {"IPv6 TCP, CWR, wrapping sequence", tcp6, vnet_gso_tcp6, 2500, 1208, {1208, 1208, 84}},
        {"IPv4 UDP", udp4, vnet_gso_udp_l4, 2999, 1400, {1400, 1400, 199}},
        {"IPv6 UDP", udp6, vnet_gso_udp_l4, 1401, 1400, {1400, 1}},
        {"one segment's worth", small, vnet_gso_tcp4, 999, 1000, {999}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const base::Bytes payload = payload_of(c.payload, 3);
        const base::Bytes large = packet_of(c.shape, payload);
        const Split got = split(gso(c.type, c.segment), large);
        ASSERT_FALSE(got.refused) << *got.refused;
        ASSERT_EQ(got.packets.size(), c.pieces.size());
        const std::size_t ip = ip_length(large);
        const bool tcp = c.shape.protocol == 6;
        const std::size_t headers = ip + (tcp ? (c.shape.timestamps ? 32 : 20) : 8);
        std::size_t at = 0;
        for (std::size_t i = 0; i < got.packets.size(); ++i) {
            SCOPED_TRACE("packet " + std::to_string(i));
            const base::Bytes& p = got.packets[i];
            const bool last = i + 1 == got.packets.size();
            ASSERT_EQ(p.size(), headers + c.pieces[i]);
            // Payload: the next slice of the large one.
            EXPECT_TRUE(std::equal(p.begin() + static_cast<std::ptrdiff_t>(headers), p.end(),
                                   payload.begin() + static_cast<std::ptrdiff_t>(at)));
            // Headers that stay: addresses, ports, ack, window, options.
            if (c.shape.version == 4) {
                EXPECT_EQ(be16(p, 2), p.size());
                EXPECT_EQ(be16(p, 4), c.shape.id + i);
                EXPECT_EQ(std::memcmp(p.data() + 12, large.data() + 12, 8), 0);
                EXPECT_TRUE(ipv4_header_right(p));
            } else {
                EXPECT_EQ(be16(p, 4), p.size() - 40);
                EXPECT_EQ(std::memcmp(p.data() + 8, large.data() + 8, 32), 0);
            }
            EXPECT_EQ(std::memcmp(p.data() + ip, large.data() + ip, 4), 0);
            if (tcp) {
                EXPECT_EQ(be32(p, ip + 4), c.shape.sequence + static_cast<std::uint32_t>(at));
                EXPECT_EQ(std::memcmp(p.data() + ip + 8, large.data() + ip + 8, 4), 0);
                EXPECT_EQ(std::memcmp(p.data() + ip + 14, large.data() + ip + 14, 2), 0);
                EXPECT_EQ(std::memcmp(p.data() + ip + 20, large.data() + ip + 20, headers - ip - 20),
                          0);
                std::uint8_t want = c.shape.flags;
                if (!last) want &= static_cast<std::uint8_t>(~0x09);
                if (i > 0) want &= static_cast<std::uint8_t>(~0x80);
                EXPECT_EQ(p[ip + 13], want);
            } else {
                EXPECT_EQ(be16(p, ip + 4), p.size() - ip);
            }
            EXPECT_EQ(transport_sum(p), 0xffff);
            at += c.pieces[i];
        }
    }
}

TEST(TunSplit, APacketWithoutSegmentationKeepsItsBytesOrGetsItsChecksumFinished) {
    Shape udp;
    udp.protocol = 17;
    const base::Bytes whole = packet_of(udp, payload_of(333, 9));
    // No flags: copied as it is.
    EXPECT_EQ(split(VnetHeader{}, whole).packets, std::vector<base::Bytes>{whole});

    // The device leaves the pseudo-header's sum in the field and asks for the rest.
    base::Bytes partial = whole;
    const std::size_t ip = 20;
    set16(partial, ip + 6, 0);
    const std::uint8_t length[] = {0, 17, static_cast<std::uint8_t>((partial.size() - ip) >> 8),
                                   static_cast<std::uint8_t>(partial.size() - ip)};
    std::vector<std::uint8_t> pseudo(partial.begin() + 12, partial.begin() + 20);
    pseudo.insert(pseudo.end(), length, length + 4);
    set16(partial, ip + 6, plain_sum(pseudo));
    VnetHeader header;
    header.flags = vnet_needs_checksum;
    header.csum_start = static_cast<std::uint16_t>(ip);
    header.csum_offset = 6;
    const Split got = split(header, partial);
    ASSERT_EQ(got.packets.size(), 1u);
    EXPECT_EQ(transport_sum(got.packets[0]), 0xffff);
    EXPECT_EQ(got.packets[0], whole);
}

TEST(TunSplit, RefusesWhatItCannotCutAndPlacesNothing) {
    Shape tcp;
    tcp.flags = 0x18;
    const base::Bytes good = packet_of(tcp, payload_of(3000, 1));
    Shape tcp6 = tcp;
    tcp6.version = 6;
    const base::Bytes good6 = packet_of(tcp6, payload_of(3000, 1));
    struct Case {
        std::string name;
        VnetHeader header;
        base::Bytes packet;
    };
    auto with = [](base::Bytes p, std::size_t at, std::uint8_t value) {
        p[at] = value;
        return p;
    };
    base::Bytes headers_only = packet_of(tcp, {});
    VnetHeader outside;
    outside.flags = vnet_needs_checksum;
    outside.csum_start = static_cast<std::uint16_t>(good.size() - 10);
    outside.csum_offset = 9;
    const std::vector<Case> cases = {
        {"IPv4 segmentation of an IPv6 packet", gso(vnet_gso_tcp4, 1000), good6},
        {"IPv6 segmentation of an IPv4 packet", gso(vnet_gso_tcp6, 1000), good},
        {"UDP fragmentation offload", gso(3, 1000), good},
        {"segment size 0", gso(vnet_gso_tcp4, 0), good},
        {"UDP segmentation of TCP", gso(vnet_gso_udp_l4, 1000), good},
        {"IPv4 length not the size read", gso(vnet_gso_tcp4, 1000), with(good, 3, 0x00)},
        {"IPv4 header length under 20", gso(vnet_gso_tcp4, 1000), with(good, 0, 0x44)},
        {"IPv4 fragment", gso(vnet_gso_tcp4, 1000), with(good, 6, 0x20)},
        {"TCP header length under 20", gso(vnet_gso_tcp4, 1000), with(good, 32, 0x40)},
        {"IPv6 extension header", gso(vnet_gso_tcp6, 1000), with(good6, 6, 0)},
        {"IPv6 length not the size read", gso(vnet_gso_tcp6, 1000), with(good6, 5, 0)},
        {"version 5", gso(vnet_gso_tcp4, 1000), with(good, 0, 0x55)},
        {"nothing to segment", gso(vnet_gso_tcp4, 1000), headers_only},
        {"TCP header past the end", gso(vnet_gso_tcp4, 1000), base::Bytes(good.begin(), good.begin() + 30)},
        {"checksum outside the packet", outside, good},
        {"empty", VnetHeader{}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Split got = split(c.header, c.packet);
        EXPECT_TRUE(got.refused);
        EXPECT_TRUE(got.packets.empty());
    }
}

// ---- joining

struct Written {
    std::optional<VnetHeader> header;
    base::Bytes packet;
};

std::vector<Written> join(const std::vector<base::Bytes>& packets) {
    std::vector<Written> writes;
    TcpCoalescer coalescer([&](base::ByteView bytes) {
        writes.push_back({read_vnet_header(bytes), base::Bytes(bytes.begin() + 10, bytes.end())});
    });
    for (const auto& packet : packets) coalescer.add(packet);
    coalescer.finish();
    return writes;
}

// Segments of one flow: `sizes` bytes of payload each, in sequence, consecutive IPv4 ids.
std::vector<base::Bytes> flow(Shape shape, const std::vector<std::size_t>& sizes,
                              std::uint8_t last_flags = 0x10) {
    std::vector<base::Bytes> out;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        Shape s = shape;
        if (i + 1 == sizes.size()) s.flags = last_flags;
        out.push_back(packet_of(s, payload_of(sizes[i], static_cast<std::uint8_t>(i))));
        shape.sequence += static_cast<std::uint32_t>(sizes[i]);
        shape.id = static_cast<std::uint16_t>(shape.id + 1);
    }
    return out;
}

TEST(TunJoin, ARunOfOneFlowIsOneWriteThatTheKernelsCutGivesBack) {
    struct Case {
        std::string name;
        Shape shape;
        std::vector<std::size_t> sizes;
        std::uint8_t last_flags;
    };
    Shape v4;
    v4.timestamps = true;
    Shape v6 = v4;
    v6.version = 6;
    const std::vector<Case> cases = {
        {"IPv4, options, PSH on the short last", v4, {1228, 1228, 1228, 301}, 0x18},
        {"IPv6, equal segments", v6, {1208, 1208, 1208}, 0x10},
        {"IPv4, odd segment size", v4, {999, 999, 999}, 0x18},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto segments = flow(c.shape, c.sizes, c.last_flags);
        const auto writes = join(segments);
        ASSERT_EQ(writes.size(), 1u);
        ASSERT_TRUE(writes[0].header);
        const VnetHeader& h = *writes[0].header;
        const std::size_t ip = ip_length(segments[0]);
        const std::size_t headers = ip + 32;
        EXPECT_EQ(h.flags, vnet_needs_checksum);
        EXPECT_EQ(h.gso_type, c.shape.version == 6 ? vnet_gso_tcp6 : vnet_gso_tcp4);
        EXPECT_EQ(h.gso_size, c.sizes[0]);
        EXPECT_EQ(h.hdr_len, headers);
        EXPECT_EQ(h.csum_start, ip);
        EXPECT_EQ(h.csum_offset, 16);
        std::size_t total = headers;
        for (std::size_t s : c.sizes) total += s;
        ASSERT_EQ(writes[0].packet.size(), total);
        EXPECT_EQ(writes[0].packet[ip + 13], c.last_flags);
        if (c.shape.version == 4) {
            EXPECT_TRUE(ipv4_header_right(writes[0].packet));
        }
        // What the kernel does with it: finish the checksum, cut it at the segment size.
        const Split cut = split(h, writes[0].packet);
        ASSERT_FALSE(cut.refused) << *cut.refused;
        EXPECT_EQ(cut.packets, segments);
    }
}

TEST(TunJoin, WhatBreaksARun) {
    Shape v4;
    v4.timestamps = true;
    const auto base_flow = flow(v4, {1000, 1000, 1000});
    auto changed = [&](std::size_t index, auto change) {
        auto packets = base_flow;
        Shape s = v4;
        s.sequence += static_cast<std::uint32_t>(1000 * index);
        s.id = static_cast<std::uint16_t>(s.id + index);
        change(s);
        packets[index] = packet_of(s, payload_of(1000, static_cast<std::uint8_t>(index)));
        return packets;
    };
    auto damaged = base_flow;
    damaged[1][300] ^= 1;
    Shape other = v4;
    other.sequence = 50000;
    auto interleaved = base_flow;
    base::Bytes second = packet_of(other, payload_of(1000, 9));
    second[23] = 0x99;  // another source port, so another flow
    set16(second, 36, 0);
    set16(second, 36, static_cast<std::uint16_t>(~transport_sum(second)));
    interleaved.insert(interleaved.begin() + 1, second);
    Shape udp;
    udp.protocol = 17;
    auto with_udp = base_flow;
    with_udp.insert(with_udp.begin() + 1, packet_of(udp, payload_of(100, 1)));
    Shape big = v4;
    big.timestamps = false;
    const auto long_flow = flow(big, std::vector<std::size_t>(60, 1200));

    struct Case {
        std::string name;
        std::vector<base::Bytes> packets;
        std::vector<std::size_t> joined;  // segments per write, in write order
    };
    const std::vector<Case> cases = {
        {"a gap in the sequence", changed(1, [](Shape& s) { s.sequence += 1; }), {1, 1, 1}},
        {"another ack", changed(2, [](Shape& s) { s.ack += 1; }), {2, 1}},
        {"another timestamp", changed(1, [](Shape& s) { s.ts_value += 1; }), {1, 1, 1}},
        {"FIN goes alone", changed(2, [](Shape& s) { s.flags = 0x11; }), {2, 1}},
        {"SYN goes alone", changed(0, [](Shape& s) { s.flags = 0x12; }), {1, 2}},
        {"CWR goes alone", changed(1, [](Shape& s) { s.flags = 0x90; }), {1, 1, 1}},
        {"PSH ends the run", changed(1, [](Shape& s) { s.flags = 0x18; }), {2, 1}},
        {"a damaged segment goes alone, unchanged", damaged, {1, 1, 1}},
        {"another flow in between", interleaved, {3, 1}},
        {"UDP in between", with_udp, {1, 3}},
        {"no more than 65535 bytes a write", long_flow, {54, 6}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto writes = join(c.packets);
        std::vector<std::size_t> joined;
        std::vector<base::Bytes> given_back;
        for (const Written& w : writes) {
            ASSERT_TRUE(w.header);
            if (w.header->gso_type == vnet_gso_none) {
                // Alone: an empty header, the packet as it came.
                EXPECT_EQ(w.header->flags, 0);
                joined.push_back(1);
                given_back.push_back(w.packet);
                continue;
            }
            EXPECT_LE(w.packet.size(), 65535u);
            const Split cut = split(*w.header, w.packet);
            ASSERT_FALSE(cut.refused);
            joined.push_back(cut.packets.size());
            given_back.insert(given_back.end(), cut.packets.begin(), cut.packets.end());
        }
        EXPECT_EQ(joined, c.joined);
        // Every packet comes back byte for byte (the order of two flows may change).
        auto sorted_in = c.packets, sorted_out = given_back;
        std::sort(sorted_in.begin(), sorted_in.end());
        std::sort(sorted_out.begin(), sorted_out.end());
        EXPECT_EQ(sorted_out, sorted_in);
    }
}

}  // namespace
}  // namespace lumenvale::net
