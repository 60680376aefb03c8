// Two real daemons behind port-randomising NATs with no lighthouse they can both reach: they
// meet in an offsite room on the test relay and carry ping and iperf3 through it; the rooms end
// when the relay goes and come back when it returns; a relay whose certificate names another
// host is refused. The networks are the node tests' NAT bed (namespaces, nftables masquerade
// with random ports, coturn for STUN); the relay stands where the lighthouse would.
#include <gtest/gtest.h>
#include <unistd.h>

#include <iostream>

#include "lumenvale-net/bin/lumenvaled/tests/netns/offsite_daemons.h"

namespace lumenvale::daemon::testing {
namespace {

using net::testing::NatBed;

// Polls a command until it succeeds; the count only bounds a hang, it is not the event.
bool eventually(const net::testing::Namespaces& namespaces, const std::string& ns,
                const std::string& command, bool want_success = true) {
    for (int i = 0; i < 60; ++i) {
        if ((namespaces.run(ns, command).status == 0) == want_success) return true;
        ::usleep(250'000);
    }
    return false;
}

TEST(OffsiteThroughNat, PingAndIperfThroughTheRelayWhichComesAndGoes) {
    NatBed bed(NatBed::Nat::port_randomising, NatBed::Nat::port_randomising);
    const auto& namespaces = bed.namespaces();
    OffsiteDaemons daemons(bed);
    const OffsiteDaemon& a = daemons.a;
    const OffsiteDaemon& b = daemons.b;
    auto relay = daemons.start_relay();
    ASSERT_TRUE(relay->wait_line("listening "));
    daemons.start();
    // The room opens: both daemons reached the relay with the same token in opposite roles.
    ASSERT_TRUE(relay->wait_line("ready "));
    ASSERT_TRUE(eventually(namespaces, a.ns, "ping -c 1 -W 1 " + b.overlay()))
        << net::testing::run_command(std::string(LV_DAEMON_PROGRAM) + " status --dir " + a.dir).output
        << net::testing::run_command(std::string(LV_DAEMON_PROGRAM) + " status --dir " + b.dir).output;
    EXPECT_EQ(namespaces.run(a.ns, "ping -c 5 -i 0.2 -W 2 " + b.overlay()).status, 0);

    // iperf3 through the room.
    auto server = std::make_unique<Peer>(std::vector<std::string>{
        "/usr/bin/ip", "netns", "exec", b.ns, "/usr/bin/iperf3", "-s", "-B", b.overlay(), "-1"});
    ASSERT_TRUE(eventually(namespaces, b.ns, "ss -ltn | grep -q ':5201'"));
    const auto iperf = namespaces.run(a.ns, "iperf3 -c " + b.overlay() + " -t 3 -f m");
    EXPECT_EQ(iperf.status, 0) << iperf.output;
    std::cout << iperf.output.substr(iperf.output.rfind("receiver") > 200
                                         ? iperf.output.rfind("receiver") - 200
                                         : 0);

    // The relay goes: the rooms end and nothing gets through; it comes back: they return.
    relay->stop();
    EXPECT_TRUE(eventually(namespaces, a.ns, "ping -c 1 -W 1 " + b.overlay(), false));
    relay = daemons.start_relay();
    ASSERT_TRUE(relay->wait_line("listening "));
    ASSERT_TRUE(relay->wait_line("ready "));
    EXPECT_TRUE(eventually(namespaces, a.ns, "ping -c 1 -W 1 " + b.overlay()));

    // A relay whose certificate names another host: the daemons refuse it and no room opens.
    relay->stop();
    EXPECT_TRUE(eventually(namespaces, a.ns, "ping -c 1 -W 1 " + b.overlay(), false));
    relay = daemons.start_relay("192.0.2.99");
    ASSERT_TRUE(relay->wait_line("listening "));
    ASSERT_TRUE(relay->wait_line("tls-failed "));
    ASSERT_TRUE(relay->wait_line("tls-failed "));
    relay->stop();
    for (const auto& line : relay->lines()) EXPECT_FALSE(line.starts_with("ready ")) << line;
}

}  // namespace
}  // namespace lumenvale::daemon::testing
