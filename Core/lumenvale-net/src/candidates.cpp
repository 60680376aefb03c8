#include "lumenvale-net/src/candidates.h"

#include <algorithm>
#include <array>

#include "lumenvale-net/src/control.h"
#include "lumenvale-net/src/node_state.h"

namespace lumenvale::net {

namespace {

constexpr std::array<std::string_view, 6> kind_texts{"lan",       "ipv6",           "mapped",
                                                     "reflexive", "peer-reflexive", "configured"};
constexpr std::array<std::string_view, 3> state_texts{"checking", "valid", "failed"};
constexpr std::array<std::string_view, 4> nat_texts{"unknown", "open", "endpoint-independent",
                                                    "address-dependent"};

constexpr Duration unmeasured_rtt = std::chrono::seconds{5};
constexpr std::size_t max_mapped_endpoints = 4;

Duration rtt_or_unmeasured(const CandidateRow& row) {
    return row.rtt.value_or(unmeasured_rtt);
}

bool is_loopback(const SocketAddress& address) {
    if (address.is_ipv4()) return address.ipv4()[0] == 127;
    static constexpr Ipv6Address loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return address.ipv6() == loopback;
}

}  // namespace

std::string_view candidate_kind_text(CandidateKind kind) {
    return kind_texts.at(static_cast<std::size_t>(kind));
}
std::string_view candidate_state_text(CandidateState state) {
    return state_texts.at(static_cast<std::size_t>(state));
}
std::string_view nat_kind_text(NatKind kind) {
    return nat_texts.at(static_cast<std::size_t>(kind));
}

void LocalCandidateList::add(const SocketAddress& addr, CandidateKind kind) {
    if (entries_.size() >= max_local_candidates) return;
    for (const auto& entry : entries_) {
        if (entry.addr == addr) return;
    }
    entries_.push_back({addr, kind});
}

std::vector<SocketAddress> LocalCandidateList::addresses() const {
    std::vector<SocketAddress> out;
    out.reserve(entries_.size());
    for (const auto& entry : entries_) out.push_back(entry.addr);
    return out;
}

std::vector<CandidateKind> LocalCandidateList::kinds() const {
    std::vector<CandidateKind> out;
    out.reserve(entries_.size());
    for (const auto& entry : entries_) out.push_back(entry.kind);
    return out;
}

void CandidateRow::restart(Time now) {
    state = CandidateState::checking;
    attempts = 0;
    started = now;
    next_probe = now;
}

CandidateRow* find_candidate(CandidateRows& rows, const SocketAddress& addr) {
    for (auto& row : rows) {
        if (row.addr == addr) return &row;
    }
    return nullptr;
}

const CandidateRow* find_candidate(const CandidateRows& rows, const SocketAddress& addr) {
    for (const auto& row : rows) {
        if (row.addr == addr) return &row;
    }
    return nullptr;
}

bool upsert_peer_candidate(CandidateRows& rows, const SocketAddress& addr, CandidateKind kind,
                           Time now) {
    if (CandidateRow* row = find_candidate(rows, addr)) {
        if (row->state != CandidateState::valid) row->restart(now);
        if (kind != CandidateKind::peer_reflexive && row->kind == CandidateKind::peer_reflexive) {
            row->kind = kind;
        }
        return false;
    }
    if (rows.size() >= max_peer_candidates) {
        const auto failed = std::find_if(rows.begin(), rows.end(), [](const CandidateRow& r) {
            return r.state == CandidateState::failed;
        });
        if (failed == rows.end()) return false;
        rows.erase(failed);
    }
    CandidateRow row;
    row.addr = addr;
    row.kind = kind;
    row.restart(now);
    rows.push_back(std::move(row));
    return true;
}

bool upsert_peer_candidate(PeerRecord& peer, const SocketAddress& addr, CandidateKind kind,
                           Time now) {
    return upsert_peer_candidate(peer.candidates, addr, kind, now);
}

void drop_pending_probe(CandidateRow& row, std::uint64_t id) {
    std::erase_if(row.pending_probes, [id](const PendingProbe& p) { return p.id == id; });
}

void add_pending_probe(CandidateRow& row, std::uint64_t id, Time now) {
    if (row.pending_probes.size() >= max_pending_probes) {
        row.pending_probes.erase(row.pending_probes.begin());
    }
    row.pending_probes.push_back({id, now});
}

int kind_preference(CandidateKind kind) {
    switch (kind) {
        case CandidateKind::lan:
            return 0;
        case CandidateKind::ipv6:
            return 1;
        case CandidateKind::mapped:
        case CandidateKind::configured:
            return 2;
        case CandidateKind::reflexive:
            return 3;
        case CandidateKind::peer_reflexive:
            return 4;
    }
    return 4;
}

std::optional<SocketAddress> choose_best_candidate(std::span<const CandidateRow> rows,
                                                   const std::optional<SocketAddress>& current,
                                                   Time now, Duration window) {
    const auto eligible = [&](const CandidateRow& row) {
        return row.state == CandidateState::valid && row.last_seen &&
               elapsed(now, *row.last_seen) <= window;
    };
    const CandidateRow* best = nullptr;
    const CandidateRow* current_row = nullptr;
    for (const auto& row : rows) {
        if (!eligible(row)) continue;
        if (current && row.addr == *current && !current_row) current_row = &row;
        if (!best) {
            best = &row;
            continue;
        }
        const Duration a = rtt_or_unmeasured(row), b = rtt_or_unmeasured(*best);
        if (a < b || (a == b && kind_preference(row.kind) < kind_preference(best->kind))) {
            best = &row;
        }
    }
    if (!best) return std::nullopt;
    if (!current_row) return best->addr;

    const Duration b = rtt_or_unmeasured(*best);
    const Duration c = rtt_or_unmeasured(*current_row);
    // 4/3 x B + 2 ms < C, compared in nanoseconds times three to stay exact.
    const bool clearly_faster =
        4 * b.count() + 3 * std::chrono::nanoseconds(std::chrono::milliseconds{2}).count() <
        3 * c.count();
    const bool as_fast_and_preferred =
        b == c && best->rtt && kind_preference(best->kind) < kind_preference(current_row->kind);
    if (clearly_faster || as_fast_and_preferred) return best->addr;
    return current_row->addr;
}

std::optional<NatKind> nat_outcome(std::span<const SocketAddress> mapped,
                                   std::span<const SocketAddress> local_addresses) {
    if (mapped.empty()) return std::nullopt;
    if (std::find(local_addresses.begin(), local_addresses.end(), mapped.front()) !=
        local_addresses.end()) {
        return NatKind::open;
    }
    if (mapped.size() == 1) return NatKind::unknown;
    for (const auto& address : mapped) {
        if (address != mapped.front()) return NatKind::address_dependent;
    }
    return NatKind::endpoint_independent;
}

LocalCandidateList collect_local_candidates(const Node& node) {
    LocalCandidateList list;
    const auto& base = node.advertise.empty() ? node.local_addresses : node.advertise;
    for (const auto& address : base) {
        if (address.is_ipv4()) list.add(address, CandidateKind::lan);
    }
    for (const auto& address : base) {
        if (address.is_ipv6()) list.add(address, CandidateKind::ipv6);
    }
    for (const auto& address : node.mapped_addresses) list.add(address, CandidateKind::mapped);
    for (const auto& transaction : node.stun_transactions) {
        if (transaction.mapped) list.add(*transaction.mapped, CandidateKind::reflexive);
    }
    for (const auto& address : node.external_addresses) {
        list.add(address, CandidateKind::reflexive);
    }
    return list;
}

namespace {

CandidateAnnouncement announcement_of(const Node& node, const LocalCandidateList& list) {
    CandidateAnnouncement message;
    message.candidates = list.addresses();
    message.nat = node.nat_kind;
    message.kinds = list.kinds();
    return message;
}

NatKind nat_verdict(const Node& node) {
    std::optional<NatKind> outcomes[2];
    int index = 0;
    for (const AddressFamily family : {AddressFamily::ipv4, AddressFamily::ipv6}) {
        std::vector<SocketAddress> mapped;
        for (const auto& transaction : node.stun_transactions) {
            if (transaction.server.family() == family && transaction.mapped) {
                mapped.push_back(*transaction.mapped);
            }
        }
        outcomes[index++] = nat_outcome(mapped, node.local_addresses);
    }
    if (outcomes[0] && *outcomes[0] != NatKind::unknown) return *outcomes[0];
    return outcomes[1].value_or(NatKind::unknown);
}

}  // namespace

void announce_local_candidates(Node& node, Time now) {
    const NatKind verdict = nat_verdict(node);
    if (verdict != NatKind::unknown && verdict != node.nat_kind) {
        node.nat_kind = verdict;
        NodeEvent event;
        event.kind = NodeEvent::Kind::nat;
        event.nat = verdict;
        push_node_event(node, event);
    }

    const LocalCandidateList list = collect_local_candidates(node);
    if (list.entries() == node.announced_candidates && node.nat_kind == node.announced_nat_kind) {
        return;
    }
    node.announced_candidates = list.entries();
    node.announced_nat_kind = node.nat_kind;
    push_node_event(node, NodeEvent::of(NodeEvent::Kind::local_candidates));

    const ControlMessage message = announcement_of(node, list);
    std::vector<PeerKey> receivers;
    for (const auto& [key, peer] : node.peers) {
        if (peer.direct_path || peer.relay) receivers.push_back(key);
    }
    for (const auto& key : receivers) send_control_message(node, key, message, now);
}

void send_candidates_to_peer(Node& node, const PeerKey& key, Time now) {
    const LocalCandidateList list = collect_local_candidates(node);
    send_control_message(node, key, announcement_of(node, list), now);
}

void set_local_addresses(Node& node, std::span<const SocketAddress> addresses, bool ipv4_usable,
                         bool ipv6_usable, Time now) {
    node.local_addresses.clear();
    for (const auto& address : addresses) {
        if (is_usable_local_address(address) || is_loopback(address)) {
            node.local_addresses.push_back(address);
        }
    }
    node.ipv4_usable = ipv4_usable;
    node.ipv6_usable = ipv6_usable;
    announce_local_candidates(node, now);
}

void set_stun_servers(Node& node, std::span<const SocketAddress> servers, Time now) {
    node.stun_transactions.clear();
    for (const auto& server : servers) {
        StunTransaction transaction;
        transaction.server = server;
        transaction.next = now;
        node.stun_transactions.push_back(transaction);
    }
}

void add_mapped_endpoint(Node& node, const SocketAddress& endpoint, Time now) {
    const SocketAddress address = unmap_ipv4(endpoint);
    auto& list = node.mapped_addresses;
    if (std::find(list.begin(), list.end(), address) == list.end()) {
        list.insert(list.begin(), address);
        if (list.size() > max_mapped_endpoints) list.resize(max_mapped_endpoints);
    }
    announce_local_candidates(node, now);
}

}  // namespace lumenvale::net
