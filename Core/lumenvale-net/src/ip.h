// Inner IPv4 packets as the peer node reads and writes them: the checked view of a header that
// every reader goes through (header length 5..15 words inside the packet, total length between
// the header and the packet's end), the ports of TCP and UDP, the UDP payload of a consistent
// packet, and the IPv4+UDP builder for the node's own control messages and datagram fragments.
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>

#include "lumenvale-base/src/bytes.h"
#include "lumenvale-net/src/socket_address.h"

namespace lumenvale::net {

inline constexpr std::uint8_t ip_protocol_icmp = 1;
inline constexpr std::uint8_t ip_protocol_tcp = 6;
inline constexpr std::uint8_t ip_protocol_udp = 17;

inline constexpr std::size_t ipv4_header_min = 20;
inline constexpr std::size_t ipv4_udp_header_size = 28;  // IPv4 header without options + UDP header
inline constexpr std::size_t max_ipv4_packet = 65535;
inline constexpr std::size_t max_ipv4_udp_payload = max_ipv4_packet - ipv4_udp_header_size;

// The fields of a checked IPv4 header. `total_length` bytes of the packet are the datagram;
// anything after them is link padding.
struct Ipv4Header {
    std::size_t header_length = 0;  // bytes, 20..60
    std::size_t total_length = 0;
    std::uint8_t protocol = 0;
    Ipv4Address source{};
    Ipv4Address destination{};
    std::uint16_t fragment_offset = 0;  // in 8-byte units
    bool more_fragments = false;

    // Offset 0 and no more fragments: the packet is whole.
    bool is_fragment() const { return fragment_offset != 0 || more_fragments; }
    // A fragment after the first carries no transport header.
    bool is_later_fragment() const { return fragment_offset != 0; }
};

// Version 4, a header length of 5..15 words that fits in the packet, and a total length that
// covers the header and lies inside the packet; none otherwise.
std::optional<Ipv4Header> read_ipv4_header(base::ByteView packet);

struct TransportPorts {
    std::uint16_t source = 0;
    std::uint16_t destination = 0;
};
// The ports of a TCP or UDP packet whose datagram holds the header plus 4 bytes and that is not
// a later fragment; none otherwise.
std::optional<TransportPorts> transport_ports(base::ByteView packet, const Ipv4Header& header);

// A UDP packet whose headers agree with each other: at least 28 bytes, total length at least
// the header plus 8, UDP length at least 8 and within the datagram, not a fragment.
struct UdpView {
    Ipv4Header ip;
    TransportPorts ports;
    base::ByteView payload;  // the UDP length's worth of payload
};
std::optional<UdpView> read_ipv4_udp(base::ByteView packet);

// The ones'-complement checksum of an IPv4 header (its checksum field counted as written).
std::uint16_t ipv4_header_checksum(base::ByteView header);

// The one's-complement sum (RFC 1071) of `bytes` added to `sum`, not yet folded or inverted.
std::uint64_t checksum_add(std::uint64_t sum, base::ByteView bytes);
// Folds a sum to 16 bits, not inverted.
std::uint16_t checksum_fold(std::uint64_t sum);
// Folds a sum to 16 bits and inverts it: the value a checksum field holds.
std::uint16_t checksum_finish(std::uint64_t sum);

// An IPv4 packet (no options, don't fragment, TTL 64, header checksum filled in) carrying one UDP
// datagram without checksum. None when the payload would not fit the 16-bit total length.
std::optional<base::Bytes> build_ipv4_udp_packet(const Ipv4Address& source,
                                                 const Ipv4Address& destination,
                                                 std::uint16_t source_port,
                                                 std::uint16_t destination_port,
                                                 base::ByteView payload);

inline Ipv4Address ipv4_source(base::ByteView packet) {
    return {packet[12], packet[13], packet[14], packet[15]};
}
inline Ipv4Address ipv4_destination(base::ByteView packet) {
    return {packet[16], packet[17], packet[18], packet[19]};
}

}  // namespace lumenvale::net
