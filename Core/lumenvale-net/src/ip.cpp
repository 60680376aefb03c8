#include "lumenvale-net/src/ip.h"

#include <algorithm>
#include <cstring>

namespace lumenvale::net {
namespace {

std::uint16_t read16(base::ByteView bytes, std::size_t at) {
    return static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

void write16(std::uint8_t* at, std::size_t value) {
    at[0] = static_cast<std::uint8_t>(value >> 8);
    at[1] = static_cast<std::uint8_t>(value);
}

}  // namespace

std::optional<Ipv4Header> read_ipv4_header(base::ByteView packet) {
    if (packet.size() < ipv4_header_min || packet[0] >> 4 != 4) return std::nullopt;
    Ipv4Header header;
    header.header_length = std::size_t{packet[0] & 0x0fu} * 4;
    header.total_length = read16(packet, 2);
    if (header.header_length < ipv4_header_min || header.header_length > packet.size()) {
        return std::nullopt;
    }
    if (header.total_length < header.header_length || header.total_length > packet.size()) {
        return std::nullopt;
    }
    header.protocol = packet[9];
    header.source = ipv4_source(packet);
    header.destination = ipv4_destination(packet);
    const std::uint16_t flags_offset = read16(packet, 6);
    header.fragment_offset = flags_offset & 0x1fff;
    header.more_fragments = (flags_offset & 0x2000) != 0;
    return header;
}

std::optional<TransportPorts> transport_ports(base::ByteView packet, const Ipv4Header& header) {
    if (header.protocol != ip_protocol_tcp && header.protocol != ip_protocol_udp)
        return std::nullopt;
    if (header.is_later_fragment()) return std::nullopt;
    if (header.total_length < header.header_length + 4) return std::nullopt;
    return TransportPorts{read16(packet, header.header_length),
                          read16(packet, header.header_length + 2)};
}

std::optional<UdpView> read_ipv4_udp(base::ByteView packet) {
    if (packet.size() < ipv4_udp_header_size) return std::nullopt;
    const auto header = read_ipv4_header(packet);
    if (!header || header->protocol != ip_protocol_udp || header->is_fragment())
        return std::nullopt;
    if (header->total_length < header->header_length + 8) return std::nullopt;
    const std::size_t udp_length = read16(packet, header->header_length + 4);
    if (udp_length < 8 || udp_length > header->total_length - header->header_length) {
        return std::nullopt;
    }
    UdpView view;
    view.ip = *header;
    view.ports = {read16(packet, header->header_length), read16(packet, header->header_length + 2)};
    view.payload = packet.subspan(header->header_length + 8, udp_length - 8);
    return view;
}

std::uint16_t ipv4_header_checksum(base::ByteView header) {
    return checksum_finish(checksum_add(0, header));
}

std::uint64_t checksum_add(std::uint64_t sum, base::ByteView bytes) {
    // Big-endian 32-bit words summed in 64 bits: folding later gives the sum of the 16-bit words.
    const std::uint8_t* p = bytes.data();
    std::size_t left = bytes.size();
    for (; left >= 4; p += 4, left -= 4) {
        std::uint32_t word;
        std::memcpy(&word, p, 4);
        sum += __builtin_bswap32(word);
    }
    if (left >= 2) {
        sum += std::uint64_t{p[0]} << 8 | p[1];
        p += 2;
        left -= 2;
    }
    if (left) sum += std::uint64_t{p[0]} << 8;
    return sum;
}

std::uint16_t checksum_fold(std::uint64_t sum) {
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<std::uint16_t>(sum);
}

std::uint16_t checksum_finish(std::uint64_t sum) {
    return static_cast<std::uint16_t>(~checksum_fold(sum));
}

std::optional<base::Bytes> build_ipv4_udp_packet(const Ipv4Address& source,
                                                 const Ipv4Address& destination,
                                                 std::uint16_t source_port,
                                                 std::uint16_t destination_port,
                                                 base::ByteView payload) {
    if (payload.size() > max_ipv4_udp_payload) return std::nullopt;
    base::Bytes packet(ipv4_udp_header_size + payload.size());
    std::uint8_t* p = packet.data();
    p[0] = 0x45;
    write16(p + 2, packet.size());
    write16(p + 6, 0x4000);  // don't fragment
    p[8] = 64;
    p[9] = ip_protocol_udp;
    std::copy(source.begin(), source.end(), p + 12);
    std::copy(destination.begin(), destination.end(), p + 16);
    write16(p + 10, ipv4_header_checksum({p, ipv4_header_min}));
    write16(p + 20, source_port);
    write16(p + 22, destination_port);
    write16(p + 24, payload.size() + 8);
    std::copy(payload.begin(), payload.end(), p + ipv4_udp_header_size);
    return packet;
}

}  // namespace lumenvale::net
