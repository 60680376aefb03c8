// Two real daemons behind port-randomising NATs with no lighthouse they can both reach: they
// meet in an offsite room on the test relay and carry ping and iperf3 through it; the rooms end
// when the relay goes and come back when it returns; a relay whose certificate names another
// host is refused. The networks are the node tests' NAT bed (namespaces, nftables masquerade
// with random ports, coturn for STUN); the relay stands where the lighthouse would.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "lumenvale-base/src/crypto.h"
#include "lumenvale-base/src/hex.h"
#include "lumenvale-base/src/random.h"
#include "lumenvale-net/bin/lumenvaled/tests/child_peer.h"
#include "lumenvale-net/src/node_state.h"
#include "lumenvale-net/tests/support/nat_bed.h"

namespace lumenvale::daemon::testing {
namespace {

using net::testing::NatBed;

constexpr const char* relay_ip = NatBed::lighthouse_ip;  // 192.0.2.2
constexpr const char* relay_port = "4443";

struct Daemon {
    std::string ns, dir;
    base::Secret<32> secret = base::system_random().secret32();
    std::unique_ptr<Peer> process;

    std::string public_hex() const {
        return base::key_to_hex(base::crypto::x25519_public_key(secret));
    }
    std::string overlay() const {
        return net::ipv4_to_string(net::overlay_address(base::crypto::x25519_public_key(secret)));
    }
};

void write_file(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
    ::chmod(path.c_str(), 0600);
}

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
    const std::string root = namespaces.directory();
    const std::string relay_ns = bed.lighthouse().ns;
    const std::string url = std::string("wss://") + relay_ip + ":" + relay_port + "/v1/desktop-relay";
    auto relay_at = [&](const std::string& name) {
        return std::make_unique<Peer>(std::vector<std::string>{
            "/usr/bin/ip", "netns", "exec", relay_ns, LV_TEST_RELAY, "--listen",
            std::string(relay_ip) + ":" + relay_port, "--name", name, "--ca-dir", root + "/ca"});
    };
    auto relay = relay_at(relay_ip);
    ASSERT_TRUE(relay->wait_line("listening "));

    Daemon a, b;
    a.ns = bed.a().ns;
    b.ns = bed.b().ns;
    for (Daemon* d : {&a, &b}) {
        // The bed made a TUN device for its node driver; the daemon brings its own.
        namespaces.must("ip -n " + d->ns + " link del lvn0");
        d->dir = root + "/" + d->ns;
        ::mkdir(d->dir.c_str(), 0700);
        write_file(d->dir + "/key", base::key_to_hex(d->secret.span()));
        write_file(d->dir + "/hosts", "127.0.0.1\tlocalhost\n");
    }
    write_file(a.dir + "/peers.json", "{\"peers\":[{\"name\":\"bee\",\"public_key\":\"" +
                                          b.public_hex() + "\",\"offsite\":true}]}");
    write_file(b.dir + "/peers.json", "{\"peers\":[{\"name\":\"ay\",\"public_key\":\"" +
                                          a.public_hex() + "\",\"offsite\":true}]}");
    const std::map<std::string, std::string> env = {
        {"LV_RELAY_URL", url},
        {"LV_RELAY_ROOTS", root + "/ca/ca.pem"},
        {"LV_STUN_SERVERS", "192.0.2.1:3478"},
    };
    for (Daemon* d : {&a, &b}) {
        d->process = std::make_unique<Peer>(
            std::vector<std::string>{"/usr/bin/ip", "netns", "exec", d->ns, LV_DAEMON_PROGRAM,
                                     "--dir", d->dir, "--hosts", d->dir + "/hosts"},
            env);
    }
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
    relay = relay_at(relay_ip);
    ASSERT_TRUE(relay->wait_line("listening "));
    ASSERT_TRUE(relay->wait_line("ready "));
    EXPECT_TRUE(eventually(namespaces, a.ns, "ping -c 1 -W 1 " + b.overlay()));

    // A relay whose certificate names another host: the daemons refuse it and no room opens.
    relay->stop();
    EXPECT_TRUE(eventually(namespaces, a.ns, "ping -c 1 -W 1 " + b.overlay(), false));
    relay = relay_at("192.0.2.99");
    ASSERT_TRUE(relay->wait_line("listening "));
    ASSERT_TRUE(relay->wait_line("tls-failed "));
    ASSERT_TRUE(relay->wait_line("tls-failed "));
    relay->stop();
    for (const auto& line : relay->lines()) EXPECT_FALSE(line.starts_with("ready ")) << line;
}

}  // namespace
}  // namespace lumenvale::daemon::testing
