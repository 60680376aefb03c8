// Sending over tunnels and paths: which packets leave, where to, through which socket, and
// the bookkeeping around paths, pokes and probe sockets.
#include <gtest/gtest.h>

#include "lumenvale-net/src/ip.h"
#include "lumenvale-net/src/node_send.h"
#include "lumenvale-net/src/node_state.h"
#include "lumenvale-net/src/wireguard.h"
#include "lumenvale-net/tests/support/node_fixture.h"

namespace lumenvale::net {
namespace {

using testing::NodeFixture;
using namespace std::chrono_literals;

SocketAddress addr(std::string_view text) {
    return *parse_socket_address(text);
}

base::Bytes inner_to(const Ipv4Address& destination, std::uint16_t port = 5000,
                     const Ipv4Address& source = {10, 77, 0, 1}) {
    return *build_ipv4_udp_packet(source, destination, port, port, base::as_bytes("payload"));
}

TEST(SendTunnelPacket, DropsWhatHasNoPeer) {
    NodeFixture f;
    f.add(1);
    base::Bytes nineteen(19, 0x45);
    send_tunnel_packet(f.node, f.now, nineteen);
    auto ipv6 = inner_to(overlay_address(NodeFixture::key(1)));
    ipv6[0] = 0x60;
    send_tunnel_packet(f.node, f.now, ipv6);
    send_tunnel_packet(f.node, f.now, inner_to({10, 77, 200, 200}));
    EXPECT_TRUE(f.take_outgoing().empty());
    EXPECT_EQ(f.peer(NodeFixture::key(1)).session->held_packets(), 0u);
}

TEST(SendTunnelPacket, RecordsFlowsOnlyForPeersWithRules) {
    NodeFixture f;
    const PeerKey open = f.add(1);
    const PeerKey ruled = f.add(2, [](PeerSpec& s) {
        s.allow = {AccessRule{22, 22, AccessProtocol::tcp}};
    });
    send_tunnel_packet(f.node, f.now, inner_to(overlay_address(open)));
    EXPECT_EQ(f.node.flows.size(), 0u);
    send_tunnel_packet(f.node, f.now, inner_to(overlay_address(ruled)));
    EXPECT_EQ(f.node.flows.size(), 1u);
    // The packet waits in the session for the first handshake, which went out instead.
    EXPECT_EQ(f.peer(ruled).session->held_packets(), 1u);
    EXPECT_EQ(f.peer(ruled).last_sent, f.now);
}

TEST(SendToPeer, ADirectPathGetsOneDatagramThroughItsRowsSocket) {
    NodeFixture f;
    const PeerKey key = f.add(1, [](PeerSpec& s) { s.endpoint = addr("198.51.100.9:9"); });
    upsert_peer_candidate(f.peer(key), addr("203.0.113.9:9"), CandidateKind::reflexive, f.now);
    f.peer(key).direct_path = addr("198.51.100.9:9");
    f.peer(key).candidates[0].socket_id = 4;
    send_to_peer(f.node, key, {1, 2, 3});
    const auto out = f.take_outgoing();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].destination, addr("198.51.100.9:9"));
    EXPECT_EQ(out[0].socket_id, 4u);
    EXPECT_EQ(out[0].payload, (base::Bytes{1, 2, 3}));
}

TEST(SendToPeer, WithoutAPathEveryLiveCandidateAndTheRelay) {
    NodeFixture f;
    const PeerKey lighthouse = f.add(1, [](PeerSpec& s) { s.lighthouse = true; });
    f.peer(lighthouse).direct_path = addr("192.0.2.10:41641");
    const PeerKey key = f.add(2);
    for (const char* at : {"198.51.100.1:1", "198.51.100.2:2", "198.51.100.3:3"}) {
        upsert_peer_candidate(f.peer(key), addr(at), CandidateKind::reflexive, f.now);
    }
    f.peer(key).candidates[1].state = CandidateState::failed;
    f.peer(key).relay = lighthouse;
    const base::Bytes packet(100, 0x04);
    send_to_peer(f.node, key, packet);
    auto out = f.take_outgoing();
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].destination, addr("198.51.100.1:1"));
    EXPECT_EQ(out[1].destination, addr("198.51.100.3:3"));
    EXPECT_EQ(out[0].socket_id, 0u);
    EXPECT_EQ(out[2].destination, addr("192.0.2.10:41641"));
    ASSERT_EQ(out[2].payload.size(), 133u);
    EXPECT_EQ(out[2].payload[0], 0xF3);
    EXPECT_TRUE(std::equal(key.begin(), key.end(), out[2].payload.begin() + 1));
    EXPECT_TRUE(f.node.offsite_outbox.empty());

    // A relay lighthouse without a path: the daemon's relay service carries a copy.
    f.peer(lighthouse).direct_path.reset();
    f.node.offsite_peers[key] = std::nullopt;
    send_to_peer(f.node, key, packet);
    out = f.take_outgoing();
    EXPECT_EQ(out.size(), 2u);
    ASSERT_EQ(f.node.offsite_outbox.size(), 1u);
    EXPECT_EQ(f.node.offsite_outbox[0].packet, packet);
    while (f.node.offsite_outbox.size() < max_offsite_packets) send_to_peer(f.node, key, packet);
    send_to_peer(f.node, key, packet);
    EXPECT_EQ(f.node.offsite_outbox.size(), max_offsite_packets) << "the 513th is dropped";
}

TEST(QueueOutgoing, FamiliesAndNat64) {
    NodeFixture f;
    f.node.ipv4_usable = false;
    queue_outgoing(f.node, addr("192.0.2.1:3478"), {1}, 0);
    f.node.nat64_prefix = Nat64Prefix{0x20, 0x01, 0x0d, 0xb8, 0, 0x64};
    queue_outgoing(f.node, addr("192.0.2.1:3478"), {1}, 0);
    f.node.ipv6_usable = false;
    queue_outgoing(f.node, addr("192.0.2.1:3478"), {1}, 0);
    queue_outgoing(f.node, addr("[2001:db8::1]:1"), {1}, 0);
    const auto out = f.take_outgoing();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].destination, addr("[64:ff9b::c000:201]:3478"));
    EXPECT_EQ(out[1].destination, addr("[2001:db8:64::c000:201]:3478"));
}

TEST(CandidateRequests, AtMostOncePerWholeSecondToEveryLighthouse) {
    NodeFixture f;
    const PeerKey l1 = f.add(1, [](PeerSpec& s) { s.lighthouse = true; });
    const PeerKey l2 = f.add(2, [](PeerSpec& s) { s.lighthouse = true; });
    const PeerKey target = f.add(3);
    const auto requests = [&] { return f.peer(l1).session->held_packets(); };
    send_tunnel_packet(f.node, f.now, inner_to(overlay_address(target)));
    EXPECT_EQ(requests(), 1u);
    EXPECT_EQ(f.peer(l2).session->held_packets(), 1u);
    f.advance(999ms);
    send_tunnel_packet(f.node, f.now, inner_to(overlay_address(target)));
    EXPECT_EQ(requests(), 1u);
    f.advance(1ms);
    send_tunnel_packet(f.node, f.now, inner_to(overlay_address(target)));
    EXPECT_EQ(requests(), 2u);
    // A peer with a path, or a lighthouse itself, asks nobody.
    f.advance(5s);
    send_tunnel_packet(f.node, f.now, inner_to(overlay_address(l2)));
    f.peer(target).direct_path = addr("198.51.100.1:1");
    send_tunnel_packet(f.node, f.now, inner_to(overlay_address(target)));
    EXPECT_EQ(requests(), 2u);
}

TEST(CurrentPeerPath, DirectRelayAndTheDaemonsRelayService) {
    NodeFixture f;
    const PeerKey key = f.add(1);
    EXPECT_EQ(current_peer_path(f.node, key, f.now).kind, PeerPath::Kind::none);
    f.peer(key).relay = NodeFixture::key(5);
    EXPECT_EQ(current_peer_path(f.node, key, f.now).kind, PeerPath::Kind::relay);
    f.peer(key).direct_path = addr("198.51.100.1:1");
    EXPECT_EQ(current_peer_path(f.node, key, f.now),
              (PeerPath{PeerPath::Kind::direct, addr("198.51.100.1:1")}));

    const PeerKey offsite = NodeFixture::key(6);
    f.node.offsite_peers[offsite] = std::nullopt;
    EXPECT_EQ(current_peer_path(f.node, offsite, f.now).kind, PeerPath::Kind::none);
    f.node.offsite_peers[offsite] = f.now - 44s;
    EXPECT_EQ(current_peer_path(f.node, offsite, f.now).kind, PeerPath::Kind::relay);
    f.node.offsite_peers[offsite] = f.now - 45s;
    EXPECT_EQ(current_peer_path(f.node, offsite, f.now).kind, PeerPath::Kind::none);
    f.node.offsite_peers[offsite] = f.now + 5s;
    EXPECT_EQ(current_peer_path(f.node, offsite, f.now).kind, PeerPath::Kind::relay);
}

TEST(SetDirectPath, ReportsTheRowsRttAndPokesAFreshPath) {
    NodeFixture f;
    const SocketAddress interfaces[] = {addr("192.168.1.5:41641")};
    set_local_addresses(f.node, interfaces, true, false, f.now);
    const PeerKey key = f.add(1, [](PeerSpec& s) { s.endpoint = addr("198.51.100.9:9"); });
    PeerRecord& peer = f.peer(key);
    peer.candidates[0].rtt = 12ms;
    peer.relay = NodeFixture::key(3);
    peer.punch_started = f.now;
    peer.missed_checks = 2;
    f.take_events();
    set_direct_path(f.node, key, addr("198.51.100.9:9"), f.now);
    EXPECT_FALSE(peer.relay);
    EXPECT_FALSE(peer.punch_started);
    EXPECT_EQ(peer.missed_checks, 0u);
    EXPECT_EQ(peer.next_path_check, f.now + 25s);
    const auto events = f.take_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].path.addr, addr("198.51.100.9:9"));
    EXPECT_EQ(events[0].rtt, 12ms);
    // No handshake yet: a poke (an initiation on the new path) and the candidates, which wait.
    const auto out = f.take_outgoing();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].payload.size(), 148u);
    EXPECT_EQ(peer.last_handshake_poke, f.now);
    EXPECT_EQ(peer.session->held_packets(), 1u);
    // Moving an existing path neither pokes nor announces again.
    set_direct_path(f.node, key, addr("198.51.100.9:10"), f.now);
    EXPECT_TRUE(f.take_outgoing().empty());
    EXPECT_FALSE(f.take_events()[0].rtt);
}

TEST(IdleAndProbeSockets, WhatASocketRebindWouldBreak) {
    NodeFixture f;
    EXPECT_TRUE(is_node_idle(f.node));
    const PeerKey key = f.add(1, [](PeerSpec& s) { s.endpoint = addr("198.51.100.9:9"); });
    EXPECT_FALSE(is_node_idle(f.node)) << "a candidate is being checked";
    f.peer(key).candidates[0].state = CandidateState::failed;
    EXPECT_TRUE(is_node_idle(f.node));
    f.peer(key).relay = NodeFixture::key(4);
    EXPECT_FALSE(is_node_idle(f.node));

    const PeerKey other = f.add(2);
    f.peer(other).fresh_port = 3;
    for (const std::uint32_t id : {0u, 5u, 3u}) {
        upsert_peer_candidate(f.peer(other), SocketAddress::v4({192, 0, 2, std::uint8_t(id)}, 1),
                              CandidateKind::lan, f.now);
        f.peer(other).candidates.back().socket_id = id;
    }
    const auto in_use = probe_sockets_in_use(f.node);
    EXPECT_EQ(in_use, (std::vector<std::uint32_t>{3, 5}));
    EXPECT_TRUE(is_probe_socket_current(in_use, f.now, 5, f.now - 1h));
    EXPECT_TRUE(is_probe_socket_current(in_use, f.now, 7, f.now - 29s));
    EXPECT_FALSE(is_probe_socket_current(in_use, f.now, 7, f.now - 30s));
}

}  // namespace
}  // namespace lumenvale::net
