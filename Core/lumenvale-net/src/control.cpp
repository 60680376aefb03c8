#include "lumenvale-net/src/control.h"

#include <algorithm>
#include <set>

#include "lumenvale-net/src/ip.h"
#include "lumenvale-net/src/node_send.h"
#include "lumenvale-net/src/node_session.h"
#include "lumenvale-net/src/node_state.h"

namespace lumenvale::net {

namespace {

constexpr std::size_t key_size = 32;
constexpr std::uint8_t no_kind = 255;

// Grown, then copied into: g++ 12 at -O3 reports a false out-of-bounds copy for a range insert
// at the end of a short vector.
void put_key(base::Bytes& out, const PeerKey& key) {
    const std::size_t at = out.size();
    out.resize(at + key.size());
    std::copy(key.begin(), key.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
}

void put_u32(base::Bytes& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(value >> shift));
}

PeerKey key_at(base::ByteView bytes) {
    PeerKey key;
    std::copy(bytes.begin(), bytes.begin() + key_size, key.begin());
    return key;
}

// The key that opens a message's payload, then its candidate list.
std::optional<std::pair<PeerKey, std::vector<SocketAddress>>> read_key_and_list(
    base::ByteView body) {
    if (body.size() < key_size) return std::nullopt;
    auto list = read_candidate_list(body.subspan(key_size));
    if (!list) return std::nullopt;
    return std::make_pair(key_at(body), std::move(*list));
}

struct Writer {
    base::Bytes& out;
    void operator()(const Registration& m) {
        write_candidate_list(m.candidates, out);
        put_u32(out, m.score);
        out.push_back(m.capable ? 1 : 0);
        out.push_back(static_cast<std::uint8_t>(m.role));
    }
    void operator()(const IntroductionRequest& m) { put_key(out, m.target); }
    void operator()(const IntroductionAnswer& m) {
        put_key(out, m.target);
        write_candidate_list(m.candidates, out);
    }
    void operator()(const IntroductionNotice& m) {
        put_key(out, m.requester);
        write_candidate_list(m.candidates, out);
    }
    void operator()(const IntroductionRefused& m) { put_key(out, m.target); }
    void operator()(const LighthouseList& m) {
        const std::size_t count = std::min(m.entries.size(), max_written_candidates);
        out.push_back(static_cast<std::uint8_t>(count));
        for (std::size_t i = 0; i < count; ++i) {
            put_key(out, m.entries[i].key);
            write_candidate_list(m.entries[i].candidates, out);
        }
    }
    void operator()(const CandidateAnnouncement& m) {
        write_candidate_list(m.candidates, out);
        out.push_back(static_cast<std::uint8_t>(m.nat));
        const std::size_t count = std::min(m.candidates.size(), max_written_candidates);
        for (std::size_t i = 0; i < count; ++i) {
            const bool known = m.kinds && i < m.kinds->size();
            out.push_back(known ? static_cast<std::uint8_t>((*m.kinds)[i]) : no_kind);
        }
    }
};

std::optional<ControlMessage> read_body(std::uint8_t type, base::ByteView body) {
    switch (type) {
        case 1: {
            std::size_t used = 0;
            auto list = read_candidate_list(body, &used);
            if (!list || body.size() - used < 6) return std::nullopt;
            const base::ByteView rest = body.subspan(used);
            Registration m;
            m.candidates = std::move(*list);
            m.score = std::uint32_t{rest[0]} << 24 | std::uint32_t{rest[1]} << 16 |
                      std::uint32_t{rest[2]} << 8 | rest[3];
            m.capable = rest[4] != 0;
            m.role =
                rest[5] <= 2 ? static_cast<LighthouseRole>(rest[5]) : LighthouseRole::automatic;
            return m;
        }
        case 2:
            if (body.size() < key_size) return std::nullopt;
            return IntroductionRequest{key_at(body)};
        case 3: {
            auto read = read_key_and_list(body);
            if (!read) return std::nullopt;
            return IntroductionAnswer{read->first, std::move(read->second)};
        }
        case 4: {
            auto read = read_key_and_list(body);
            if (!read) return std::nullopt;
            return IntroductionNotice{read->first, std::move(read->second)};
        }
        case 5:
            if (body.size() < key_size) return std::nullopt;
            return IntroductionRefused{key_at(body)};
        case 6: {
            if (body.empty()) return std::nullopt;
            const std::size_t count = body[0];
            std::size_t at = 1;
            LighthouseList m;
            for (std::size_t i = 0; i < count; ++i) {
                if (body.size() - at < key_size) return std::nullopt;
                LighthouseEntry entry;
                entry.key = key_at(body.subspan(at));
                at += key_size;
                std::size_t used = 0;
                auto list = read_candidate_list(body.subspan(at), &used);
                if (!list) return std::nullopt;
                entry.candidates = std::move(*list);
                at += used;
                m.entries.push_back(std::move(entry));
            }
            return m;
        }
        case 7: {
            std::size_t used = 0;
            auto list = read_candidate_list(body, &used);
            if (!list || body.size() - used < 1) return std::nullopt;
            CandidateAnnouncement m;
            m.nat = body[used] < 4 ? static_cast<NatKind>(body[used]) : NatKind::unknown;
            const base::ByteView kinds = body.subspan(used + 1);
            if (kinds.size() >= list->size()) {
                std::vector<CandidateKind> taken;
                taken.reserve(list->size());
                for (std::size_t i = 0; i < list->size(); ++i) {
                    taken.push_back(kinds[i] > 4 ? CandidateKind::configured
                                                 : static_cast<CandidateKind>(kinds[i]));
                }
                m.kinds = std::move(taken);
            }
            m.candidates = std::move(*list);
            return m;
        }
        default:
            return std::nullopt;
    }
}

// ---- receiving side

void on_registration(Node& node, const PeerKey& sender, const std::optional<SocketAddress>& source,
                     const Registration& m, Time now) {
    if (!node.acting_lighthouse || !source) return;
    const bool known = node.registrations.contains(sender);
    LighthouseRegistration& entry = node.registrations[sender];
    entry.candidates = m.candidates;
    entry.score = m.score;
    entry.capable = m.capable;
    entry.role = m.role;
    entry.registered = now;
    entry.address = *source;
    if (!known) node.last_election.reset();
}

std::vector<SocketAddress> introduction_list(const LighthouseRegistration& registration) {
    std::vector<SocketAddress> list{registration.address};
    list.insert(list.end(), registration.candidates.begin(), registration.candidates.end());
    return list;
}

void on_introduction_request(Node& node, const PeerKey& sender, const IntroductionRequest& m,
                             Time now) {
    if (!node.acting_lighthouse) return;
    const auto target = node.registrations.find(m.target);
    const auto requester = node.registrations.find(sender);
    if (!may_reach(node, sender, m.target) || target == node.registrations.end() ||
        requester == node.registrations.end()) {
        send_control_message(node, sender, IntroductionRefused{m.target}, now);
        return;
    }
    const IntroductionAnswer answer{m.target, introduction_list(target->second)};
    const IntroductionNotice notice{sender, introduction_list(requester->second)};
    send_control_message(node, sender, answer, now);
    send_control_message(node, m.target, notice, now);
}

void on_introduction(Node& node, const PeerKey& sender, const PeerKey& named,
                     const std::vector<SocketAddress>& candidates, Time now) {
    const PeerRecord* lighthouse = find_peer(node, sender);
    if (!lighthouse || !lighthouse->lighthouse) return;
    PeerRecord* peer = find_peer(node, named);
    if (!peer) return;
    for (const auto& address : candidates) {
        upsert_peer_candidate(*peer, address, CandidateKind::reflexive, now);
    }
    peer->introducer = sender;
    if (!peer->direct_path) {
        if (!peer->punch_started) peer->punch_started = now;
        poke_handshake(node, named, now);
    }
}

void on_lighthouse_list(Node& node, const PeerKey& sender, const LighthouseList& m, Time now) {
    const PeerRecord* from = find_peer(node, sender);
    if (!from || !from->lighthouse) return;
    std::set<PeerKey> listed;
    for (const auto& entry : m.entries) listed.insert(entry.key);

    if (listed.contains(node.public_key)) {
        if (!node.acting_lighthouse) {
            node.acting_lighthouse = true;
            node.started_at = now;
            node.last_lighthouse_report.reset();
        }
    } else if (node.acting_lighthouse && !node.configured_lighthouse) {
        node.acting_lighthouse = false;
        node.registrations.clear();
    }
    for (const auto& entry : m.entries) {
        PeerRecord* peer = find_peer(node, entry.key);
        if (!peer) continue;
        peer->lighthouse = true;
        for (const auto& address : entry.candidates) {
            if (!find_candidate(peer->candidates, address)) {
                upsert_peer_candidate(*peer, address, CandidateKind::configured, now);
            }
        }
    }
    for (auto& [key, peer] : node.peers) {
        if (peer.lighthouse && !peer.configured_lighthouse && !listed.contains(key)) {
            peer.lighthouse = false;
        }
    }
}

void on_candidate_announcement(Node& node, const PeerKey& sender, const CandidateAnnouncement& m,
                               Time now) {
    PeerRecord* peer = find_peer(node, sender);
    if (!peer) return;
    for (std::size_t i = 0; i < m.candidates.size(); ++i) {
        const CandidateKind kind = m.kinds ? (*m.kinds)[i] : CandidateKind::reflexive;
        upsert_peer_candidate(*peer, unmap_ipv4(m.candidates[i]), kind, now);
    }
    peer->peer_nat_kind = m.nat;
}

}  // namespace

void write_candidate_list(std::span<const SocketAddress> addresses, base::Bytes& out) {
    const std::size_t count = std::min(addresses.size(), max_written_candidates);
    out.push_back(static_cast<std::uint8_t>(count));
    for (std::size_t i = 0; i < count; ++i) {
        const SocketAddress& address = addresses[i];
        out.push_back(address.is_ipv4() ? 4 : 6);
        const base::ByteView ip = address.ip_bytes();
        out.insert(out.end(), ip.begin(), ip.end());
        out.push_back(static_cast<std::uint8_t>(address.port() >> 8));
        out.push_back(static_cast<std::uint8_t>(address.port()));
    }
}

std::optional<std::vector<SocketAddress>> read_candidate_list(base::ByteView bytes,
                                                              std::size_t* used) {
    if (bytes.empty()) return std::nullopt;
    const std::size_t count = bytes[0];
    std::size_t at = 1;
    std::vector<SocketAddress> list;
    list.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        if (at >= bytes.size()) return std::nullopt;
        const std::uint8_t tag = bytes[at];
        const std::size_t ip_size = tag == 4 ? 4 : tag == 6 ? 16 : 0;
        if (ip_size == 0 || bytes.size() - at < 1 + ip_size + 2) return std::nullopt;
        const std::uint8_t* ip = bytes.data() + at + 1;
        const auto port = static_cast<std::uint16_t>(ip[ip_size] << 8 | ip[ip_size + 1]);
        if (tag == 4) {
            list.push_back(SocketAddress::v4({ip[0], ip[1], ip[2], ip[3]}, port));
        } else {
            Ipv6Address v6;
            std::copy(ip, ip + 16, v6.begin());
            list.push_back(SocketAddress::v6(v6, port));
        }
        at += 1 + ip_size + 2;
    }
    if (used) *used = at;
    return list;
}

base::Bytes write_control_message(const ControlMessage& message) {
    base::Bytes out;
    out.push_back(static_cast<std::uint8_t>(message.index() + 1));
    std::visit(Writer{out}, message);
    return out;
}

std::optional<ControlMessage> read_control_message(base::ByteView payload) {
    if (payload.empty()) return std::nullopt;
    return read_body(payload[0], payload.subspan(1));
}

void send_control_message(Node& node, const PeerKey& key, const ControlMessage& message, Time now) {
    PeerRecord* peer = find_peer(node, key);
    if (!peer) return;
    const auto packet = build_ipv4_udp_packet(node.overlay_ip, peer->overlay_ip, control_port,
                                              control_port, write_control_message(message));
    if (!packet) return;
    for (auto& datagram : session_encapsulate(node, *peer, *packet, now)) {
        send_to_peer(node, key, std::move(datagram));
    }
}

void handle_control_message(Node& node, const PeerKey& sender,
                            const std::optional<SocketAddress>& source, base::ByteView payload,
                            Time now) {
    const auto message = read_control_message(payload);
    if (!message) return;
    std::visit(
        [&](const auto& m) {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, Registration>) {
                on_registration(node, sender, source, m, now);
            } else if constexpr (std::is_same_v<T, IntroductionRequest>) {
                on_introduction_request(node, sender, m, now);
            } else if constexpr (std::is_same_v<T, IntroductionAnswer>) {
                on_introduction(node, sender, m.target, m.candidates, now);
            } else if constexpr (std::is_same_v<T, IntroductionNotice>) {
                on_introduction(node, sender, m.requester, m.candidates, now);
            } else if constexpr (std::is_same_v<T, LighthouseList>) {
                on_lighthouse_list(node, sender, m, now);
            } else if constexpr (std::is_same_v<T, CandidateAnnouncement>) {
                on_candidate_announcement(node, sender, m, now);
            }
            // IntroductionRefused: the requester keeps asking on its own schedule.
        },
        *message);
}

}  // namespace lumenvale::net
