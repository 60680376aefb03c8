// Our WireGuard session against wireguard-go across two network namespaces.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "lumenvale-base/src/crypto.h"
#include "lumenvale-base/src/random.h"
#include "lumenvale-net/src/wireguard_gate.h"
#include "lumenvale-net/tests/support/wireguard_interop.h"

namespace lumenvale::net::testing {
namespace {

using namespace std::chrono_literals;

// UDP datagrams the namespace's kernel dropped on receipt (full socket buffers and the like).
std::uint64_t udp_receive_drops(const CommandResult& snmp) {
    // Two "Udp:" lines: the names, then the values; InErrors is the third value.
    std::istringstream lines(snmp.output);
    std::string line, values;
    while (std::getline(lines, line)) {
        if (line.rfind("Udp: ", 0) == 0) values = line;
    }
    std::istringstream fields(values);
    std::string label;
    std::uint64_t in_datagrams = 0, no_ports = 0, in_errors = 0;
    fields >> label >> in_datagrams >> no_ports >> in_errors;
    return in_errors;
}

// The largest message the tunnel carries: a 1420-byte inner packet padded to 1424, with the
// 16-byte header and the 16-byte tag.
constexpr std::uint64_t largest_message = 1456;

// Each side must count what the other counts the other way. A difference is allowed only as
// far as the receiving kernel dropped datagrams before they reached the implementation (a
// burst of TCP can overflow a socket buffer; the counts of the sender include those).
void expect_counts_agree(std::uint64_t sent, std::uint64_t received, std::uint64_t drops,
                         const char* direction) {
    EXPECT_GE(sent, received) << direction;
    EXPECT_LE(sent - received, drops * largest_message)
        << direction << ": " << sent << " bytes sent, " << received << " received, " << drops
        << " datagrams dropped by the kernel";
}

// Waits until both sides count the same bytes each way (a keepalive may still be on its way),
// then checks the counts and that both saw a recent handshake.
void expect_stats_agree(const WireGuardInterop& bed) {
    const std::string snmp = "cat /proc/net/snmp";
    WireGuardInterop::Stats ours, theirs;
    for (int i = 0; i < 40; ++i) {
        ours = bed.our_stats();
        theirs = bed.their_stats();
        if (ours.tx == theirs.rx && ours.rx == theirs.tx) break;
        std::this_thread::sleep_for(100ms);
    }
    expect_counts_agree(ours.tx, theirs.rx, udp_receive_drops(bed.run_theirs(snmp)),
                        "ours to theirs");
    expect_counts_agree(theirs.tx, ours.rx, udp_receive_drops(bed.run_ours(snmp)),
                        "theirs to ours");
    EXPECT_GT(ours.tx, 100'000u);
    EXPECT_GT(ours.rx, 100'000u);
    EXPECT_GE(ours.handshake_age_ms, 0);
    EXPECT_LT(ours.handshake_age_ms, 60'000);
    EXPECT_GE(theirs.handshake_age_ms, 0) << "wg show reports no handshake";
    EXPECT_LT(theirs.handshake_age_ms, 60'000);
}

std::string ping(const CommandResult& result) {
    return result.output;
}

TEST(WireGuardInterop, OurSessionInitiatesAndTrafficFlowsBothWays) {
    WireGuardInterop bed;
    bed.start_driver();
    const auto outbound =
        bed.run_ours(std::string("ping -c 3 -i 0.2 -W 3 ") + WireGuardInterop::their_tunnel_ip);
    ASSERT_EQ(outbound.status, 0) << ping(outbound);
    const auto inbound =
        bed.run_theirs(std::string("ping -c 3 -i 0.2 -W 3 ") + WireGuardInterop::our_tunnel_ip);
    EXPECT_EQ(inbound.status, 0) << ping(inbound);

    // TCP both ways, with full-size segments.
    EXPECT_EQ(with_echo_server(bed.their_namespace(), WireGuardInterop::their_tunnel_ip, 7001,
                               [&] {
                                   return tcp_echo_round_trip(bed.our_namespace(),
                                                              WireGuardInterop::their_tunnel_ip,
                                                              7001, 300'000);
                               }),
              "");
    EXPECT_EQ(with_echo_server(bed.our_namespace(), WireGuardInterop::our_tunnel_ip, 7002,
                               [&] {
                                   return tcp_echo_round_trip(bed.their_namespace(),
                                                              WireGuardInterop::our_tunnel_ip, 7002,
                                                              300'000);
                               }),
              "");
    expect_stats_agree(bed);
    // wireguard-go answered; it never had to initiate.
    EXPECT_FALSE(std::filesystem::exists(bed.directory() + "/capture"));
}

TEST(WireGuardInterop, WireGuardGoInitiatesAndItsInitiationIsIdentified) {
    WireGuardInterop bed;
    bed.start_driver();
    const auto inbound =
        bed.run_theirs(std::string("ping -c 3 -i 0.2 -W 3 ") + WireGuardInterop::our_tunnel_ip);
    ASSERT_EQ(inbound.status, 0) << ping(inbound);

    // The initiation wireguard-go sent names its key through the node's gate.
    std::ifstream file(bed.directory() + "/capture", std::ios::binary);
    const base::Bytes initiation((std::istreambuf_iterator<char>(file)),
                                 std::istreambuf_iterator<char>());
    ASSERT_EQ(initiation.size(), 148u);
    const base::Bytes our_private = bed.our_private_key();
    ASSERT_EQ(our_private.size(), 32u);
    const base::Secret<32> key{std::span<const std::uint8_t, 32>(our_private.data(), 32)};
    base::FixedRandom random(1);
    const auto now = std::chrono::steady_clock::now();
    base::ByteArray<wireguard::cookie_reply_size> reply;
    wireguard::HandshakeGate gate(key, random, now);
    const wireguard::GateResult admitted = gate.admit_initiation(now, {}, initiation, reply);
    ASSERT_EQ(admitted.verdict, wireguard::GateVerdict::pass);
    ASSERT_TRUE(admitted.initiation.has_value());
    const auto& initiator = admitted.initiation->initiator();
    EXPECT_EQ(base::Bytes(initiator.begin(), initiator.end()), bed.their_public_key());
    // Under another key the same bytes name nobody.
    base::Secret<32> other;
    other.data()[0] = 1;
    wireguard::HandshakeGate other_gate(other, random, now);
    EXPECT_EQ(other_gate.admit_initiation(now, {}, initiation, reply).verdict,
              wireguard::GateVerdict::invalid_mac);

    EXPECT_EQ(with_echo_server(bed.our_namespace(), WireGuardInterop::our_tunnel_ip, 7003,
                               [&] {
                                   return tcp_echo_round_trip(bed.their_namespace(),
                                                              WireGuardInterop::our_tunnel_ip, 7003,
                                                              300'000);
                               }),
              "");
    const auto outbound =
        bed.run_ours(std::string("ping -c 3 -i 0.2 -W 3 ") + WireGuardInterop::their_tunnel_ip);
    EXPECT_EQ(outbound.status, 0) << ping(outbound);
    expect_stats_agree(bed);
}

}  // namespace
}  // namespace lumenvale::net::testing
