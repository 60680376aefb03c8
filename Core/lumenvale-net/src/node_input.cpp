#include "lumenvale-net/src/node_input.h"

#include <algorithm>

#include "lumenvale-base/src/crypto.h"
#include "lumenvale-net/src/control.h"
#include "lumenvale-net/src/datagram.h"
#include "lumenvale-net/src/ip.h"
#include "lumenvale-net/src/node_send.h"
#include "lumenvale-net/src/node_session.h"
#include "lumenvale-net/src/stun.h"

namespace lumenvale::net {

namespace {

constexpr std::size_t key_size = 32;
constexpr std::size_t probe_id_offset = 33;
constexpr std::size_t probe_family_offset = 41;
constexpr std::uint8_t max_control_type = 7;

std::uint64_t read_u64_le(const std::uint8_t* p) {
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = value << 8 | p[i];
    return value;
}

PeerKey key_at(base::ByteView data, std::size_t offset) {
    PeerKey key;
    std::copy(data.begin() + offset, data.begin() + offset + key_size, key.begin());
    return key;
}

bool tag_matches(const base::Secret<32>& probe_key, base::ByteView frame) {
    const std::size_t covered = frame.size() - probe_tag_size;
    const auto tag = probe_tag(probe_key, frame.first(covered));
    return base::equal_constant_time(tag, frame.subspan(covered));
}

SocketAddress normalise_source(const Node& node, const SocketAddress& source) {
    SocketAddress address = unmap_ipv4(source);
    if (address.is_ipv6()) {
        std::optional<Nat64Prefix> prefix = node.nat64_prefix;
        if (!prefix && !node.ipv4_usable) prefix = well_known_nat64_prefix;
        if (prefix) {
            if (auto v4 = nat64_unmap(address, *prefix)) address = *v4;
        }
    }
    return address;
}

// Takes one token of the peer's budget for addresses first seen in a probe.
bool spend_probe_address_token(ProbeAddressBudget& budget, Time now) {
    if (!budget.started) {
        budget.started = true;
        budget.tokens = probe_address_burst;
        budget.updated = now;
    }
    const Duration passed = elapsed(now, budget.updated);
    budget.updated = std::max(budget.updated, now);
    budget.tokens = std::min(probe_address_burst,
                             budget.tokens + static_cast<double>(passed.count()) /
                                                 static_cast<double>(probe_address_refill.count()));
    if (budget.tokens < 1) return false;
    budget.tokens -= 1;
    return true;
}

void tunnel_input(Node& node, const PeerKey& key, const std::optional<SocketAddress>& source,
                  base::MutableByteView message, const std::optional<PeerKey>& lighthouse,
                  Time now);

// ---- frames

// Returns false when the datagram was dropped in a way that skips the stream pump.
bool handle_relay_request(Node& node, const SocketAddress& source, base::ByteView data) {
    if (!node.acting_lighthouse || data.size() < relay_header_size + 1) return true;
    const PeerKey* sender = nullptr;
    for (const auto& [key, registration] : node.registrations) {
        if (registration.address == source) {
            sender = &key;
            break;
        }
    }
    if (!sender) return false;
    const PeerKey destination = key_at(data, 1);
    if (!may_reach(node, *sender, destination)) return false;
    const auto target = node.registrations.find(destination);
    if (target == node.registrations.end()) return false;

    base::Bytes frame(data.begin(), data.end());
    frame[0] = frame_relayed_packet;
    std::copy(sender->begin(), sender->end(), frame.begin() + 1);
    queue_outgoing(node, target->second.address, std::move(frame), 0);
    return true;
}

bool handle_relayed_packet(Node& node, const SocketAddress& source, base::MutableByteView data,
                           Time now) {
    if (data.size() < relay_header_size + 1) return true;
    std::optional<PeerKey> lighthouse;
    for (const auto& [key, peer] : node.peers) {
        if (!peer.lighthouse) continue;
        if (peer.direct_path == source || find_candidate(peer.candidates, source)) {
            lighthouse = key;
            break;
        }
    }
    if (!lighthouse) return false;
    const PeerKey sender = key_at(data, 1);
    const base::MutableByteView message = data.subspan(relay_header_size);
    if (identify_wireguard_peer(node, message, now, lighthouse) != sender) return true;
    tunnel_input(node, sender, std::nullopt, message, lighthouse, now);
    return true;
}

void handle_path_probe(Node& node, const SocketAddress& source, base::ByteView data, Time now) {
    if (data.size() < 1 + key_size) return;
    const PeerKey key = key_at(data, 1);
    PeerRecord* peer = find_peer(node, key);
    if (!peer || data.size() != path_probe_size || !tag_matches(peer->probe_key, data)) return;

    CandidateRow* row = find_candidate(peer->candidates, source);
    if (!row && !spend_probe_address_token(peer->probe_budget, now)) {
        ++node.counters.probe_addresses_refused;
        return;
    }
    const base::Bytes reply = build_path_probe_reply(
        node.public_key, data.subspan(probe_id_offset, 8), source, peer->probe_key);
    peer->last_received = now;
    if (row) {
        if (row->state == CandidateState::failed) row->restart(now);
    } else {
        upsert_peer_candidate(*peer, source, CandidateKind::peer_reflexive, now);
    }
    if (peer->failure) {
        peer->failure.reset();
        peer->retry_at.reset();
    }
    queue_outgoing(node, source, reply, node.current_socket_id);
}

void confirm_candidate(Node& node, CandidateRow& row, Duration sample, Time now) {
    row.rtt = row.rtt ? (*row.rtt * 7 + sample) / 8 : sample;
    if (node.current_socket_id == 0 || row.state != CandidateState::valid) {
        row.socket_id = node.current_socket_id;
    }
    row.state = CandidateState::valid;
    row.last_seen = now;
}

void handle_path_probe_reply(Node& node, const SocketAddress& source, base::ByteView data,
                             Time now) {
    if (data.size() <= key_size) return;
    const PeerKey key = key_at(data, 1);
    PeerRecord* peer = find_peer(node, key);
    if (!peer || data.size() < path_probe_reply_ipv4_size || !tag_matches(peer->probe_key, data)) {
        return;
    }
    const std::uint8_t family = data[probe_family_offset];
    if (!(data.size() == path_probe_reply_ipv6_size && family == 6) &&
        !(data.size() == path_probe_reply_ipv4_size && family == 4)) {
        return;
    }
    const std::uint64_t id = read_u64_le(data.data() + probe_id_offset);

    CandidateRow* matched = nullptr;
    Time sent{};
    for (auto& row : peer->candidates) {
        for (const auto& probe : row.pending_probes) {
            if (probe.id == id) {
                matched = &row;
                sent = probe.sent;
                break;
            }
        }
        if (matched) break;
    }
    if (!matched) return;
    drop_pending_probe(*matched, id);
    const Duration sample = elapsed(now, sent);
    confirm_candidate(node, *matched, sample, now);
    if (matched->addr != source) {
        upsert_peer_candidate(*peer, source, CandidateKind::peer_reflexive, now);
        if (CandidateRow* at_source = find_candidate(peer->candidates, source)) {
            confirm_candidate(node, *at_source, sample, now);
        }
    }

    peer->last_received = now;
    peer->missed_checks = 0;
    peer->failure.reset();
    peer->retry_at.reset();
    peer->unreachable_backoff = Duration::zero();

    // The address the peer saw us at.
    SocketAddress observed;
    const base::ByteView address = data.subspan(probe_family_offset + 1);
    if (family == 4) {
        observed = SocketAddress::v4({address[0], address[1], address[2], address[3]},
                                     static_cast<std::uint16_t>(address[4] << 8 | address[5]));
    } else {
        Ipv6Address ip;
        std::copy(address.begin(), address.begin() + 16, ip.begin());
        observed =
            SocketAddress::v6(ip, static_cast<std::uint16_t>(address[16] << 8 | address[17]));
    }
    observed = unmap_ipv4(observed);
    const auto& local = node.local_addresses;
    auto& external = node.external_addresses;
    if (is_usable_local_address(observed) &&
        std::find(local.begin(), local.end(), observed) == local.end() &&
        std::find(external.begin(), external.end(), observed) == external.end()) {
        external.insert(external.begin(), observed);
        if (external.size() > 4) external.resize(4);
        announce_local_candidates(node, now);
    }

    peer = find_peer(node, key);
    const auto best = choose_best_candidate(peer->candidates, peer->direct_path, now,
                                            times(node.timings.keepalive, 3));
    if (best && best != peer->direct_path) set_direct_path(node, key, *best, now);
}

// ---- tunnel input

void decide_path(Node& node, const PeerKey& key, PeerRecord& peer, const SocketAddress& source,
                 bool source_was_valid, Time now) {
    if (!peer.direct_path) {
        set_direct_path(node, key, source, now);
        return;
    }
    if (*peer.direct_path == source) return;
    const Duration fast = node.timings.fast_keepalive;
    const CandidateRow* current = find_candidate(peer.candidates, *peer.direct_path);
    if (current && current->last_seen && elapsed(now, *current->last_seen) <= fast) return;
    if (!source_was_valid) {
        set_direct_path(node, key, source, now);
        return;
    }
    if (!peer.last_path_check) {
        peer.next_path_check = now;
        return;
    }
    const Time checked = *peer.last_path_check;
    if (!current || !current->last_seen || *current->last_seen < checked) {
        if (elapsed(now, checked) > fast) set_direct_path(node, key, source, now);
        return;
    }
    if (elapsed(now, checked) > times(fast, 3)) peer.next_path_check = now;
}

void mark_received(Node& node, const PeerKey& key, const std::optional<SocketAddress>& source,
                   const std::optional<PeerKey>& lighthouse, Time now) {
    PeerRecord& peer = *find_peer(node, key);
    if (!source) {
        if (lighthouse) {
            peer.last_received = now;
            if (!peer.direct_path) peer.relay = lighthouse;
        } else if (auto offsite = node.offsite_peers.find(key);
                   offsite != node.offsite_peers.end()) {
            offsite->second = now;
        }
        return;
    }
    peer.last_received = now;
    peer.failure.reset();
    peer.retry_at.reset();
    CandidateRow* row = find_candidate(peer.candidates, *source);
    const bool was_valid = row && row->state == CandidateState::valid;
    if (!row) {
        upsert_peer_candidate(peer, *source, CandidateKind::peer_reflexive, now);
        row = find_candidate(peer.candidates, *source);
    }
    if (row) {
        if (row->state != CandidateState::valid) row->socket_id = node.current_socket_id;
        row->state = CandidateState::valid;
        row->last_seen = now;
    }
    decide_path(node, key, peer, *source, was_valid, now);
}

void deliver_inner_packet(Node& node, const PeerKey& key,
                          const std::optional<SocketAddress>& source, base::Bytes packet,
                          Time now) {
    const PeerRecord* peer = find_peer(node, key);
    if (!peer || packet.size() < ipv4_header_min || packet[0] >> 4 != 4) return;
    if (ipv4_source(packet) != peer->overlay_ip) {
        ++node.counters.spoofed_packets;
        return;
    }
    const auto udp = read_ipv4_udp(packet);
    if (udp && udp->ports.destination == control_port && udp->ip.destination == node.overlay_ip) {
        if (!udp->payload.empty() && udp->payload[0] >= 1 && udp->payload[0] <= max_control_type) {
            handle_control_message(node, key, source, udp->payload, now);
        }
        return;
    }
    if (ipv4_destination(packet) != node.overlay_ip) {
        ++node.counters.misaddressed_packets;
        return;
    }
    if (!access_admits(peer->allow, peer->helper, node.flows, packet, now)) {
        ++node.counters.blocked_packets;
        return;
    }
    if (node.streams) {
        if (udp && udp->ports.destination == datagram_port) {
            if (udp->payload.size() >= fragment_header_size) {
                handle_datagram_fragment(node, key, udp->payload, now);
            }
            return;
        }
        if (packet[9] == ip_protocol_tcp) {
            node.streams->queue_packet(std::move(packet));
            return;
        }
    }
    node.tun_queue.push_back(std::move(packet));
}

// One WireGuard message of a known peer, read in its own buffer.
void tunnel_input(Node& node, const PeerKey& key, const std::optional<SocketAddress>& source,
                  base::MutableByteView message, const std::optional<PeerKey>& lighthouse,
                  Time now) {
    PeerRecord* peer = find_peer(node, key);
    if (!peer) return;
    // Without an address the message came through the lighthouse or, without one, through the
    // relay service's room of the peer itself.
    const std::optional<PeerKey> relay =
        source ? std::nullopt : std::optional(lighthouse.value_or(key));
    SessionInput input = session_decapsulate(node, *peer, source, message, now, relay);
    if (input.cookie_reply && source) {
        queue_outgoing(node, *source, std::move(*input.cookie_reply), node.current_socket_id);
    }
    if (input.received) mark_received(node, key, source, lighthouse, now);
    for (auto& datagram : input.to_send) send_to_peer(node, key, std::move(datagram));
    if (input.inner) deliver_inner_packet(node, key, source, std::move(*input.inner), now);
}

}  // namespace

std::array<std::uint8_t, probe_tag_size> probe_tag(const base::Secret<32>& probe_key,
                                                   base::ByteView covered) {
    base::crypto::Blake2s mac(32, probe_key.view());
    mac.update(covered);
    const auto digest = mac.finish();
    std::array<std::uint8_t, probe_tag_size> tag;
    std::copy(digest.begin(), digest.begin() + probe_tag_size, tag.begin());
    return tag;
}

std::array<std::uint8_t, path_probe_size> build_path_probe(const PeerKey& own_key,
                                                           std::uint64_t probe_id,
                                                           const base::Secret<32>& probe_key) {
    std::array<std::uint8_t, path_probe_size> frame{};
    frame[0] = frame_path_probe;
    std::copy(own_key.begin(), own_key.end(), frame.begin() + 1);
    for (int i = 0; i < 8; ++i)
        frame[probe_id_offset + i] = static_cast<std::uint8_t>(probe_id >> (8 * i));
    const auto tag =
        probe_tag(probe_key, base::ByteView(frame).first(path_probe_size - probe_tag_size));
    std::copy(tag.begin(), tag.end(), frame.begin() + path_probe_size - probe_tag_size);
    return frame;
}

base::Bytes build_path_probe_reply(const PeerKey& own_key, base::ByteView probe_id_bytes,
                                   const SocketAddress& observed,
                                   const base::Secret<32>& probe_key) {
    base::Bytes frame;
    frame.reserve(path_probe_reply_ipv6_size);
    frame.push_back(frame_path_probe_reply);
    frame.insert(frame.end(), own_key.begin(), own_key.end());
    frame.insert(frame.end(), probe_id_bytes.begin(), probe_id_bytes.end());
    frame.push_back(observed.is_ipv4() ? 4 : 6);
    const base::ByteView ip = observed.ip_bytes();
    frame.insert(frame.end(), ip.begin(), ip.end());
    frame.push_back(static_cast<std::uint8_t>(observed.port() >> 8));
    frame.push_back(static_cast<std::uint8_t>(observed.port()));
    const auto tag = probe_tag(probe_key, frame);
    frame.insert(frame.end(), tag.begin(), tag.end());
    return frame;
}

std::optional<PeerKey> identify_wireguard_peer(Node& node, base::ByteView data, Time now,
                                               const std::optional<PeerKey>& relay) {
    return identify_message(node, std::nullopt, data, now, relay).peer;
}

void handle_tunnel_packet(Node& node, const PeerKey& key,
                          const std::optional<SocketAddress>& source, base::ByteView message,
                          const std::optional<PeerKey>& lighthouse, Time now) {
    base::Bytes copy(message.begin(), message.end());
    tunnel_input(node, key, source, copy, lighthouse, now);
}

void handle_udp_datagram(Node& node, Time now, std::uint32_t socket_id, const SocketAddress& source,
                         base::ByteView data) {
    if (node.scratch.size() < data.size()) node.scratch.resize(data.size());
    std::copy(data.begin(), data.end(), node.scratch.begin());
    handle_udp_datagram_in_place(node, now, socket_id, source,
                                 base::MutableByteView(node.scratch).first(data.size()));
}

void handle_udp_datagram_in_place(Node& node, Time now, std::uint32_t socket_id,
                                  const SocketAddress& source, base::MutableByteView data) {
    if (data.empty()) return;
    node.current_socket_id = socket_id;
    const SocketAddress from = normalise_source(node, source);

    if (is_stun_datagram(data)) {
        read_stun_response(node, now, from, data);
        return;
    }
    bool pump = true;
    switch (data[0]) {
        case 1:
        case 2:
        case 3:
        case 4: {
            Identified identified = identify_message(node, from, data, now);
            if (identified.cookie_reply) {
                queue_outgoing(node, from, std::move(*identified.cookie_reply),
                               node.current_socket_id);
            }
            if (identified.peer) {
                tunnel_input(node, *identified.peer, from, data, std::nullopt, now);
            }
            break;
        }
        case frame_relay_request:
            pump = handle_relay_request(node, from, data);
            break;
        case frame_relayed_packet:
            pump = handle_relayed_packet(node, from, data, now);
            break;
        case frame_path_probe:
            handle_path_probe(node, from, data, now);
            break;
        case frame_path_probe_reply:
            handle_path_probe_reply(node, from, data, now);
            break;
        default:
            break;
    }
    if (pump) pump_streams(node, now);
}

}  // namespace lumenvale::net
