// Hole punching, path watch, relay fallback, registrations and the lighthouse election: the
// per-peer and housekeeping steps of the node tick.
#include <algorithm>

#include "lumenvale-net/src/node_input.h"
#include "lumenvale-net/src/node_send.h"
#include "lumenvale-net/src/node_tick.h"

namespace lumenvale::net {

namespace {

constexpr std::uint32_t fast_probe_attempts = 20;

std::uint64_t new_probe_id(Node& node) {
    base::ByteArray<8> bytes;
    node.random->fill(bytes);
    std::uint64_t id = 0;
    for (int i = 7; i >= 0; --i) id = id << 8 | bytes[i];
    return id;
}

std::optional<std::size_t> row_index(const PeerRecord& peer, const SocketAddress& address) {
    for (std::size_t i = 0; i < peer.candidates.size(); ++i) {
        if (peer.candidates[i].addr == address) return i;
    }
    return std::nullopt;
}

bool path_in_doubt(const Node& node, const PeerRecord& peer, Time now) {
    if (!peer.last_sent) return false;
    if (!peer.last_received) return true;
    return *peer.last_received < *peer.last_sent &&
           elapsed(now, *peer.last_received) > node.timings.fast_keepalive;
}

}  // namespace

void punch_check_candidates(Node& node, PeerRecord& peer, Time now, std::vector<std::size_t>& due) {
    for (std::size_t i = 0; i < peer.candidates.size(); ++i) {
        CandidateRow& row = peer.candidates[i];
        switch (row.state) {
            case CandidateState::checking:
                if (elapsed(now, row.started) > node.timings.punch_give_up) {
                    row.state = CandidateState::failed;
                    row.pending_probes.clear();
                } else if (now >= row.next_probe) {
                    ++row.attempts;
                    row.next_probe = later(now, row.attempts < fast_probe_attempts
                                                    ? node.timings.probe_interval
                                                    : times(node.timings.probe_interval, 5));
                    due.push_back(i);
                }
                break;
            case CandidateState::valid:
                if (peer.direct_path == row.addr) break;
                if (!row.last_seen ||
                    elapsed(now, *row.last_seen) > times(node.timings.keepalive, 3)) {
                    row.state = CandidateState::failed;
                }
                break;
            case CandidateState::failed:
                break;
        }
    }
}

std::optional<std::size_t> punch_watch_path(Node& node, PeerRecord& peer, Time now, bool& dead) {
    dead = false;
    if (!peer.direct_path) return std::nullopt;
    const Duration fast = node.timings.fast_keepalive;
    const bool doubt = path_in_doubt(node, peer, now);
    if (doubt && peer.next_path_check > later(now, fast)) peer.next_path_check = now;
    if (now < peer.next_path_check) return std::nullopt;

    const auto path_row = row_index(peer, *peer.direct_path);
    std::optional<Time> reply;
    if (path_row) reply = peer.candidates[*path_row].last_seen;
    if (peer.last_path_check) {
        if (!reply || *reply < *peer.last_path_check) {
            ++peer.missed_checks;
        } else {
            peer.missed_checks = 0;
        }
    }
    if (peer.missed_checks == 1) {
        for (std::size_t i = 0; i < peer.candidates.size(); ++i) {
            CandidateRow& row = peer.candidates[i];
            if (row.state != CandidateState::checking || i == path_row) row.restart(now);
        }
    }
    if (peer.missed_checks > 2) {
        dead = true;
        return std::nullopt;
    }
    peer.last_path_check = now;
    peer.next_path_check =
        later(now, peer.missed_checks > 0 || doubt ? fast : node.timings.keepalive);
    return path_row;
}

void punch_send_probes(Node& node, PeerRecord& peer, const std::vector<std::size_t>& rows,
                       Time now) {
    for (const std::size_t index : rows) {
        CandidateRow& row = peer.candidates[index];
        const std::uint64_t id = new_probe_id(node);
        add_pending_probe(row, id, now);
        const auto frame = build_path_probe(node.public_key, id, peer.probe_key);
        if (row.state == CandidateState::valid) {
            queue_outgoing(node, row.addr, base::Bytes(frame.begin(), frame.end()), row.socket_id);
            continue;
        }
        queue_outgoing(node, row.addr, base::Bytes(frame.begin(), frame.end()), 0);
        if (peer.fresh_port) {
            const std::uint64_t second = new_probe_id(node);
            add_pending_probe(row, second, now);
            const auto fresh = build_path_probe(node.public_key, second, peer.probe_key);
            queue_outgoing(node, row.addr, base::Bytes(fresh.begin(), fresh.end()),
                           *peer.fresh_port);
        }
    }
}

void punch_path_death(Node& node, const PeerKey& key, Time now) {
    PeerRecord* peer = find_peer(node, key);
    if (!peer) return;
    peer->direct_path.reset();
    peer->missed_checks = 0;
    peer->last_path_check.reset();
    peer->punch_started = now;
    for (auto& row : peer->candidates) {
        row.last_seen.reset();
        row.restart(now);
    }
    NodeEvent path;
    path.kind = NodeEvent::Kind::path;
    path.peer = key;
    path.path = current_peer_path(node, key, now);
    push_node_event(node, path);
    push_node_event(node, NodeEvent::of(NodeEvent::Kind::need_candidates, key));
}

void punch_relay_fallback(Node& node, Time now) {
    // The lighthouse for peers no lighthouse introduced: the first with a path, found once.
    std::optional<PeerKey> any_lighthouse;
    for (const auto& [key, peer] : node.peers) {
        if (peer.lighthouse && peer.direct_path) {
            any_lighthouse = key;
            break;
        }
    }
    std::vector<std::pair<PeerKey, PeerKey>> relays;
    for (const auto& [key, peer] : node.peers) {
        if (peer.direct_path || peer.relay || !peer.punch_started) continue;
        if (elapsed(now, *peer.punch_started) < node.timings.punch_timeout) continue;
        std::optional<PeerKey> lighthouse = any_lighthouse;
        if (peer.introducer && node.peers.contains(*peer.introducer)) lighthouse = peer.introducer;
        if (!lighthouse || *lighthouse == key) continue;
        relays.emplace_back(key, *lighthouse);
    }
    for (const auto& [key, lighthouse] : relays) {
        find_peer(node, key)->relay = lighthouse;
        NodeEvent event;
        event.kind = NodeEvent::Kind::path;
        event.peer = key;
        event.path = {PeerPath::Kind::relay, std::nullopt};
        push_node_event(node, event);
        poke_handshake(node, key, now);
    }
}

void punch_send_registrations(Node& node, Time now) {
    Registration registration;
    registration.candidates = collect_local_candidates(node).addresses();
    registration.score = node.lighthouse_policy.score;
    registration.capable = node.lighthouse_policy.capable;
    registration.role = node.lighthouse_policy.role;
    std::vector<PeerKey> lighthouses;
    for (const auto& [key, peer] : node.peers) {
        if (peer.lighthouse) lighthouses.push_back(key);
    }
    for (const auto& key : lighthouses) send_control_message(node, key, registration, now);
}

void punch_registrations_and_election(Node& node, Time now) {
    const std::size_t before = node.registrations.size();
    std::erase_if(node.registrations, [&](const auto& entry) {
        return elapsed(now, entry.second.registered) >= node.timings.registration_expiry;
    });
    if (node.registrations.size() != before) node.last_election.reset();

    const Duration interval = node.timings.lighthouse_report_interval;
    if (node.last_election && elapsed(now, *node.last_election) < interval) return;
    const Duration running = elapsed(now, node.started_at);
    if (running < times(interval, 2)) return;
    if (running < node.timings.registration_expiry) {
        for (const auto& [key, peer] : node.peers) {
            if (peer.lighthouse && !node.registrations.contains(key)) return;
        }
    }
    node.last_election = now;

    struct Contender {
        PeerKey key;
        std::uint32_t score;
        LighthouseRole role;
        bool capable;
    };
    std::vector<Contender> contenders;
    for (const auto& [key, registration] : node.registrations) {
        if (const PeerRecord* peer = find_peer(node, key); peer && (peer->helper || peer->reach)) {
            continue;
        }
        contenders.push_back({key, registration.score, registration.role, registration.capable});
    }
    contenders.push_back({node.public_key, node.lighthouse_policy.score,
                          node.lighthouse_policy.role, node.lighthouse_policy.capable});
    std::erase_if(contenders, [](const Contender& c) {
        return !(c.role == LighthouseRole::overseer ||
                 (c.role != LighthouseRole::never && c.capable));
    });
    std::stable_sort(contenders.begin(), contenders.end(),
                     [](const Contender& a, const Contender& b) {
                         const bool a_overseer = a.role == LighthouseRole::overseer;
                         const bool b_overseer = b.role == LighthouseRole::overseer;
                         if (a_overseer != b_overseer) return a_overseer;
                         if (a.score != b.score) return a.score > b.score;
                         return a.key < b.key;
                     });
    std::vector<PeerKey> elected;
    for (const auto& contender : contenders) {
        if (elected.size() >= node.lighthouses_wanted) break;
        elected.push_back(contender.key);
    }
    if (node.configured_lighthouse &&
        std::find(elected.begin(), elected.end(), node.public_key) == elected.end()) {
        elected.push_back(node.public_key);
    }

    LighthouseList list;
    for (const auto& key : elected) {
        LighthouseEntry entry;
        entry.key = key;
        if (key == node.public_key) {
            entry.candidates = collect_local_candidates(node).addresses();
        } else if (const auto it = node.registrations.find(key); it != node.registrations.end()) {
            entry.candidates.push_back(it->second.address);
            entry.candidates.insert(entry.candidates.end(), it->second.candidates.begin(),
                                    it->second.candidates.end());
        }
        list.entries.push_back(std::move(entry));
    }
    for (auto& [key, peer] : node.peers) {
        if (std::find(elected.begin(), elected.end(), key) != elected.end()) {
            peer.lighthouse = true;
        } else if (peer.lighthouse && !peer.configured_lighthouse) {
            peer.lighthouse = false;
        }
    }
    std::vector<PeerKey> receivers;
    for (const auto& [key, registration] : node.registrations) receivers.push_back(key);
    const ControlMessage message = std::move(list);
    for (const auto& key : receivers) send_control_message(node, key, message, now);
}

}  // namespace lumenvale::net
