// Scenarios of several nodes in the network simulator: punching through NATs, relays through a
// lighthouse, paths that die and recover, elections, network changes, lossy links. Every
// scenario runs on a pinned seed, so a failure replays exactly.
#include <gtest/gtest.h>

#include "lumenvale-net/src/ip.h"
#include "lumenvale-net/src/node_send.h"
#include "lumenvale-net/tests/support/netsim.h"

namespace lumenvale::net::testing {
namespace {

constexpr Ipv4Address public_a{198, 51, 100, 1};
constexpr Ipv4Address public_b{203, 0, 113, 1};
constexpr Ipv4Address lighthouse_ip{192, 0, 2, 10};
constexpr Ipv4Address stun_1{192, 0, 2, 100};
constexpr Ipv4Address stun_2{192, 0, 2, 101};
constexpr Ipv4Address lan_a{192, 168, 1, 2};
constexpr Ipv4Address lan_b{192, 168, 2, 2};

base::Bytes text(std::string_view s) {
    return base::Bytes(s.begin(), s.end());
}

bool has_event(SimNode& node, NodeEvent::Kind kind, const PeerKey& peer) {
    for (const auto& event : node.events()) {
        if (event.kind == kind && event.peer == peer) return true;
    }
    return false;
}

// Two devices behind NATs of the given kinds, a public lighthouse both know, and two STUN
// servers.
struct NattedPair {
    NattedPair(std::uint64_t seed, NatSpec nat_a, NatSpec nat_b) : net(seed) {
        net.add_stun_server(SocketAddress::v4(stun_1, 3478));
        net.add_stun_server(SocketAddress::v4(stun_2, 3478));
        nat_a.public_ip = public_a;
        nat_b.public_ip = public_b;
        const std::size_t na = net.add_nat(nat_a);
        const std::size_t nb = net.add_nat(nat_b);
        lighthouse = &net.add_node("lighthouse", lighthouse_ip, 41641, std::nullopt,
                                   [](NodeConfig& c) { c.lighthouse = true; });
        a = &net.add_node("a", lan_a, 41641, na);
        b = &net.add_node("b", lan_b, 41641, nb);
        a->add_peer(*lighthouse, true, true);
        b->add_peer(*lighthouse, true, true);
        a->add_peer(*b, false, false);
        b->add_peer(*a, false, false);
        lighthouse->add_peer(*a, false, false);
        lighthouse->add_peer(*b, false, false);
    }

    // Both register with the lighthouse (they need a tunnel to it first).
    bool registered() {
        return net.run_until(
            [&] {
                return lighthouse->node().registrations.contains(a->key()) &&
                       lighthouse->node().registrations.contains(b->key());
            },
            20s);
    }

    SimNetwork net;
    SimNode* lighthouse = nullptr;
    SimNode* a = nullptr;
    SimNode* b = nullptr;
};

NatSpec cone() {
    return NatSpec{{}, NatMapping::endpoint_independent, NatFiltering::address_and_port_dependent};
}
NatSpec symmetric() {
    return NatSpec{
        {}, NatMapping::address_and_port_dependent, NatFiltering::address_and_port_dependent};
}

TEST(NodeSimulation, ConeNatsPunchADirectPath) {
    NattedPair pair(11, cone(), cone());
    ASSERT_TRUE(pair.registered());
    // STUN against two servers tells each side its NAT keeps one mapping for every destination.
    EXPECT_EQ(pair.a->node().nat_kind, NatKind::endpoint_independent);

    pair.a->send_udp(*pair.b, text("hello"));
    ASSERT_TRUE(pair.net.run_until(
        [&] {
            return pair.a->path_to(*pair.b).kind == PeerPath::Kind::direct &&
                   pair.b->path_to(*pair.a).kind == PeerPath::Kind::direct;
        },
        10s));
    // The path is B's NAT's public address, not the lighthouse.
    EXPECT_EQ(pair.a->path_to(*pair.b).addr->ipv4(), public_b);
    EXPECT_EQ(pair.b->path_to(*pair.a).addr->ipv4(), public_a);

    // The packet that waited for the handshake arrives, then packets go straight across.
    ASSERT_TRUE(pair.net.run_until([&] { return !pair.b->received().empty(); }, 10s));
    EXPECT_EQ(pair.b->take_udp_payloads(), std::vector<std::string>{"hello"});
    pair.net.clear_seen();
    pair.a->send_udp(*pair.b, text("direct"));
    pair.net.run_for(1s);
    EXPECT_EQ(pair.b->take_udp_payloads(), std::vector<std::string>{"direct"});
    bool across = false;
    for (const auto& seen : pair.net.seen()) {
        EXPECT_NE(seen.destination.ipv4(), lighthouse_ip) << "went through the lighthouse";
        if (seen.first_byte == 4 && seen.destination.ipv4() == public_b) across = true;
    }
    EXPECT_TRUE(across);
    EXPECT_TRUE(has_event(*pair.a, NodeEvent::Kind::path, pair.b->key()));
}

TEST(NodeSimulation, SymmetricNatsFallBackToTheLighthouseRelay) {
    NattedPair pair(12, symmetric(), symmetric());
    ASSERT_TRUE(pair.registered());
    EXPECT_EQ(pair.a->node().nat_kind, NatKind::address_dependent);

    pair.a->send_udp(*pair.b, text("first"));
    // Punching cannot work: three seconds after it started, A relays through the lighthouse
    // that introduced B.
    ASSERT_TRUE(pair.net.run_until(
        [&] { return pair.a->path_to(*pair.b).kind == PeerPath::Kind::relay; }, 10s));
    EXPECT_EQ(*pair.a->peer(*pair.b)->relay, pair.lighthouse->key());

    ASSERT_TRUE(pair.net.run_until([&] { return !pair.b->received().empty(); }, 10s));
    EXPECT_EQ(pair.b->take_udp_payloads(), std::vector<std::string>{"first"});
    pair.a->send_udp(*pair.b, text("relayed"));
    pair.net.run_for(1s);
    const auto got = pair.b->take_udp_payloads();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], "relayed");
    // It travelled as a relay request to the lighthouse and a relayed packet from it.
    bool relayed = false;
    for (const auto& seen : pair.net.seen()) {
        if (seen.first_byte == 0xF4 && seen.source.ipv4() == lighthouse_ip) relayed = true;
    }
    EXPECT_TRUE(relayed);
    EXPECT_EQ(pair.b->path_to(*pair.a).kind, PeerPath::Kind::relay);
}

// A cone pair with a direct path whose packets have gone both ways.
void establish_direct(NattedPair& pair) {
    ASSERT_TRUE(pair.registered());
    pair.a->send_udp(*pair.b, text("open"));
    ASSERT_TRUE(pair.net.run_until([&] { return !pair.b->received().empty(); }, 20s));
    pair.b->send_udp(*pair.a, text("back"));
    ASSERT_TRUE(pair.net.run_until([&] { return !pair.a->received().empty(); }, 5s));
    ASSERT_EQ(pair.a->path_to(*pair.b).kind, PeerPath::Kind::direct);
    ASSERT_EQ(pair.b->path_to(*pair.a).kind, PeerPath::Kind::direct);
    pair.a->take_received();
    pair.b->take_received();
    pair.a->events().clear();
}

std::vector<PeerPath::Kind> path_events(SimNode& node, const PeerKey& peer) {
    std::vector<PeerPath::Kind> kinds;
    for (const auto& event : node.events()) {
        if (event.kind == NodeEvent::Kind::path && event.peer == peer)
            kinds.push_back(event.path.kind);
    }
    return kinds;
}

TEST(NodeSimulation, APathThatDiesFallsBackToTheRelayAndRecovers) {
    NattedPair pair(13, cone(), cone());
    establish_direct(pair);

    // The direct route breaks while A keeps sending: in doubt after a second, checked every
    // second, dropped at the third unanswered check, then relayed through the introducer.
    pair.net.block_between(public_a, public_b, true);
    const auto sending = [&](Duration span) {
        for (Duration t{}; t < span; t += 200ms) {
            pair.a->send_udp(*pair.b, text("tick"));
            pair.net.run_for(200ms);
        }
    };
    sending(5s);
    const auto events = path_events(*pair.a, pair.b->key());
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front(), PeerPath::Kind::none);
    bool asked = false;
    for (const auto& event : pair.a->events()) {
        if (event.kind == NodeEvent::Kind::need_candidates) asked = true;
        if (event.kind == NodeEvent::Kind::path) {
            // The path event of the death comes before "need_candidates".
            EXPECT_TRUE(!asked || event.path.kind != PeerPath::Kind::none);
        }
    }
    EXPECT_TRUE(asked);
    sending(4s);
    EXPECT_EQ(pair.a->path_to(*pair.b).kind, PeerPath::Kind::relay);
    pair.b->take_received();
    sending(1s);
    EXPECT_FALSE(pair.b->take_udp_payloads().empty()) << "traffic goes on through the relay";

    // The route comes back while the candidates are still being checked: direct again.
    pair.net.block_between(public_a, public_b, false);
    sending(3s);
    EXPECT_EQ(pair.a->path_to(*pair.b).kind, PeerPath::Kind::direct);
    EXPECT_EQ(path_events(*pair.a, pair.b->key()).back(), PeerPath::Kind::direct);
}

TEST(NodeSimulation, ARemovedPeerStopsTrafficAtOnce) {
    NattedPair pair(14, cone(), cone());
    establish_direct(pair);

    ASSERT_TRUE(remove_peer(pair.a->node(), pair.b->key()));
    pair.net.clear_seen();
    pair.a->send_udp(*pair.b, text("after"));
    pair.b->send_udp(*pair.a, text("after"));
    pair.net.run_for(30s);
    EXPECT_TRUE(pair.a->received().empty());
    EXPECT_TRUE(pair.b->received().empty());
    for (const auto& seen : pair.net.seen()) {
        EXPECT_FALSE(seen.source.ipv4() == public_a && seen.destination.ipv4() == public_b)
            << "A sent " << int(seen.first_byte) << " to B after removing it";
    }
    EXPECT_EQ(pair.a->path_to(*pair.b).kind, PeerPath::Kind::none);
}

TEST(NodeSimulation, ANetworkChangeRestartsCandidatesAndFindsTheNewAddress) {
    NattedPair pair(15, cone(), cone());
    establish_direct(pair);

    // A's device moves behind another NAT: its old public address is gone.
    const Ipv4Address moved{198, 51, 100, 77};
    NatSpec nat = cone();
    nat.public_ip = moved;
    const std::size_t new_nat = pair.net.add_nat(nat);
    pair.net.move_node(*pair.a, {192, 168, 7, 2}, new_nat);
    EXPECT_TRUE(pair.a->node().external_addresses.empty());

    // Within ten seconds: A re-registers its new address, its old path dies, the lighthouse
    // introduces the two again and both punch towards the new address.
    for (int i = 0; i < 40 && !(pair.b->path_to(*pair.a).addr &&
                                pair.b->path_to(*pair.a).addr->ipv4() == moved);
         ++i) {
        pair.a->send_udp(*pair.b, text("moved"));
        pair.net.run_for(250ms);
    }
    ASSERT_TRUE(pair.b->path_to(*pair.a).addr);
    EXPECT_EQ(pair.b->path_to(*pair.a).addr->ipv4(), moved);
    // The new STUN answers name the new address among A's own candidates.
    bool reflexive = false;
    for (const auto& candidate : pair.a->node().announced_candidates) {
        if (candidate.addr.ipv4() == moved) reflexive = true;
    }
    EXPECT_TRUE(reflexive);
    pair.a->take_received();
    pair.b->send_udp(*pair.a, text("found"));
    pair.net.run_for(1s);
    EXPECT_EQ(pair.a->take_udp_payloads(), std::vector<std::string>{"found"});
}

// The trace of a lossy, reordering run: what crossed the public network, in order.
std::vector<std::tuple<std::string, std::string, int, std::size_t>> lossy_trace(std::uint64_t seed,
                                                                                int* delivered) {
    NattedPair pair(seed, cone(), cone());
    pair.net.set_link({0.2, 20ms, 40ms});
    EXPECT_TRUE(pair.registered());
    *delivered = 0;
    for (int i = 0; i < 100; ++i) {
        pair.a->send_udp(*pair.b, text(std::string("x").append(std::to_string(i))));
        pair.net.run_for(100ms);
    }
    pair.net.run_for(2s);
    *delivered = static_cast<int>(pair.b->take_udp_payloads().size());
    EXPECT_EQ(pair.a->path_to(*pair.b).kind, PeerPath::Kind::direct);
    std::vector<std::tuple<std::string, std::string, int, std::size_t>> trace;
    for (const auto& seen : pair.net.seen()) {
        trace.emplace_back(to_string(seen.source), to_string(seen.destination), seen.first_byte,
                           seen.size);
    }
    return trace;
}

TEST(NodeSimulation, LossyReorderingLinksStillPunchAndReplayExactlyFromTheSeed) {
    int first = 0, second = 0;
    const auto a = lossy_trace(16, &first);
    const auto b = lossy_trace(16, &second);
    // A fifth of the datagrams are lost, and the first packets wait for the punch: most of
    // the hundred still arrive.
    EXPECT_GT(first, 50);
    EXPECT_EQ(first, second);
    EXPECT_EQ(a, b);
}

TEST(NodeSimulation, BlockedUdpEndsInAnUnreachableVerdictWithRetries) {
    NatSpec blocked = cone();
    blocked.block_udp = true;
    NattedPair pair(18, cone(), blocked);
    // B's address is known, but nothing gets through: ten seconds of probes, a second round
    // from a fresh port, then "unreachable" with the reason and retries 100 s later.
    PeerSpec b_at;
    b_at.public_key = pair.b->key();
    b_at.endpoint = SocketAddress::v4(public_b, 41641);
    add_peer(pair.a->node(), b_at, pair.net.now());
    pair.a->send_udp(*pair.b, text("anyone?"));
    const auto event = [&](NodeEvent::Kind kind) {
        return [&, kind] { return has_event(*pair.a, kind, pair.b->key()); };
    };
    ASSERT_TRUE(pair.net.run_until(event(NodeEvent::Kind::fresh_port), 15s));
    // The fresh-port round probes from a new local port: a new mapping on A's NAT, beside the
    // one A's main socket has used from the start.
    std::optional<std::uint16_t> main_port;
    bool fresh_source = false;
    pair.net.run_for(1s);
    for (const auto& seen : pair.net.seen()) {
        if (seen.source.ipv4() != public_a) continue;
        if (!main_port) main_port = seen.source.port();
        if (seen.destination.ipv4() == public_b && seen.first_byte == 0xF5 &&
            seen.source.port() != *main_port) {
            fresh_source = true;
        }
    }
    ASSERT_TRUE(pair.net.run_until(event(NodeEvent::Kind::unreachable), 15s));
    EXPECT_TRUE(fresh_source);
    std::string_view reason;
    for (const auto& e : pair.a->events()) {
        if (e.kind == NodeEvent::Kind::unreachable) reason = e.reason;
    }
    EXPECT_EQ(reason, "blocked");
    EXPECT_EQ(pair.a->peer(*pair.b)->failure, "blocked");
    pair.a->events().clear();
    EXPECT_FALSE(pair.net.run_until(event(NodeEvent::Kind::need_candidates), 99s));
    EXPECT_TRUE(pair.net.run_until(event(NodeEvent::Kind::need_candidates), 2s));
    EXPECT_TRUE(pair.b->received().empty());
}

TEST(NodeSimulation, LighthouseElectionAndDemotion) {
    SimNetwork net(17);
    const auto policy = [](std::uint32_t score, bool capable) {
        return [=](NodeConfig& c) {
            c.policy.score = score;
            c.policy.capable = capable;
            c.lighthouses_wanted = 2;
        };
    };
    SimNode& l = net.add_node("l", {192, 0, 2, 1}, 41641, std::nullopt, [](NodeConfig& c) {
        c.lighthouse = true;
        c.lighthouses_wanted = 2;
    });
    SimNode& a = net.add_node("a", {192, 0, 2, 2}, 41641, std::nullopt, policy(10, true));
    SimNode& b = net.add_node("b", {192, 0, 2, 3}, 41641, std::nullopt, policy(5, true));
    SimNode& c = net.add_node("c", {192, 0, 2, 4}, 41641, std::nullopt, policy(50, false));
    std::vector<SimNode*> nodes{&l, &a, &b, &c};
    for (SimNode* x : nodes) {
        for (SimNode* y : nodes) {
            if (x != y) x->add_peer(*y, y == &l, y == &l);
        }
    }
    // The configured lighthouse elects once its warm-up is over: the two capable contenders
    // with the highest scores, and itself as a configured lighthouse.
    ASSERT_TRUE(net.run_until(
        [&] { return a.node().acting_lighthouse && b.node().acting_lighthouse; }, 60s));
    EXPECT_FALSE(c.node().acting_lighthouse);
    EXPECT_TRUE(c.peer(a)->lighthouse);
    EXPECT_TRUE(c.peer(b)->lighthouse);

    // A stronger contender arrives: B is no longer among the two and steps down.
    SimNode& d = net.add_node("d", {192, 0, 2, 5}, 41641, std::nullopt, policy(20, true));
    for (SimNode* x : nodes) {
        x->add_peer(d, false, false);
        d.add_peer(*x, x == &l, x == &l);
    }
    ASSERT_TRUE(net.run_until(
        [&] { return d.node().acting_lighthouse && !b.node().acting_lighthouse; }, 60s));
    EXPECT_TRUE(a.node().acting_lighthouse);
    EXPECT_TRUE(b.node().registrations.empty());
    EXPECT_TRUE(l.node().acting_lighthouse) << "a configured lighthouse never steps down";
    EXPECT_FALSE(c.peer(b)->lighthouse);
}

}  // namespace
}  // namespace lumenvale::net::testing
