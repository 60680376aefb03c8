// Our WireGuard session against wireguard-go across two network namespaces.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <thread>

#include "lumenvale-base/src/crypto.h"
#include "lumenvale-base/src/random.h"
#include "lumenvale-base/tests/support/fixed_random.h"
#include "lumenvale-net/src/wireguard_cookie.h"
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

sockaddr_in ipv4(const char* address, std::uint16_t port) {
    sockaddr_in out{};
    out.sin_family = AF_INET;
    out.sin_port = htons(port);
    inet_pton(AF_INET, address, &out.sin_addr);
    return out;
}

// A UDP socket bound in `name` with room for a long burst.
int bound_udp(const std::string& name, const char* address, std::uint16_t port) {
    int fd = -1;
    in_namespace(name, [&] {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int bytes = 8 << 20;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes);
        setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &bytes, sizeof bytes);
        const sockaddr_in at = ipv4(address, port);
        if (bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0)
            throw std::runtime_error("bind");
    });
    return fd;
}

TEST(WireGuardInterop, NineHundredOnePacketsSentBeforeTheFirstHandshakeAllArriveInOrder) {
    WireGuardInterop bed;
    // The burst must reach each side whole: the TUN device's queue holds it all, and so does
    // wireguard-go's socket.
    ASSERT_EQ(bed.run_ours("ip link set lvwt txqueuelen 4096").status, 0);
    ASSERT_GE(bed.enlarge_their_receive_buffers(8 << 20), 1);
    bed.start_driver();
    const int receiver = bound_udp(bed.their_namespace(), WireGuardInterop::their_tunnel_ip, 7200);
    const int sender = bound_udp(bed.our_namespace(), WireGuardInterop::our_tunnel_ip, 7201);
    const sockaddr_in to = ipv4(WireGuardInterop::their_tunnel_ip, 7200);
    // The fragments of a 1 MiB datagram: 901 packets, the first one starting the handshake.
    constexpr std::uint32_t count = 901;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::array<std::uint8_t, 64> payload{};
        std::memcpy(payload.data(), &i, sizeof i);
        ASSERT_EQ(sendto(sender, payload.data(), payload.size(), 0,
                         reinterpret_cast<const sockaddr*>(&to), sizeof to),
                  static_cast<ssize_t>(payload.size()))
            << i;
    }
    std::vector<std::uint32_t> arrived;
    pollfd ready{receiver, POLLIN, 0};
    while (arrived.size() < count && poll(&ready, 1, 5000) == 1) {
        std::array<std::uint8_t, 64> payload{};
        if (recv(receiver, payload.data(), payload.size(), 0) != 64) break;
        std::uint32_t sequence = 0;
        std::memcpy(&sequence, payload.data(), sizeof sequence);
        arrived.push_back(sequence);
    }
    close(sender);
    close(receiver);
    std::vector<std::uint32_t> expected(count);
    for (std::uint32_t i = 0; i < count; ++i) expected[i] = i;
    const auto ours = bed.our_stats();
    const auto theirs = bed.their_stats();
    EXPECT_EQ(arrived.size(), count)
        << "we sent " << ours.tx << " bytes, they received " << theirs.rx
        << "; datagrams dropped on their side: "
        << udp_receive_drops(bed.run_theirs("cat /proc/net/snmp"))
        << ", on ours: " << udp_receive_drops(bed.run_ours("cat /proc/net/snmp"));
    EXPECT_EQ(arrived, expected);
}

// Loss of a ping run, from its summary line.
int ping_loss_percent(const std::string& output) {
    std::smatch match;
    if (!std::regex_search(output, match, std::regex(R"((\d+)% packet loss)"))) return -1;
    return std::stoi(match[1].str());
}

TEST(WireGuardInterop, InitiationFloodFromAStrangerMovesNoPathAndStaysQuiet) {
    WireGuardInterop bed;
    bed.start_driver();
    ASSERT_EQ(
        bed.run_ours(std::string("ping -c 1 -W 3 ") + WireGuardInterop::their_tunnel_ip).status, 0);
    // The stranger knows only our public key, and sends from another address of their side.
    ASSERT_EQ(bed.run_theirs("ip addr add 192.168.77.3/24 dev lvvb").status, 0);
    const base::Bytes our_private = bed.our_private_key();
    ASSERT_EQ(our_private.size(), 32u);
    const base::ByteArray<32> our_public = base::crypto::x25519_public_key(
        base::Secret<32>{std::span<const std::uint8_t, 32>(our_private.data(), 32)});
    const int stranger = bound_udp(bed.their_namespace(), "192.168.77.3", 40000);
    const sockaddr_in driver = ipv4(WireGuardInterop::our_outer_ip, WireGuardInterop::our_port);

    std::atomic<bool> flooding{true};
    std::atomic<int> cookies{0};
    std::thread flood([&] {
        wireguard::MacSigner signer(our_public);
        base::FixedRandom random(17);
        const auto start = std::chrono::steady_clock::now();
        // 30 initiations a second for 3 s, then 200 a second.
        for (int sent = 0; flooding; ++sent) {
            const auto elapsed = std::chrono::steady_clock::now() - start;
            const auto gap = elapsed < 3s ? 33ms : 5ms;
            base::Bytes message(wireguard::handshake_initiation_size);
            random.fill(message);
            message[0] = 1, message[1] = message[2] = message[3] = 0;
            signer.sign(message, std::chrono::steady_clock::now());
            sendto(stranger, message.data(), message.size(), 0,
                   reinterpret_cast<const sockaddr*>(&driver), sizeof driver);
            std::array<std::uint8_t, 256> reply{};
            while (recv(stranger, reply.data(), reply.size(), MSG_DONTWAIT) == 64) ++cookies;
            std::this_thread::sleep_for(gap);
        }
    });
    // Pings through the tunnel during the flood and after it.
    const auto during =
        bed.run_ours(std::string("ping -q -c 60 -i 0.1 -W 2 ") + WireGuardInterop::their_tunnel_ip);
    flooding = false;
    flood.join();
    const auto after =
        bed.run_ours(std::string("ping -q -c 20 -i 0.1 -W 2 ") + WireGuardInterop::their_tunnel_ip);
    close(stranger);
    EXPECT_EQ(ping_loss_percent(during.output), 0) << during.output;
    EXPECT_EQ(ping_loss_percent(after.output), 0) << after.output;
    // Under load, the stranger got cookie replies at its own address, and nothing else moved.
    EXPECT_GT(cookies.load(), 0);
    std::ifstream log(bed.directory() + "/driver.log");
    const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_LE(std::count(text.begin(), text.end(), '\n'), 2) << text;
}

}  // namespace
}  // namespace lumenvale::net::testing
