#include "lumenvale-net/src/tun_offload.h"

#include <algorithm>
#include <cstring>

#include "lumenvale-net/src/wireguard_wire.h"

namespace lumenvale::net {

namespace wire = wireguard::wire;

namespace {

constexpr std::uint8_t protocol_tcp = 6;
constexpr std::uint8_t protocol_udp = 17;
constexpr std::size_t ipv6_header = 40;
constexpr std::size_t udp_header = 8;
constexpr std::uint8_t tcp_fin = 0x01;
constexpr std::uint8_t tcp_syn = 0x02;
constexpr std::uint8_t tcp_rst = 0x04;
constexpr std::uint8_t tcp_psh = 0x08;
constexpr std::uint8_t tcp_urg = 0x20;
constexpr std::uint8_t tcp_cwr = 0x80;
constexpr std::size_t most_open_runs = 16;

// A transport checksum over `transport` bytes of `packet` from `start`, the field already zero.
std::uint16_t transport_checksum(const std::uint8_t* packet, std::size_t size, std::size_t start,
                                 std::uint8_t protocol) {
    const base::ByteView whole(packet, size);
    return checksum_finish(checksum_add(pseudo_header_sum(whole, protocol, size - start),
                                        whole.subspan(start)));
}

void set_ipv4_checksum(std::uint8_t* packet, std::size_t header) {
    wire::put_u16_be(packet + 10, 0);
    wire::put_u16_be(packet + 10, ipv4_header_checksum(base::ByteView(packet, header)));
}

std::unexpected<std::string> refused(std::string why) {
    return std::unexpected(std::move(why));
}

}  // namespace

std::optional<VnetHeader> read_vnet_header(base::ByteView bytes) {
    if (bytes.size() < vnet_header_size) return std::nullopt;
    VnetHeader header;
    header.flags = bytes[0];
    header.gso_type = bytes[1];
    std::memcpy(&header.hdr_len, bytes.data() + 2, 2);
    std::memcpy(&header.gso_size, bytes.data() + 4, 2);
    std::memcpy(&header.csum_start, bytes.data() + 6, 2);
    std::memcpy(&header.csum_offset, bytes.data() + 8, 2);
    return header;
}

void write_vnet_header(const VnetHeader& header, std::uint8_t* out) {
    out[0] = header.flags;
    out[1] = header.gso_type;
    std::memcpy(out + 2, &header.hdr_len, 2);
    std::memcpy(out + 4, &header.gso_size, 2);
    std::memcpy(out + 6, &header.csum_start, 2);
    std::memcpy(out + 8, &header.csum_offset, 2);
}

std::uint64_t pseudo_header_sum(base::ByteView packet, std::uint8_t protocol, std::size_t length) {
    std::uint64_t sum = protocol + std::uint64_t{length};
    if ((packet[0] >> 4) == 6) return checksum_add(sum, packet.subspan(8, 32));
    return checksum_add(sum, packet.subspan(12, 8));
}

std::expected<std::size_t, std::string> split_offloaded(const VnetHeader& header,
                                                        base::ByteView packet,
                                                        const PlacePacket& place) {
    const std::size_t size = packet.size();
    const std::uint8_t kind = header.gso_type & static_cast<std::uint8_t>(~vnet_gso_ecn);
    if (size == 0) return refused("empty packet");
    if (size > largest_offload_packet) return refused("packet over 65535 bytes");

    if (kind == vnet_gso_none) {
        const std::size_t start = header.csum_start;
        const std::size_t field = start + header.csum_offset;
        const bool finish = (header.flags & vnet_needs_checksum) != 0;
        if (finish && field + 2 > size) return refused("checksum outside the packet");
        std::uint8_t* out = place(size);
        std::memcpy(out, packet.data(), size);
        if (finish) {
            // The field holds the pseudo-header's sum; the sum from `start` on completes it.
            const std::uint16_t value =
                checksum_finish(checksum_add(0, base::ByteView(out + start, size - start)));
            wire::put_u16_be(out + field, value == 0 ? 0xffff : value);
        }
        return 1;
    }
    if (kind != vnet_gso_tcp4 && kind != vnet_gso_tcp6 && kind != vnet_gso_udp_l4) {
        return refused("unknown segmentation type " + std::to_string(kind));
    }
    if (header.gso_size == 0) return refused("segment size 0");

    const std::uint8_t* p = packet.data();
    const int version = p[0] >> 4;
    std::size_t ip = 0;
    std::uint8_t protocol = 0;
    if (version == 4) {
        if (size < 20) return refused("short IPv4 header");
        ip = std::size_t{p[0] & 0x0fu} * 4;
        if (ip < 20 || ip > size) return refused("bad IPv4 header length");
        if (wire::get_u16_be(p + 2) != size) return refused("IPv4 length differs from the read");
        if ((wire::get_u16_be(p + 6) & 0x3fff) != 0) return refused("IPv4 fragment");
        protocol = p[9];
    } else if (version == 6) {
        if (size < ipv6_header) return refused("short IPv6 header");
        ip = ipv6_header;
        if (wire::get_u16_be(p + 4) + ipv6_header != size) return refused("IPv6 length differs from the read");
        protocol = p[6];
    } else {
        return refused("not IPv4 or IPv6");
    }
    if ((kind == vnet_gso_tcp4 && version != 4) || (kind == vnet_gso_tcp6 && version != 6)) {
        return refused("segmentation type does not match the IP version");
    }
    const bool tcp = kind != vnet_gso_udp_l4;
    if (protocol != (tcp ? protocol_tcp : protocol_udp)) {
        return refused("transport does not match the segmentation type");
    }
    std::size_t headers = 0;
    if (tcp) {
        if (size < ip + 20) return refused("short TCP header");
        const std::size_t offset = static_cast<std::size_t>(p[ip + 12] >> 4) * 4;
        if (offset < 20 || ip + offset > size) return refused("bad TCP header length");
        headers = ip + offset;
    } else {
        if (size < ip + udp_header) return refused("short UDP header");
        headers = ip + udp_header;
    }
    const std::size_t payload = size - headers;
    if (payload == 0) return refused("no payload to segment");
    const std::size_t segment = header.gso_size;

    std::size_t placed = 0;
    for (std::size_t at = 0; at < payload; at += segment, ++placed) {
        const std::size_t piece = std::min(segment, payload - at);
        const std::size_t length = headers + piece;
        const bool last = at + piece >= payload;
        std::uint8_t* out = place(length);
        std::memcpy(out, p, headers);
        std::memcpy(out + headers, p + headers + at, piece);
        if (version == 4) {
            wire::put_u16_be(out + 2, static_cast<std::uint16_t>(length));
            wire::put_u16_be(out + 4, static_cast<std::uint16_t>(wire::get_u16_be(p + 4) + placed));
            set_ipv4_checksum(out, ip);
        } else {
            wire::put_u16_be(out + 4, static_cast<std::uint16_t>(length - ipv6_header));
        }
        std::uint8_t* transport = out + ip;
        if (tcp) {
            wire::put_u32_be(transport + 4, wire::get_u32_be(p + ip + 4) + static_cast<std::uint32_t>(at));
            // FIN and PSH belong to the last segment, CWR to the first.
            if (!last) transport[13] &= static_cast<std::uint8_t>(~(tcp_fin | tcp_psh));
            if (placed > 0) transport[13] &= static_cast<std::uint8_t>(~tcp_cwr);
            wire::put_u16_be(transport + 16, 0);
            wire::put_u16_be(transport + 16, transport_checksum(out, length, ip, protocol_tcp));
        } else {
            wire::put_u16_be(transport + 4, static_cast<std::uint16_t>(length - ip));
            wire::put_u16_be(transport + 6, 0);
            const std::uint16_t value = transport_checksum(out, length, ip, protocol_udp);
            wire::put_u16_be(transport + 6, value == 0 ? 0xffff : value);
        }
    }
    return placed;
}

// ---- joining

namespace {

struct Segment {
    const std::uint8_t* p = nullptr;
    std::size_t size = 0;
    std::size_t ip = 0;
    std::size_t headers = 0;
    bool ipv6 = false;
    std::uint8_t flags = 0;
    std::size_t payload() const { return size - headers; }
    std::uint32_t sequence() const { return wire::get_u32_be(p + ip + 4); }
};

// A TCP segment over IPv4 without options or over IPv6 without extension headers, whose
// lengths agree with its size; none for anything else.
std::optional<Segment> parse_tcp(base::ByteView packet) {
    Segment s;
    s.p = packet.data();
    s.size = packet.size();
    if (s.size < 20) return std::nullopt;
    const int version = s.p[0] >> 4;
    if (version == 4) {
        if ((s.p[0] & 0x0f) != 5 || wire::get_u16_be(s.p + 2) != s.size || s.p[9] != protocol_tcp) {
            return std::nullopt;
        }
        if ((wire::get_u16_be(s.p + 6) & 0x3fff) != 0) return std::nullopt;
        if (checksum_finish(checksum_add(0, packet.first(20))) != 0) return std::nullopt;
        s.ip = 20;
    } else if (version == 6) {
        if (s.size < ipv6_header || wire::get_u16_be(s.p + 4) + ipv6_header != s.size ||
            s.p[6] != protocol_tcp) {
            return std::nullopt;
        }
        s.ip = ipv6_header;
        s.ipv6 = true;
    } else {
        return std::nullopt;
    }
    if (s.size < s.ip + 20) return std::nullopt;
    const std::size_t offset = static_cast<std::size_t>(s.p[s.ip + 12] >> 4) * 4;
    if (offset < 20 || s.ip + offset > s.size) return std::nullopt;
    s.headers = s.ip + offset;
    s.flags = s.p[s.ip + 13];
    return s;
}

bool joinable_alone(const Segment& s) {
    if (s.payload() == 0) return false;
    if (s.flags & (tcp_syn | tcp_fin | tcp_rst | tcp_urg | tcp_cwr)) return false;
    // A damaged segment is never folded into a run whose checksum the kernel would trust.
    const base::ByteView whole(s.p, s.size);
    return checksum_finish(checksum_add(pseudo_header_sum(whole, protocol_tcp, s.size - s.ip),
                                        whole.subspan(s.ip))) == 0;
}

bool same_flow(const std::uint8_t* run, bool run_ipv6, const Segment& s) {
    if (run_ipv6 != s.ipv6) return false;
    const std::size_t ip = s.ip;
    const bool addresses = s.ipv6 ? std::memcmp(run + 8, s.p + 8, 32) == 0
                                  : std::memcmp(run + 12, s.p + 12, 8) == 0;
    return addresses && std::memcmp(run + ip, s.p + ip, 4) == 0;
}

}  // namespace

void TcpCoalescer::write_alone(base::ByteView packet) {
    alone_.assign(vnet_header_size, 0);
    alone_.insert(alone_.end(), packet.begin(), packet.end());
    write_(alone_);
}

void TcpCoalescer::emit(Run& run) {
    std::uint8_t* packet = run.bytes.data() + vnet_header_size;
    const std::size_t size = run.bytes.size() - vnet_header_size;
    if (run.count > 1) {
        if (run.ipv6) {
            wire::put_u16_be(packet + 4, static_cast<std::uint16_t>(size - ipv6_header));
        } else {
            wire::put_u16_be(packet + 2, static_cast<std::uint16_t>(size));
            set_ipv4_checksum(packet, run.ip_header);
        }
        // The kernel finishes the checksum: the field holds the pseudo-header's sum.
        wire::put_u16_be(packet + run.ip_header + 16,
              checksum_fold(pseudo_header_sum(base::ByteView(packet, size), protocol_tcp,
                                     size - run.ip_header)));
        VnetHeader header;
        header.flags = vnet_needs_checksum;
        header.gso_type = run.ipv6 ? vnet_gso_tcp6 : vnet_gso_tcp4;
        header.hdr_len = static_cast<std::uint16_t>(run.headers);
        header.gso_size = static_cast<std::uint16_t>(run.segment);
        header.csum_start = static_cast<std::uint16_t>(run.ip_header);
        header.csum_offset = 16;
        write_vnet_header(header, run.bytes.data());
    }
    write_(run.bytes);
}

void TcpCoalescer::add(base::ByteView packet) {
    const auto parsed = parse_tcp(packet);
    if (!parsed) {
        write_alone(packet);
        return;
    }
    const Segment& s = *parsed;
    const bool joinable = joinable_alone(s);
    const auto found = std::find_if(runs_.begin(), runs_.end(), [&](const Run& run) {
        return same_flow(run.bytes.data() + vnet_header_size, run.ipv6, s);
    });
    if (found != runs_.end()) {
        Run& run = *found;
        const std::uint8_t* first = run.bytes.data() + vnet_header_size;
        const std::size_t ip = s.ip;
        const bool same_ip_fields =
            s.ipv6 ? std::memcmp(first, s.p, 4) == 0 && first[7] == s.p[7]
                   : first[1] == s.p[1] && first[8] == s.p[8] && (first[6] & 0x40) == (s.p[6] & 0x40);
        const bool fits = joinable && !run.closed && same_ip_fields &&
                          run.headers == s.headers &&
                          std::memcmp(first + ip + 8, s.p + ip + 8, 4) == 0 &&       // ack
                          (first[ip + 13] & ~tcp_psh) == (s.flags & ~tcp_psh) &&     // flags
                          std::memcmp(first + ip + 14, s.p + ip + 14, 2) == 0 &&     // window
                          std::memcmp(first + ip + 20, s.p + ip + 20, s.headers - ip - 20) == 0 &&
                          s.sequence() == run.next_sequence && s.payload() <= run.segment &&
                          run.bytes.size() - vnet_header_size + s.payload() <=
                              largest_offload_packet;
        if (fits) {
            run.bytes.insert(run.bytes.end(), s.p + s.headers, s.p + s.size);
            ++run.count;
            run.next_sequence += static_cast<std::uint32_t>(s.payload());
            if (s.payload() < run.segment || (s.flags & tcp_psh)) {
                run.closed = true;
                run.bytes[vnet_header_size + ip + 13] |= s.flags & tcp_psh;
            }
            return;
        }
        emit(run);
        runs_.erase(found);
    }
    if (!joinable) {
        write_alone(packet);
        return;
    }
    if (runs_.size() >= most_open_runs) {
        emit(runs_.front());
        runs_.erase(runs_.begin());
    }
    Run run;
    run.bytes.reserve(vnet_header_size + largest_offload_packet);
    run.bytes.assign(vnet_header_size, 0);
    run.bytes.insert(run.bytes.end(), packet.begin(), packet.end());
    run.headers = s.headers;
    run.ip_header = s.ip;
    run.segment = s.payload();
    run.count = 1;
    run.next_sequence = s.sequence() + static_cast<std::uint32_t>(s.payload());
    run.closed = (s.flags & tcp_psh) != 0;
    run.ipv6 = s.ipv6;
    runs_.push_back(std::move(run));
}

void TcpCoalescer::finish() {
    for (Run& run : runs_) emit(run);
    runs_.clear();
}

}  // namespace lumenvale::net
