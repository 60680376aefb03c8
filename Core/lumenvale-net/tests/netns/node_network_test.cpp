// The peer node on real networks: namespaces behind nftables NATs, coturn for STUN, a
// lighthouse that relays, real ping and iperf3 traffic through TUN devices, and an independent
// WireGuard implementation (wireguard-go) as a peer. Needs root.
#include <gtest/gtest.h>

#include <thread>

#include "lumenvale-net/tests/support/nat_bed.h"

namespace lumenvale::net::testing {
namespace {

using namespace std::chrono_literals;

// Pings until one answer comes back or the attempts run out.
bool ping_reaches(const Namespaces& n, const Device& from, const Device& to, int attempts = 40) {
    for (int i = 0; i < attempts; ++i) {
        if (n.run(from.ns, "ping -c 1 -W 1 " + to.overlay_text()).status == 0) return true;
    }
    return false;
}

// Bits per second of a short iperf3 run from `from` to `to`; 0 when it failed.
double iperf_bits_per_second(const Namespaces& n, const Device& from, const Device& to) {
    ChildProcess server(
        {"ip", "netns", "exec", to.ns, "iperf3", "-s", "-1", "-B", to.overlay_text()},
        n.directory() + "/iperf-server.log");
    std::this_thread::sleep_for(300ms);
    const auto result = n.run(from.ns, "iperf3 -c " + to.overlay_text() + " -t 2 -J");
    const auto at = result.output.find("\"sum_received\"");
    if (result.status != 0 || at == std::string::npos) return 0;
    const auto bits = result.output.find("\"bits_per_second\":", at);
    return bits == std::string::npos ? 0 : std::stod(result.output.substr(bits + 18));
}

TEST(NodeNetwork, ConeNatsPunchDirectlyAndCarryRealTraffic) {
    NatBed bed(NatBed::Nat::endpoint_independent, NatBed::Nat::endpoint_independent);
    bed.start();
    const auto& n = bed.namespaces();
    ASSERT_TRUE(ping_reaches(n, bed.a(), bed.b())) << bed.a().status();
    // The path goes straight between the two NATs' public addresses.
    EXPECT_TRUE(wait_for_peer(bed.a(), bed.b(),
                              std::string("path direct addr ") + NatBed::nat_b_public, 10s))
        << bed.a().status();
    EXPECT_TRUE(wait_for_peer(bed.b(), bed.a(),
                              std::string("path direct addr ") + NatBed::nat_a_public, 10s))
        << bed.b().status();
    EXPECT_NE(bed.a().status().find("nat endpoint-independent"), std::string::npos)
        << bed.a().status();
    EXPECT_GT(iperf_bits_per_second(n, bed.a(), bed.b()), 1e6);

    // B removed on A: traffic stops at once, both ways.
    bed.remove_peer(bed.a(), bed.b());
    for (int i = 0; i < 100 && !bed.a().peer_line(bed.b()).empty(); ++i)
        std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(bed.a().peer_line(bed.b()).empty());
    EXPECT_NE(n.run(bed.a().ns, "ping -c 3 -i 0.3 -W 1 " + bed.b().overlay_text()).status, 0);
    EXPECT_NE(n.run(bed.b().ns, "ping -c 3 -i 0.3 -W 1 " + bed.a().overlay_text()).status, 0);
}

TEST(NodeNetwork, PortRandomisingNatsRelayThroughTheLighthouse) {
    NatBed bed(NatBed::Nat::port_randomising, NatBed::Nat::port_randomising);
    bed.start();
    const auto& n = bed.namespaces();
    ASSERT_TRUE(ping_reaches(n, bed.a(), bed.b())) << bed.a().status();
    EXPECT_TRUE(wait_for_peer(bed.a(), bed.b(), "path relay", 10s)) << bed.a().status();
    EXPECT_NE(bed.a().status().find("nat address-dependent"), std::string::npos)
        << bed.a().status();
    EXPECT_EQ(n.run(bed.b().ns, "ping -c 3 -i 0.2 -W 2 " + bed.a().overlay_text()).status, 0);
    EXPECT_GT(iperf_bits_per_second(n, bed.a(), bed.b()), 1e5);
}

TEST(NodeNetwork, WireGuardGoExchangesTrafficWithTheNode) {
    PlainPair pair;
    pair.start_wireguard_go();
    const auto& n = pair.namespaces();
    ASSERT_TRUE(ping_reaches(n, pair.ours(), pair.theirs(), 20)) << pair.ours().status();
    EXPECT_EQ(n.run(pair.theirs().ns, "ping -c 3 -i 0.2 -W 2 " + pair.ours().overlay_text()).status,
              0);
    EXPECT_TRUE(wait_for_peer(pair.ours(), pair.theirs(), "handshake 1", 5s));
    EXPECT_TRUE(wait_for_peer(pair.ours(), pair.theirs(),
                              std::string("path direct addr ") + PlainPair::their_ip, 5s))
        << pair.ours().status();
    EXPECT_GT(iperf_bits_per_second(n, pair.ours(), pair.theirs()), 1e6);
}

}  // namespace
}  // namespace lumenvale::net::testing
