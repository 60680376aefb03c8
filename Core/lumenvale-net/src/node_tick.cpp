#include "lumenvale-net/src/node_tick.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <numeric>

#include "lumenvale-net/src/node_send.h"
#include "lumenvale-net/src/node_session.h"
#include "lumenvale-net/src/stun.h"

namespace lumenvale::net {

namespace {

// Nothing in a tick adds or removes a peer, so the walks below go over the peer map itself:
// no copy of the keys, no lookup per peer, and one list of due rows reused for every peer.

// Makes the node's flat list of peers (key order) again after peers came or went, with the same
// places in the order of their records in memory; every peer is due for a check.
void refresh_walk_order(Node& node) {
    if (!node.walk_order_stale) return;
    auto& order = node.walk_order;
    order.clear();
    order.reserve(node.peers.size());
    for (auto& [key, peer] : node.peers) {
        peer.walk_slot = static_cast<std::uint32_t>(order.size());
        order.emplace_back(&key, &peer);
    }
    node.memory_order.resize(order.size());
    std::iota(node.memory_order.begin(), node.memory_order.end(), std::uint32_t{0});
    std::sort(node.memory_order.begin(), node.memory_order.end(),
              [&](std::uint32_t a, std::uint32_t b) {
                  return std::less<const PeerRecord*>{}(order[a].second, order[b].second);
              });
    node.peer_due.assign(order.size(), Time::min());
    node.marked_peers.clear();
    node.all_peers_marked = true;
    node.walk_order_stale = false;
}

// Asks for the cache lines of [begin, begin + bytes).
void ask_for_lines(const void* begin, std::size_t bytes) {
    constexpr std::uintptr_t line = 64;
    const auto first = reinterpret_cast<std::uintptr_t>(begin);
    for (std::uintptr_t at = first & ~(line - 1); at < first + bytes; at += line)
        __builtin_prefetch(reinterpret_cast<const void*>(at));
}

// What a check of a peer reads of its record: the fields in front of the session.
void ask_for_record(const PeerRecord& peer) {
    ask_for_lines(&peer, static_cast<std::size_t>(reinterpret_cast<const char*>(&peer.session) -
                                                  reinterpret_cast<const char*>(&peer)));
}

// The candidate rows a check of a peer reads; the record's front must have arrived.
void ask_for_rows(const PeerRecord& peer) {
    ask_for_lines(peer.candidates.data(), peer.candidates.size() * sizeof(CandidateRow));
}

// A peer's record is asked for this many peers ahead of its turn, its rows half as many. Out of
// key order, its entries in the walk order and the due list are asked for twice as far ahead:
// whether and where to ask for the record depends on them.
constexpr std::size_t record_distance = 8;
constexpr std::size_t rows_distance = record_distance / 2;
constexpr std::size_t entries_distance = record_distance * 2;

// The earliest time at which `check_peer` can change the record or send anything, the record
// staying as it is: each of its conditions fires from some instant on, and this is the first
// of those instants. A peer with neither a path nor a relay is checked at every tick (its retry
// and verdict read more of the node).
Time peer_wake(const Node& node, const PeerRecord& peer) {
    constexpr Duration instant{1};  // "more than d after t" first holds at t + d + 1 ns
    if (!peer.direct_path && !peer.relay) return Time::min();
    Time wake = never;
    for (const auto& row : peer.candidates) {
        switch (row.state) {
            case CandidateState::checking:
                wake = std::min({wake, row.next_probe,
                                 later(later(row.started, node.timings.punch_give_up), instant)});
                break;
            case CandidateState::valid:
                if (peer.direct_path == row.addr) break;
                if (!row.last_seen) return Time::min();
                wake = std::min(
                    wake, later(later(*row.last_seen, times(node.timings.keepalive, 3)), instant));
                break;
            case CandidateState::failed:
                break;
        }
    }
    if (peer.direct_path) {
        wake = std::min(wake, peer.next_path_check);
        // The path falls in doubt once nothing came back for a while after a send.
        if (peer.last_sent) {
            if (!peer.last_received) return Time::min();
            if (*peer.last_received < *peer.last_sent) {
                wake = std::min(
                    wake, later(later(*peer.last_received, node.timings.fast_keepalive), instant));
            }
        }
    }
    return wake;
}

// Works out when each peer marked since the last tick is next due, its record as it is now: the
// listed places when they are few, else every marked place in the order of the records in
// memory.
void settle_marked_peers(Node& node) {
    const auto& order = node.walk_order;
    auto& due = node.peer_due;
    const auto& places = node.all_peers_marked ? node.memory_order : node.marked_peers;
    const std::size_t count = places.size();
    for (std::size_t i = 0; i < count; ++i) {
        if (i + entries_distance < count) {
            __builtin_prefetch(&due[places[i + entries_distance]]);
            __builtin_prefetch(&order[places[i + entries_distance]]);
        }
        if (i + record_distance < count && due[places[i + record_distance]] == Time::min())
            ask_for_record(*order[places[i + record_distance]].second);
        if (i + rows_distance < count && due[places[i + rows_distance]] == Time::min())
            ask_for_rows(*order[places[i + rows_distance]].second);
        const std::uint32_t place = places[i];
        if (due[place] == Time::min()) due[place] = peer_wake(node, *order[place].second);
    }
    node.marked_peers.clear();
    node.all_peers_marked = false;
}

// Visits every peer that is due, in key order, and notes when each is due next. The marked
// peers' due times are worked out first, so the walk reads the dense due list and only the
// records of peers whose check has something to do, each asked for ahead of its turn.
template <typename Visit>
void walk_due_peers(Node& node, Time now, Visit&& visit) {
    refresh_walk_order(node);
    if (node.check_every_peer) {
        mark_all_peers_due(node);
    } else {
        settle_marked_peers(node);
    }
    const auto& order = node.walk_order;
    auto& due = node.peer_due;
    const std::size_t count = order.size();
    for (std::size_t i = 0; i < count; ++i) {
        if (i + record_distance < count && due[i + record_distance] <= now)
            ask_for_record(*order[i + record_distance].second);
        if (i + rows_distance < count && due[i + rows_distance] <= now)
            ask_for_rows(*order[i + rows_distance].second);
        if (now < due[i]) continue;
        PeerRecord& peer = *order[i].second;
        visit(*order[i].first, peer);
        due[i] = peer_wake(node, peer);
    }
}

void check_peer(Node& node, const PeerKey& key, PeerRecord& peer, Time now,
                std::vector<std::size_t>& probes) {
    probes.clear();
    punch_check_candidates(node, peer, now, probes);
    bool dead = false;
    if (const auto path_row = punch_watch_path(node, peer, now, dead)) probes.push_back(*path_row);
    if (!probes.empty()) punch_send_probes(node, peer, probes, now);
    if (dead) punch_path_death(node, key, now);
    if (!peer.direct_path && !peer.relay) take_unreachable_verdict(node, peer, key, now);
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
    for (auto& [key, peer] : node.peers) {
        for (auto& datagram : session_timers(node, peer, now)) {
            send_to_peer(node, key, peer, std::move(datagram));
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
    std::vector<std::size_t> probes;
    walk_due_peers(node, now, [&](const PeerKey& key, PeerRecord& peer) {
        check_peer(node, key, peer, now, probes);
    });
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
