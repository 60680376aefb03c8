// What a TUN device with offloads hands over and takes: every read and write carries a 10-byte
// virtio-net header in front of the packet. On reading, the device may give one large TCP or
// UDP segment (up to 64 KiB) that `split_offloaded` cuts into the packets that would have gone
// on a wire, each with its own lengths, IPv4 id, TCP sequence number and flags and complete
// checksums; or one packet whose transport checksum the device left for us to finish. On
// writing, `TcpCoalescer` joins the in-order TCP segments of one flow back into one large
// segment with a header that lets the kernel take it whole, as its own receive offload would.
//
// The header's fields are in the host's byte order (the device's default on little-endian
// machines); the packets' fields in network order. Nothing here touches a device.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lumenvale-base/src/bytes.h"
#include "lumenvale-net/src/ip.h"

namespace lumenvale::net {

struct VnetHeader {
    std::uint8_t flags = 0;
    std::uint8_t gso_type = 0;
    std::uint16_t hdr_len = 0;
    std::uint16_t gso_size = 0;
    std::uint16_t csum_start = 0;
    std::uint16_t csum_offset = 0;
};

inline constexpr std::size_t vnet_header_size = 10;
inline constexpr std::uint8_t vnet_needs_checksum = 1;
inline constexpr std::uint8_t vnet_gso_none = 0;
inline constexpr std::uint8_t vnet_gso_tcp4 = 1;
inline constexpr std::uint8_t vnet_gso_tcp6 = 4;
inline constexpr std::uint8_t vnet_gso_udp_l4 = 5;
inline constexpr std::uint8_t vnet_gso_ecn = 0x80;

// The largest IP packet either way (the IPv4 total length, the IPv6 payload length plus 40).
inline constexpr std::size_t largest_offload_packet = 65535;

std::optional<VnetHeader> read_vnet_header(base::ByteView bytes);
void write_vnet_header(const VnetHeader& header, std::uint8_t* out);

// The TCP or UDP pseudo-header sum of an IPv4 or IPv6 packet for `length` transport bytes.
std::uint64_t pseudo_header_sum(base::ByteView packet, std::uint8_t protocol, std::size_t length);

// Where a split packet of `size` bytes goes: the caller returns writable room for it.
using PlacePacket = std::function<std::uint8_t*(std::size_t size)>;

// Cuts what one read of the device gave after its header into packets, each written where
// `place` says, in order. A packet without segmentation is copied whole (its checksum finished
// when the header asks). Refused, with nothing placed: a segmentation type other than TCP over
// IPv4 or IPv6 and UDP, headers that do not fit or disagree with the size read, IPv4 options'
// or IPv6 extension headers' worth of guessing (an IPv6 next header other than the transport),
// a segment size of 0, or a checksum position outside the packet. Returns the packets placed.
std::expected<std::size_t, std::string> split_offloaded(const VnetHeader& header,
                                                        base::ByteView packet,
                                                        const PlacePacket& place);

// Joins TCP segments for one write each. `add` the packets in the order they are to be
// written, then `finish`; every write (header and packet) goes to `write` in order per flow.
// A segment joins the open run of its flow when it has the same addresses, ports, IP fields,
// acknowledgement, window, flags and options, follows on in sequence, carries the same amount of
// payload as the run's first (a shorter one, or one with PSH, joins and closes the run), has a
// valid checksum, and the run stays within 65535 bytes; SYN, FIN, RST, URG and CWR segments and
// empty ones are written alone, as is everything that is not TCP. A run of one segment is
// written as it came, with an empty header, so the kernel checks it as any packet.
class TcpCoalescer {
  public:
    using Write = std::function<void(base::ByteView header_and_packet)>;

    explicit TcpCoalescer(Write write) : write_(std::move(write)) {}

    void add(base::ByteView packet);
    void finish();

  private:
    struct Run {
        base::Bytes bytes;  // the virtio header's room, then the joined packet
        std::size_t headers = 0;
        std::size_t ip_header = 0;
        std::size_t segment = 0;  // payload of the first
        std::size_t count = 0;
        std::uint32_t next_sequence = 0;
        bool closed = false;
        bool ipv6 = false;
    };

    void emit(Run& run);
    void write_alone(base::ByteView packet);

    Write write_;
    std::vector<Run> runs_;
    base::Bytes alone_;
};

}  // namespace lumenvale::net
