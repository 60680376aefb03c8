// Access to this host from a peer's inner packets: the peer's access rules (destination ports
// it may reach), its helper flag, and the flow table that lets answers to the host's own
// connections through. Flows are recorded by outgoing packets to peers that have rules, and a
// flow lives 300 s after its last packet.
//
// Every reader checks the IPv4 header first (length fields inside the packet); a peer with
// rules cannot pass later fragments, which carry no ports to check.
//
// Plain values; used on the thread that owns the node.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <span>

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
    // one can have expired; a flow that still finds no room is not recorded.
    void record(const FlowKey& key, Time now);
    // True (and refreshed) for a live flow.
    bool admit(const FlowKey& key, Time now);
    std::size_t size() const { return entries_.size(); }
    // How many prunes have run (for tests and benchmarks of the prune's cost).
    std::uint64_t prunes() const { return prunes_; }

  private:
    std::map<FlowKey, Time> entries_;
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
