#include "lumenvale-net/tests/support/node_fixture.h"

#include "lumenvale-net/src/node_tick.h"
#include "lumenvale-net/tests/support/netsim.h"

namespace lumenvale::net::testing {

NodeFixture::NodeFixture(std::function<void(NodeConfig&)> configure, std::uint64_t seed)
    : random(seed) {
    NodeConfig config;
    config.private_key = secret(0);
    if (configure) configure(config);
    node = new_node(std::move(config), now, random);
}

base::Secret<32> NodeFixture::secret(std::uint64_t seed) {
    return key_from_seed(seed + 900000);
}

PeerKey NodeFixture::key(std::uint64_t seed) {
    return public_key_from_secret(secret(seed));
}

PeerKey NodeFixture::add(std::uint64_t seed, std::function<void(PeerSpec&)> tweak) {
    PeerSpec peer_spec;
    peer_spec.public_key = key(seed);
    if (tweak) tweak(peer_spec);
    add_peer(node, peer_spec, now);
    return peer_spec.public_key;
}

PeerRecord& NodeFixture::peer(const PeerKey& key) {
    return *find_peer(node, key);
}

std::vector<OutgoingPacket> NodeFixture::take_outgoing() {
    std::vector<OutgoingPacket> out(std::make_move_iterator(node.outgoing.begin()),
                                    std::make_move_iterator(node.outgoing.end()));
    node.outgoing.clear();
    return out;
}

std::vector<NodeEvent> NodeFixture::take_events() {
    std::vector<NodeEvent> out(node.events.begin(), node.events.end());
    node.events.clear();
    return out;
}

void node_tick(Node& node, Time now) {
    net::node_tick(node, now);
}

}  // namespace lumenvale::net::testing
