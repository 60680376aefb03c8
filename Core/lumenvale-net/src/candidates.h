// Candidates: socket addresses at which a device might be reached.
//
// The node keeps two kinds of lists. Its own local candidates are built on demand (interface or
// advertised addresses, endpoints the application mapped, STUN results, addresses peers saw)
// and announced to peers with the node's NAT verdict. Every peer record holds the peer's
// candidate rows, which hole punching probes until one answers and becomes the direct path.
// This module holds both lists' rules, the NAT verdict, the choice of the best answering
// candidate, and the node operations that update and announce them.
//
// Node operations run on the thread that owns the node; the rest are pure.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "lumenvale-net/src/node_time.h"
#include "lumenvale-net/src/peer_pool.h"
#include "lumenvale-net/src/socket_address.h"

namespace lumenvale::net {

struct Node;
struct PeerRecord;
using PeerKey = base::ByteArray<32>;

enum class CandidateKind : std::uint8_t {
    lan = 0,
    ipv6 = 1,
    mapped = 2,
    reflexive = 3,
    peer_reflexive = 4,
    configured = 5,
};
enum class CandidateState : std::uint8_t { checking = 0, valid = 1, failed = 2 };
enum class NatKind : std::uint8_t {
    unknown = 0,
    open = 1,
    endpoint_independent = 2,
    address_dependent = 3,
};

std::string_view candidate_kind_text(CandidateKind kind);
std::string_view candidate_state_text(CandidateState state);
std::string_view nat_kind_text(NatKind kind);

inline constexpr std::size_t max_local_candidates = 16;
inline constexpr std::size_t max_peer_candidates = 24;
inline constexpr std::size_t max_pending_probes = 16;

struct LocalCandidate {
    SocketAddress addr;
    CandidateKind kind = CandidateKind::lan;
    friend bool operator==(const LocalCandidate&, const LocalCandidate&) = default;
};

// At most 16 entries, never two with equal addresses: `add` skips both cases.
class LocalCandidateList {
  public:
    void add(const SocketAddress& addr, CandidateKind kind);
    const std::vector<LocalCandidate>& entries() const { return entries_; }
    std::vector<SocketAddress> addresses() const;
    std::vector<CandidateKind> kinds() const;

  private:
    std::vector<LocalCandidate> entries_;
};

struct PendingProbe {
    std::uint64_t id = 0;
    Time sent{};
};

// One candidate address of a peer, identified by `addr`.
struct CandidateRow {
    std::vector<PendingProbe> pending_probes;  // at most 16, oldest first
    Time next_probe{};
    Time started{};
    std::optional<Duration> rtt;
    std::optional<Time> last_seen;
    SocketAddress addr;
    std::uint32_t attempts = 0;
    std::uint32_t socket_id = 0;  // 0: the node's main sockets; else a fresh-port probe socket
    CandidateState state = CandidateState::checking;
    CandidateKind kind = CandidateKind::lan;

    // Checking starts again from nothing: state checking, no attempts, due now.
    void restart(Time now);
};

// A peer's rows; in a node, they lie in the node's peer pool beside the peer's record.
using CandidateRows = std::vector<CandidateRow, PeerAllocator<CandidateRow>>;

// Adds `addr` to the rows or refreshes the row that has it; true when a row was added. A row
// that is not valid starts checking again; a peer-reflexive row takes a better-known kind. A
// full list (24 rows) makes room only by dropping its first failed row.
bool upsert_peer_candidate(CandidateRows& rows, const SocketAddress& addr, CandidateKind kind,
                           Time now);
bool upsert_peer_candidate(PeerRecord& peer, const SocketAddress& addr, CandidateKind kind,
                           Time now);
CandidateRow* find_candidate(CandidateRows& rows, const SocketAddress& addr);
const CandidateRow* find_candidate(const CandidateRows& rows, const SocketAddress& addr);

// Removes every pending probe with `id`, keeping the order of the others.
void drop_pending_probe(CandidateRow& row, std::uint64_t id);
// Records a probe sent now; the oldest goes when 16 are pending.
void add_pending_probe(CandidateRow& row, std::uint64_t id, Time now);

// Lower is better when two candidates answer equally fast.
int kind_preference(CandidateKind kind);

// The valid candidate, answered within `window`, that the peer's path should use: the fastest
// (unmeasured counts as 5 s), then the preferred kind, then the earlier row. A current path
// that is still eligible is kept unless the best is clearly faster (4/3 of its time plus 2 ms
// below the current one) or as fast and of a preferred kind.
std::optional<SocketAddress> choose_best_candidate(std::span<const CandidateRow> rows,
                                                   const std::optional<SocketAddress>& current,
                                                   Time now, Duration window);

// One family's STUN results, in transaction order, against the node's own addresses: "open" when
// the first is a local address, "unknown" with a single result, "endpoint-independent" when all
// agree, "address-dependent" when any differs. None when the family has no result.
std::optional<NatKind> nat_outcome(std::span<const SocketAddress> mapped,
                                   std::span<const SocketAddress> local_addresses);

// ---- node operations

// The node's own candidates: advertised (or interface) IPv4 then IPv6 addresses, mapped
// endpoints, STUN results, then addresses peers reported.
LocalCandidateList collect_local_candidates(const Node& node);
// Recomputes the NAT verdict and the local candidates; when either changed since the last
// announcement, queues the events and sends the candidates to every peer that has a path.
void announce_local_candidates(Node& node, Time now);
// Sends the current local candidates to one peer, unconditionally and without events.
void send_candidates_to_peer(Node& node, const PeerKey& key, Time now);
// Replaces the node's interface addresses (keeping only usable ones, and loopback) and
// re-announces.
void set_local_addresses(Node& node, std::span<const SocketAddress> addresses, bool ipv4_usable,
                         bool ipv6_usable, Time now);
// Replaces the STUN transactions with one per server, all due now.
void set_stun_servers(Node& node, std::span<const SocketAddress> servers, Time now);
// An endpoint of this node learned elsewhere (a port mapping): kept newest first, at most 4,
// then re-announced.
void add_mapped_endpoint(Node& node, const SocketAddress& endpoint, Time now);

}  // namespace lumenvale::net
