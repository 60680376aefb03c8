#include "lumenvale-net/src/node_send.h"

#include <algorithm>

#include "lumenvale-net/src/ip.h"
#include "lumenvale-net/src/node_session.h"

namespace lumenvale::net {

namespace {

std::uint32_t socket_of(const PeerRecord& peer, const SocketAddress& address) {
    const CandidateRow* row = find_candidate(peer.candidates, address);
    return row ? row->socket_id : 0;
}

void request_candidates(Node& node, const PeerKey& target, PeerRecord& peer, Time now) {
    if (peer.direct_path || peer.relay || peer.lighthouse) return;
    if (peer.last_candidates_request &&
        elapsed(now, *peer.last_candidates_request) < std::chrono::seconds{1}) {
        return;
    }
    peer.last_candidates_request = now;
    std::vector<PeerKey> lighthouses;
    for (const auto& [key, record] : node.peers) {
        if (record.lighthouse) lighthouses.push_back(key);
    }
    const ControlMessage request = IntroductionRequest{target};
    for (const auto& lighthouse : lighthouses) send_control_message(node, lighthouse, request, now);
}

}  // namespace

std::string_view path_kind_text(PeerPath::Kind kind) {
    switch (kind) {
        case PeerPath::Kind::direct:
            return "direct";
        case PeerPath::Kind::relay:
            return "relay";
        case PeerPath::Kind::none:
            break;
    }
    return "none";
}

void send_tunnel_packet(Node& node, Time now, base::ByteView packet) {
    if (packet.size() < ipv4_header_min || packet[0] >> 4 != 4) return;
    const auto found = node.overlay_index.find(ipv4_number(ipv4_destination(packet)));
    if (found == node.overlay_index.end()) return;
    const PeerKey key = found->second;
    PeerRecord* peer = find_peer(node, key);
    if (!peer) return;

    if (!peer->allow.empty()) record_outgoing_flow(node.flows, packet, now);
    request_candidates(node, key, *peer, now);

    // The request above may have sent through other peers' sessions, never this one's record.
    peer = find_peer(node, key);
    std::vector<base::Bytes> datagrams = session_encapsulate(node, *peer, packet, now);
    if (datagrams.empty()) return;
    peer->last_sent = now;
    for (auto& datagram : datagrams) send_to_peer(node, key, std::move(datagram));
}

void send_to_peer(Node& node, const PeerKey& key, base::Bytes packet) {
    if (const PeerRecord* peer = find_peer(node, key))
        send_to_peer(node, key, *peer, std::move(packet));
}

void send_to_peer(Node& node, const PeerKey& key, const PeerRecord& record, base::Bytes packet) {
    const PeerRecord* peer = &record;
    if (peer->direct_path) {
        queue_outgoing(node, *peer->direct_path, std::move(packet),
                       socket_of(*peer, *peer->direct_path));
        return;
    }

    std::vector<SocketAddress> targets;
    for (const auto& row : peer->candidates) {
        if (row.state != CandidateState::failed) targets.push_back(row.addr);
    }
    std::optional<std::pair<SocketAddress, std::uint32_t>> relay_route;
    if (peer->relay) {
        if (const PeerRecord* lighthouse = find_peer(node, *peer->relay);
            lighthouse && lighthouse->direct_path) {
            relay_route.emplace(*lighthouse->direct_path,
                                socket_of(*lighthouse, *lighthouse->direct_path));
        }
    }
    if (!relay_route && node.offsite_peers.contains(key)) {
        if (node.offsite_outbox.size() < max_offsite_packets) {
            node.offsite_outbox.push_back({key, packet});
        }
    }
    for (const auto& target : targets) queue_outgoing(node, target, packet, 0);
    if (relay_route) {
        base::Bytes frame;
        frame.reserve(relay_header_size + packet.size());
        frame.push_back(frame_relay_request);
        frame.insert(frame.end(), key.begin(), key.end());
        frame.insert(frame.end(), packet.begin(), packet.end());
        queue_outgoing(node, relay_route->first, std::move(frame), relay_route->second);
    }
}

void queue_outgoing(Node& node, const SocketAddress& destination, base::Bytes payload,
                    std::uint32_t socket_id) {
    SocketAddress to = destination;
    if (to.is_ipv6()) {
        if (!node.ipv6_usable) return;
    } else if (!node.ipv4_usable) {
        if (!node.ipv6_usable) return;
        to = nat64_map(to, node.nat64_prefix.value_or(well_known_nat64_prefix));
    }
    node.outgoing.push_back({std::move(payload), to, socket_id});
}

PeerPath current_peer_path(const Node& node, const PeerKey& key, Time now) {
    if (const PeerRecord* peer = find_peer(node, key)) {
        if (peer->direct_path) return {PeerPath::Kind::direct, peer->direct_path};
        if (peer->relay) return {PeerPath::Kind::relay, std::nullopt};
    }
    const auto offsite = node.offsite_peers.find(key);
    if (offsite != node.offsite_peers.end() && offsite->second &&
        elapsed(now, *offsite->second) < offsite_path_lifetime) {
        return {PeerPath::Kind::relay, std::nullopt};
    }
    return {};
}

void set_direct_path(Node& node, const PeerKey& key, const SocketAddress& address, Time now) {
    PeerRecord* peer = find_peer(node, key);
    if (!peer) return;
    const bool had_path = peer->direct_path.has_value();
    peer->direct_path = address;
    peer->relay.reset();
    peer->punch_started.reset();
    peer->last_path_check.reset();
    peer->missed_checks = 0;
    peer->next_path_check = later(now, node.timings.keepalive);

    NodeEvent event;
    event.kind = NodeEvent::Kind::path;
    event.peer = key;
    event.path = {PeerPath::Kind::direct, address};
    if (const CandidateRow* row = find_candidate(peer->candidates, address)) event.rtt = row->rtt;
    push_node_event(node, event);

    if (had_path) return;
    if (!session_has_handshake(*peer, now)) poke_handshake(node, key, now);
    if (!collect_local_candidates(node).entries().empty()) send_candidates_to_peer(node, key, now);
}

void poke_handshake(Node& node, const PeerKey& key, Time now) {
    PeerRecord* peer = find_peer(node, key);
    if (!peer) return;
    auto initiation = session_initiate(node, *peer, now);
    if (!initiation) return;
    peer->last_handshake_poke = now;
    std::uint8_t draw[2];
    node.random->fill(draw);
    const auto spread = std::max<std::int64_t>(1, node.timings.handshake_poke_interval.count() / 2);
    peer->poke_jitter = Duration{(std::int64_t{draw[0]} << 8 | draw[1]) * spread / 65536};
    send_to_peer(node, key, std::move(*initiation));
}

void pump_streams(Node& node, Time now) {
    if (!node.streams) return;
    StreamStack::Output output = node.streams->step(now);
    for (const std::uint16_t port : output.accepted_ports) {
        NodeEvent event;
        event.kind = NodeEvent::Kind::incoming;
        event.port = port;
        push_node_event(node, event);
    }
    for (const auto& packet : output.packets) send_tunnel_packet(node, now, packet);
}

bool is_node_idle(const Node& node) {
    for (const auto& [key, peer] : node.peers) {
        if (peer.lighthouse || peer.direct_path) continue;
        for (const auto& row : peer.candidates) {
            if (row.state == CandidateState::checking) return false;
        }
    }
    if (node.streams) return !node.streams->has_open_streams();
    for (const auto& [key, peer] : node.peers) {
        if (peer.direct_path || peer.relay) return false;
    }
    return true;
}

std::vector<std::uint32_t> probe_sockets_in_use(const Node& node) {
    std::vector<std::uint32_t> ids;
    for (const auto& [key, peer] : node.peers) {
        if (peer.fresh_port && *peer.fresh_port != 0) ids.push_back(*peer.fresh_port);
        for (const auto& row : peer.candidates) {
            if (row.socket_id != 0) ids.push_back(row.socket_id);
        }
    }
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

bool is_probe_socket_current(const std::vector<std::uint32_t>& in_use, Time now,
                             std::uint32_t socket_id, Time last_used) {
    return std::binary_search(in_use.begin(), in_use.end(), socket_id) ||
           elapsed(now, last_used) < probe_socket_idle;
}

}  // namespace lumenvale::net
