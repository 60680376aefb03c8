// Offsite rooms and the join, each beside its reference in the same run. Needs root.
//
// Throughput: the offsite NAT test's networks (two devices behind port-randomising NATs, the
// test relay where the lighthouse would stand) with two lumenvaled daemons meeting in an offsite
// room. Each round runs, one after the other, iperf3 from A to B through the room, then a bare
// stream through the same relay in the same namespaces: two relay clients of one room (this
// program, in its --stream-send and --stream-receive roles) with TLS and WebSocket and nothing
// else, one writing binary messages as fast as it can, the other counting what arrives. The
// bare stream runs twice: with 1312-byte messages (one tunnel packet of MTU 1280 plus the 32
// bytes WireGuard adds, what the room carries per message) and with 65535-byte messages (the
// largest a room takes, the relay path's ceiling). The end prints the median ratios
// room / bare stream.
//
// Join: per round, `lumenvaled join` against a fresh fake Mac on loopback (process start to
// exit: invite, handshake, redeemInvite, meshJoin, meshIdentity, peers.json written), then the
// handshake alone against another fresh fake Mac (this program in its --handshake role: process
// start, invite, TCP, the client half of the handshake, exit). The end prints the median ratio.
//
//   bench-relay_rooms [rounds, default 3] [seconds per throughput run, default 5]
//                     [joins per round, default 5]
// Build it first (it brings the daemon, the test relay and the fake Mac along):
//   cmake --preset bench && cmake --build --preset bench -j3 --target bench-relay_rooms
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "lumenvale-base/src/hex.h"
#include "lumenvale-base/src/random.h"
#include "lumenvale-net/bin/lumenvaled/join_link.h"
#include "lumenvale-net/bin/lumenvaled/relay_room.h"
#include "lumenvale-net/bin/lumenvaled/tests/child_peer.h"
#include "lumenvale-net/bin/lumenvaled/tests/netns/offsite_daemons.h"
#include "lumenvale-net/src/join_invite.h"
#include "lumenvale-net/tests/support/nat_bed.h"
#include "lumenvale-proto/src/handshake.h"

using namespace lumenvale;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;
using daemon::testing::Peer;
using net::testing::NatBed;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t datagram_message_bytes = 1280 + 32;
constexpr std::size_t largest_message_bytes = 65535;

std::string self_program() {
    return fs::read_symlink("/proc/self/exe").string();
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
    ::chmod(path.c_str(), 0600);
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    if (n == 0) return 0;
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

[[noreturn]] void fail(const std::string& text) {
    std::cerr << "bench-relay_rooms: " << text << std::endl;
    std::exit(1);
}

// ---- The child roles ----

// Opens a room on the relay and waits for "ready"; exits on failure.
asio::awaitable<void> open_room(daemon::RelayRoom& room, const std::string& url,
                                const std::string& token, const std::string& role) {
    auto opened = co_await room.open(url, token, role, daemon::room_relay_limits);
    if (!opened) fail(role + ": " + opened.error());
    auto first = co_await daemon::read_first_relay_message(room);
    if (!first) fail(role + ": " + first.error());
    if (!daemon::is_ready_message(*first)) fail(role + ": " + daemon::render_relay_message(*first));
}

asio::awaitable<void> stream_send(daemon::RelayRoom& room, std::string url, std::string token,
                                  std::size_t message_bytes) {
    co_await open_room(room, url, token, "client");
    std::cout << "ready" << std::endl;
    const base::Bytes message(message_bytes, 0x5A);
    for (;;) {
        auto written = co_await room.write(message);
        if (!written) break;  // the receiver left and the room ended
    }
}

asio::awaitable<void> stream_receive(daemon::RelayRoom& room, std::string url, std::string token,
                                     double seconds) {
    co_await open_room(room, url, token, "host");
    std::cout << "ready" << std::endl;
    base::Bytes buffer;
    std::uint64_t bytes = 0;
    Clock::time_point start{};
    bool started = false;
    for (;;) {
        auto message = co_await daemon::read_relay_message(room, buffer);
        if (!message) fail("receive: " + message.error());
        if (message->kind != daemon::RelayMessage::Kind::binary) continue;
        const auto now = Clock::now();
        if (!started) {
            // The clock starts with the first message; that message is not counted.
            started = true;
            start = now;
            continue;
        }
        bytes += message->payload.size();
        const double elapsed = std::chrono::duration<double>(now - start).count();
        if (elapsed >= seconds) {
            std::cout << "received " << bytes << " " << elapsed << std::endl;
            room.abort();
            co_return;
        }
    }
}

int run_stream_role(bool send, const std::string& url, const std::string& roots_file,
                    const std::string& token, const std::string& amount) {
    asio::io_context io(1);
    daemon::RelayTrust trust;
    trust.roots_pem = read_file(roots_file);
    daemon::RelayRoom room(io.get_executor(), trust);
    if (send) {
        asio::co_spawn(io, stream_send(room, url, token, std::stoul(amount)), asio::detached);
    } else {
        asio::co_spawn(io, stream_receive(room, url, token, std::stod(amount)), asio::detached);
    }
    io.run();
    return 0;
}

// The client half of the handshake against the invite's address, and nothing more.
int run_handshake_role(const std::string& text) {
    const double now = std::chrono::duration<double>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    auto invite = net::parse_invite(text, now);
    if (!invite || !invite->address) fail("handshake: not a direct invite");
    asio::io_context io(1);
    int status = 1;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            base::Secret<32> secret = base::system_random().secret32();
            const proto::Identity identity = proto::identity_from_secret(secret, "Bench PC");
            tcp::socket socket(io);
            auto [error] = co_await socket.async_connect(
                tcp::endpoint(asio::ip::make_address(*invite->address), invite->port),
                asio::as_tuple(asio::use_awaitable));
            if (error) fail("handshake: " + error.message());
            socket.set_option(tcp::no_delay(true));
            daemon::JoinTransport transport(std::move(socket));
            auto link = co_await daemon::join_client_handshake(transport, identity, invite->host);
            if (!link) fail("handshake: " + link.error());
            status = 0;
        },
        asio::detached);
    io.run();
    return status;
}

// ---- Throughput ----

bool eventually(const net::testing::Namespaces& namespaces, const std::string& ns,
                const std::string& command) {
    for (int i = 0; i < 240; ++i) {
        if (namespaces.run(ns, command).status == 0) return true;
        ::usleep(250'000);
    }
    return false;
}

// The received rate of an iperf3 run's JSON report, in Mbit/s.
double iperf_mbits(const std::string& json) {
    const auto at = json.find("\"sum_received\"");
    if (at == std::string::npos) fail("iperf3 gave no result:\n" + json);
    const auto key = json.find("\"bits_per_second\"", at);
    const auto colon = json.find(':', key);
    return std::stod(json.substr(colon + 1)) / 1e6;
}

double bare_stream_mbits(const net::testing::Namespaces& namespaces, const std::string& from_ns,
                         const std::string& to_ns, const std::string& url,
                         const std::string& roots, std::size_t message_bytes, int seconds) {
    const std::string token = daemon::relay_bearer_token(
        daemon::room_id_label, base::system_random().secret32().span());
    const std::string self = self_program();
    Peer receiver({"/usr/bin/ip", "netns", "exec", to_ns, self, "--stream-receive", url, roots,
                   token, std::to_string(seconds)});
    Peer sender({"/usr/bin/ip", "netns", "exec", from_ns, self, "--stream-send", url, roots, token,
                 std::to_string(message_bytes)});
    if (!receiver.wait_line("ready") || !sender.wait_line("ready")) fail("no bare room");
    const auto result = receiver.wait_line("received ");
    if (!result) fail("the bare stream ended early");
    std::istringstream fields(*result);
    double bytes = 0, elapsed = 0;
    fields >> bytes >> elapsed;
    (void)namespaces;
    return bytes * 8 / elapsed / 1e6;
}

void throughput(int rounds, int seconds) {
    NatBed bed(NatBed::Nat::port_randomising, NatBed::Nat::port_randomising);
    const auto& namespaces = bed.namespaces();
    const std::string root = namespaces.directory();
    daemon::testing::OffsiteDaemons daemons(bed);
    const auto& a = daemons.a;
    const auto& b = daemons.b;
    const std::string& url = daemons.url();
    auto relay = daemons.start_relay();
    if (!relay->wait_line("listening ")) fail("the test relay did not start");
    daemons.start();
    if (!relay->wait_line("ready ")) fail("the daemons' room did not open");
    if (!eventually(namespaces, a.ns, "ping -c 1 -W 1 " + b.overlay())) fail("no ping through the room");
    Peer iperf_server({"/usr/bin/ip", "netns", "exec", b.ns, "/usr/bin/iperf3", "-s", "-B",
                       b.overlay(), "--logfile", root + "/iperf-server.log"});
    if (!eventually(namespaces, b.ns, "ss -ltn | grep -q ':5201'")) fail("no iperf3 server");

    std::printf("load average before: %s", read_file("/proc/loadavg").c_str());
    std::printf("%-6s %-28s %12s\n", "round", "case", "Mbit/s");
    std::vector<double> small_ratios, large_ratios;
    const std::string& roots = daemons.roots();
    for (int round = 1; round <= rounds; ++round) {
        const auto run = namespaces.run(
            a.ns, "iperf3 -c " + b.overlay() + " -t " + std::to_string(seconds) + " -J");
        if (run.status != 0) fail("iperf3 through the room failed:\n" + run.output);
        const double room = iperf_mbits(run.output);
        std::printf("%-6d %-28s %12.1f\n", round, "iperf3 through the room", room);
        const double small = bare_stream_mbits(namespaces, a.ns, b.ns, url, roots,
                                               datagram_message_bytes, seconds);
        std::printf("%-6d %-28s %12.1f\n", round, "bare stream, 1312 B messages", small);
        const double large = bare_stream_mbits(namespaces, a.ns, b.ns, url, roots,
                                               largest_message_bytes, seconds);
        std::printf("%-6d %-28s %12.1f\n", round, "bare stream, 65535 B messages", large);
        small_ratios.push_back(room / small);
        large_ratios.push_back(room / large);
        std::printf("round %d: room / bare stream: %.2f (1312 B), %.2f (65535 B)\n", round,
                    small_ratios.back(), large_ratios.back());
        std::fflush(stdout);
    }
    std::printf("median room / bare stream: %.2f (1312 B messages), %.2f (65535 B messages)\n",
                median(small_ratios), median(large_ratios));
    std::printf("load average after: %s", read_file("/proc/loadavg").c_str());
    iperf_server.stop();
    a.process->stop();
    b.process->stop();
    relay->stop();
}

// ---- Join time ----

// Wall time of one program from its start to its exit, in ms; exits on failure.
double timed_run(const std::vector<std::string>& argv) {
    const auto start = Clock::now();
    const auto result = daemon::testing::run_program(argv);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (result.status != 0) fail(argv[0] + " failed: " + result.err);
    return ms;
}

struct FakeMac {
    std::unique_ptr<Peer> peer;
    std::string invite;
};
FakeMac start_mac() {
    FakeMac mac;
    const std::string mesh_key = base::key_to_hex(base::system_random().secret32().span());
    mac.peer = std::make_unique<Peer>(
        std::vector<std::string>{LV_FAKE_MAC, "--mesh-key", mesh_key, "--name", "Bench Mac"});
    if (!mac.peer->wait_line("listening ")) fail("the fake Mac did not start");
    mac.invite = mac.peer->wait_line("invite ").value_or("");
    return mac;
}

void join_time(int rounds, int joins) {
    const std::string self = self_program();
    std::printf("load average before: %s", read_file("/proc/loadavg").c_str());
    std::printf("%-6s %16s %16s %8s\n", "round", "join p50 ms", "handshake p50 ms", "ratio");
    std::vector<double> ratios;
    for (int round = 1; round <= rounds; ++round) {
        std::vector<double> join_ms, handshake_ms;
        for (int i = 0; i < joins; ++i) {
            {
                daemon::testing::TempFolder temp;
                const std::string dir = temp.path() + "/lumenvale";
                ::mkdir(dir.c_str(), 0700);
                write_file(dir + "/key", base::key_to_hex(base::system_random().secret32().span()));
                FakeMac mac = start_mac();
                join_ms.push_back(timed_run(
                    {LV_DAEMON_PROGRAM, "join", "--dir", dir, "--name", "Bench PC", mac.invite}));
                mac.peer->stop();
            }
            {
                FakeMac mac = start_mac();
                handshake_ms.push_back(timed_run({self, "--handshake", mac.invite}));
                mac.peer->stop();
            }
        }
        const double join = median(join_ms), handshake = median(handshake_ms);
        ratios.push_back(join / handshake);
        std::printf("%-6d %16.2f %16.2f %8.2f\n", round, join, handshake, ratios.back());
        std::fflush(stdout);
    }
    std::printf("median join / handshake alone: %.2f\n", median(ratios));
    std::printf("load average after: %s", read_file("/proc/loadavg").c_str());
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 5 && (args[0] == "--stream-send" || args[0] == "--stream-receive")) {
        return run_stream_role(args[0] == "--stream-send", args[1], args[2], args[3], args[4]);
    }
    if (args.size() == 2 && args[0] == "--handshake") return run_handshake_role(args[1]);
    const int rounds = args.size() > 0 ? std::stoi(args[0]) : 3;
    const int seconds = args.size() > 1 ? std::stoi(args[1]) : 5;
    const int joins = args.size() > 2 ? std::stoi(args[2]) : 5;
    if (::geteuid() != 0) fail("needs root (network namespaces)");
    std::cout << "== iperf3 through an offsite room against a bare stream through the same relay"
              << std::endl;
    throughput(rounds, seconds);
    std::cout << "== join against the handshake alone" << std::endl;
    join_time(rounds, joins);
    return 0;
}
