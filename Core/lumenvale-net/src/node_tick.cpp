#include "lumenvale-net/src/node_tick.h"

#include <algorithm>

#include "lumenvale-net/src/node_send.h"
#include "lumenvale-net/src/node_session.h"
#include "lumenvale-net/src/stun.h"

namespace lumenvale::net {

namespace {

std::vector<PeerKey> peer_keys(const Node& node) {
    std::vector<PeerKey> keys;
    keys.reserve(node.peers.size());
    for (const auto& [key, peer] : node.peers) keys.push_back(key);
    return keys;
}

void check_peer(Node& node, const PeerKey& key, Time now) {
    PeerRecord* peer = find_peer(node, key);
    if (!peer) return;
    std::vector<std::size_t> probes = punch_check_candidates(node, *peer, now);
    bool dead = false;
    if (const auto path_row = punch_watch_path(node, *peer, now, dead)) probes.push_back(*path_row);
    punch_send_probes(node, *peer, probes, now);
    if (dead) punch_path_death(node, key, now);
    peer = find_peer(node, key);
    if (!peer->direct_path && !peer->relay) take_unreachable_verdict(node, *peer, key, now);
}

void poke_handshakes(Node& node, Time now) {
    std::vector<PeerKey> due;
    for (auto& [key, peer] : node.peers) {
        if (!peer.direct_path && !peer.relay) continue;
        if (session_has_handshake(peer, now)) continue;
        if (peer.last_handshake_poke &&
            elapsed(now, *peer.last_handshake_poke) <
                node.timings.handshake_poke_interval + peer.poke_jitter) {
            continue;
        }
        due.push_back(key);
    }
    for (const auto& key : due) poke_handshake(node, key, now);
}

void run_session_timers(Node& node, Time now) {
    for (const auto& key : peer_keys(node)) {
        PeerRecord* peer = find_peer(node, key);
        if (!peer) continue;
        for (auto& datagram : session_timers(node, *peer, now)) {
            send_to_peer(node, key, std::move(datagram));
        }
    }
}

void housekeeping(Node& node, Time now) {
    node.last_housekeeping = now;
    if (!node.last_lighthouse_report ||
        elapsed(now, *node.last_lighthouse_report) >= node.timings.lighthouse_report_interval) {
        node.last_lighthouse_report = now;
        punch_send_registrations(node, now);
    }
    if (node.acting_lighthouse) punch_registrations_and_election(node, now);
    punch_relay_fallback(node, now);
    poke_handshakes(node, now);
    run_session_timers(node, now);
    node.fragments.expire(now);
    announce_local_candidates(node, now);
}

}  // namespace

void node_tick(Node& node, Time now) {
    run_stun_transactions(node, now);
    for (const auto& key : peer_keys(node)) check_peer(node, key, now);
    if (now >= later(node.last_housekeeping, node.timings.housekeeping_interval)) {
        housekeeping(node, now);
    }
    pump_streams(node, now);
}

Time next_deadline(const Node& node, Time now) {
    Time deadline = later(node.last_housekeeping, node.timings.housekeeping_interval);
    for (const auto& [key, peer] : node.peers) {
        for (const auto& row : peer.candidates) {
            if (row.state == CandidateState::checking)
                deadline = std::min(deadline, row.next_probe);
        }
        if (peer.direct_path) deadline = std::min(deadline, peer.next_path_check);
        if (peer.retry_at) deadline = std::min(deadline, *peer.retry_at);
    }
    for (const auto& transaction : node.stun_transactions) {
        deadline = std::min(deadline, transaction.next);
    }
    if (node.streams) {
        if (const auto poll = node.streams->next_poll(now)) {
            deadline = std::min(deadline, std::max(now, *poll));
        }
    }
    return deadline;
}

}  // namespace lumenvale::net
