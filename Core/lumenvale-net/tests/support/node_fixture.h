// One node on a manual clock with peers of known keys, for tests that drive it call by call
// and look at what it queued.
#pragma once

#include <functional>
#include <vector>

#include "lumenvale-base/src/random.h"
#include "lumenvale-base/tests/support/fixed_random.h"
#include "lumenvale-net/src/node_state.h"

namespace lumenvale::net::testing {

using namespace std::chrono_literals;

// node_tick without including the tick header everywhere.
void node_tick(Node& node, Time now);

struct NodeFixture {
    explicit NodeFixture(std::function<void(NodeConfig&)> configure = {}, std::uint64_t seed = 1);

    // A peer with a key made from `seed`; `tweak` may change the peer_spec before it is added.
    PeerKey add(std::uint64_t seed, std::function<void(PeerSpec&)> tweak = {});
    PeerRecord& peer(const PeerKey& key);
    static base::Secret<32> secret(std::uint64_t seed);
    static PeerKey key(std::uint64_t seed);

    void advance(Duration by) { now += by; }
    void tick() { testing::node_tick(node, now); }
    std::vector<OutgoingPacket> take_outgoing();
    std::vector<NodeEvent> take_events();

    base::FixedRandom random;
    Time now = Time{} + std::chrono::hours{1};
    Node node;
};

}  // namespace lumenvale::net::testing
