// Feeds arbitrary UDP datagrams to `handle_udp_datagram` on a node with peers: a lighthouse
// peer with a path, a relayed peer, registrations (so relay requests are served), STUN
// transactions waiting for answers, and a stream stack (so fragments are reassembled). Between
// inputs the node is ticked, so timers and paths move as well.
//
// Input: byte 0 picks the source address and the socket the datagram arrived on; byte 1 the
// kind of prefix put in front of the rest (none, a relayed-packet header naming a peer, a
// relay request to a registered peer, a probe frame of a known peer), so the fuzzer reaches
// the paths behind those checks.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "lumenvale-base/src/random.h"
#include "lumenvale-base/tests/support/fixed_random.h"
#include "lumenvale-net/src/node_input.h"
#include "lumenvale-net/src/node_send.h"
#include "lumenvale-net/src/node_state.h"
#include "lumenvale-net/src/node_tick.h"

namespace {

using namespace lumenvale;
using namespace lumenvale::net;
using namespace std::chrono_literals;

base::Secret<32> secret_of(std::uint8_t seed) {
    base::Secret<32> secret;
    for (std::size_t i = 0; i < 32; ++i)
        secret.data()[i] = static_cast<std::uint8_t>(seed * 31 + i * 7);
    return secret;
}

struct NoStreams final : StreamStack {
    bool queue_packet(base::Bytes) override { return true; }
    Output step(Time) override { return {}; }
    std::optional<Time> next_poll(Time) override { return std::nullopt; }
    bool has_open_streams() const override { return false; }
    void abort_streams_to(const Ipv4Address&) override {}
};

struct Fixture {
    Fixture() {
        NodeConfig config;
        config.private_key = secret_of(1);
        config.lighthouse = true;
        config.stun_servers = {SocketAddress::v4({192, 0, 2, 100}, 3478)};
        node = new_node(std::move(config), now, random);
        node.streams = std::make_unique<NoStreams>();
        for (std::uint8_t i = 2; i <= 4; ++i) {
            PeerSpec peer_spec;
            peer_spec.public_key = public_key_from_secret(secret_of(i));
            peer_spec.lighthouse = i == 2;
            peer_spec.endpoint = SocketAddress::v4({198, 51, 100, i}, 41641);
            add_peer(node, peer_spec, now);
            keys[i - 2] = peer_spec.public_key;
            node.registrations[peer_spec.public_key].address = *peer_spec.endpoint;
        }
        find_peer(node, keys[0])->direct_path = SocketAddress::v4({198, 51, 100, 2}, 41641);
        find_peer(node, keys[1])->relay = keys[0];
        node_tick(node, now);
    }
    base::FixedRandom random{9};
    Time now = Time{} + std::chrono::hours{1};
    Node node;
    PeerKey keys[3];
    std::uint64_t inputs = 0;
};

std::unique_ptr<Fixture> fixture;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (!fixture || ++fixture->inputs % 5000 == 0) fixture = std::make_unique<Fixture>();
    if (size < 2) return 0;
    Fixture& f = *fixture;
    const std::uint8_t pick = data[0];
    const SocketAddress source =
        pick & 0x80 ? SocketAddress::v6(
                          {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, pick}, 41641)
                    : SocketAddress::v4({198, 51, 100, static_cast<std::uint8_t>(pick & 7)}, 41641);
    const std::uint32_t socket_id = pick & 0x40 ? 3 : 0;
    base::Bytes datagram;
    const PeerKey& named = f.keys[data[1] % 3];
    switch (data[1] >> 6) {
        case 1:
            datagram.push_back(frame_relayed_packet);
            datagram.insert(datagram.end(), named.begin(), named.end());
            break;
        case 2:
            datagram.push_back(frame_relay_request);
            datagram.insert(datagram.end(), named.begin(), named.end());
            break;
        case 3:
            datagram.push_back(data[1] & 1 ? frame_path_probe_reply : frame_path_probe);
            datagram.insert(datagram.end(), named.begin(), named.end());
            break;
        default:
            break;
    }
    datagram.insert(datagram.end(), data + 2, data + size);

    const std::size_t peers = f.node.peers.size();
    handle_udp_datagram(f.node, f.now, socket_id, source, datagram);
    f.now += 7ms;
    node_tick(f.node, f.now);
    // Nothing from outside adds or removes peers, and every queue stays bounded.
    if (f.node.peers.size() != peers) __builtin_trap();
    for (const auto& [key, peer] : f.node.peers) {
        if (peer.candidates.size() > max_peer_candidates) __builtin_trap();
        for (const auto& row : peer.candidates) {
            if (row.pending_probes.size() > max_pending_probes) __builtin_trap();
        }
    }
    if (f.node.events.size() > max_events || f.node.datagrams.size() > max_received_datagrams)
        __builtin_trap();
    if (f.node.fragments.pending_bytes() > max_pending_bytes_per_node) __builtin_trap();
    for (const auto& packet : f.node.outgoing) {
        if (packet.payload.size() > 65535 + 33) __builtin_trap();
    }
    f.node.outgoing.clear();
    f.node.tun_queue.clear();
    f.node.events.clear();
    return 0;
}
