// Access to this host from a peer's inner packets: the peer's access rules (destination ports
// it may reach), its helper flag, and the flow table that lets answers to the host's own
// connections through. Flows are recorded by outgoing packets to peers that have rules, and a
// flow lives 300 s after its last packet. The table is shared by all peers; when it is full, a
// new flow takes the place of the least recently seen flow of the peer that holds the most, so
// that one peer that makes the host answer from many ports cannot keep the others out.
//
// Every reader checks the IPv4 header first (length fields inside the packet); a peer with
// rules cannot pass later fragments, which carry no ports to check.
//
// Plain values; used on the thread that owns the node.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "lumenvale-base/src/bytes.h"
#include "lumenvale-net/src/node.h"
#include "lumenvale-net/src/node_time.h"
#include "lumenvale-net/src/socket_address.h"

namespace lumenvale::net {

inline constexpr std::size_t max_flows = 4096;
inline constexpr Duration flow_lifetime = std::chrono::seconds{300};

struct FlowKey {
    Ipv4Address peer{};
    std::uint16_t peer_port = 0;
    std::uint8_t protocol = 0;
    std::uint16_t local_port = 0;
    friend auto operator<=>(const FlowKey&, const FlowKey&) = default;
};

class FlowTable {
  public:
    // Inserts or refreshes the flow. At the limit, expired flows are pruned first, but only when
    // one can have expired; when the table is still full, the least recently seen flow of the
    // peer that holds the most flows makes room.
    void record(const FlowKey& key, Time now);
    // True (and refreshed) for a live flow.
    bool admit(const FlowKey& key, Time now);
    std::size_t size() const { return entries_.size(); }
    // How many flows the table holds with the peer.
    std::size_t held_by(const Ipv4Address& peer) const;
    // How many prunes have run (for tests and benchmarks of the prune's cost).
    std::uint64_t prunes() const { return prunes_; }

  private:
    // A peer's flows by age: one item per flow with the last-seen time it had when the item was
    // made, smallest time on top. A refresh leaves the items alone; an item whose flow was seen
    // since is put back with the newer time when it comes to the top, so the top that stays is
    // the peer's least recently seen flow.
    using AgeItem = std::pair<Time, FlowKey>;
    using Ages = std::vector<AgeItem>;

    void prune(Time now);
    void evict_one();
    void add_age(const FlowKey& key, Time seen);

    std::map<FlowKey, Time> entries_;
    std::map<Ipv4Address, Ages> ages_;
    // (flows held, peer) for every peer in `ages_`: the last is the peer that holds the most.
    std::set<std::pair<std::size_t, Ipv4Address>> holders_;
    // No entry expires before this; recomputed by each prune.
    Time earliest_expiry_ = never;
    std::uint64_t prunes_ = 0;
};

// Records the flow of an outgoing TCP or UDP packet to a peer with rules (`peer_ip` is the
// packet's destination overlay address).
void record_outgoing_flow(FlowTable& flows, base::ByteView packet, Time now);

// Whether an inner packet from a peer may reach the host.
bool access_admits(std::span<const AccessRule> rules, bool helper, FlowTable& flows,
                   base::ByteView packet, Time now);

}  // namespace lumenvale::net
