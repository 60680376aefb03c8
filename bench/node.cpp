// The peer node's hot paths beside the bare WireGuard session they wrap, in one program so the
// ratios come from one run: sending a 1420-byte inner packet (`send_tunnel_packet` on a peer
// with a direct path) against the session's encapsulate, receiving one (`handle_udp_datagram`
// to `tun_queue`) against the session's decapsulate; the node on this machine's loopback sockets
// (a batch sent with `send_queued_packets`, read by `node_step`) against the same datagrams on
// bare sockets; node ticks with 10 to 10000 peers; and the memory a peer costs.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "lumenvale-base/src/random.h"
#include "lumenvale-base/tests/support/fixed_random.h"
#include "lumenvale-net/src/ip.h"
#include "lumenvale-net/src/net.h"
#include "lumenvale-net/src/node_input.h"
#include "lumenvale-net/src/node_send.h"
#include "lumenvale-net/src/node_session.h"
#include "lumenvale-net/src/node_state.h"
#include "lumenvale-net/src/node_tick.h"
#include "lumenvale-net/src/wireguard.h"
#include "lumenvale-net/tests/support/fixed_session_pair.h"
#include "platform/src/net_system.h"

namespace {

using namespace lumenvale;
using namespace lumenvale::net;
using namespace std::chrono_literals;

constexpr std::size_t packet_size = 1420;

base::Secret<32> secret_of(std::uint64_t seed) {
    base::FixedRandom random(seed);
    return random.secret32();
}

SocketAddress address_of(std::uint32_t i) {
    return SocketAddress::v4({198, 18, std::uint8_t(i >> 8), std::uint8_t(i)}, 41641);
}

// Delivers each node's queued datagrams to the other until both are quiet.
void pump(Node& a, const SocketAddress& a_at, Node& b, const SocketAddress& b_at, Time now) {
    for (int round = 0; round < 10 && (!a.outgoing.empty() || !b.outgoing.empty()); ++round) {
        for (auto [from, from_at, to] : {std::tuple{&a, a_at, &b}, std::tuple{&b, b_at, &a}}) {
            auto queued = std::move(from->outgoing);
            from->outgoing.clear();
            for (const auto& packet : queued)
                handle_udp_datagram(*to, now, 0, from_at, packet.payload);
        }
    }
    a.tun_queue.clear();
    b.tun_queue.clear();
}

// Two nodes with a handshake done and a direct path each way.
struct Pair {
    Pair() {
        NodeConfig ca, cb;
        ca.private_key = secret_of(1);
        cb.private_key = secret_of(2);
        a = new_node(std::move(ca), now, random);
        b = new_node(std::move(cb), now, random);
        PeerSpec to_b;
        to_b.public_key = b.public_key;
        to_b.endpoint = b_at;
        add_peer(a, to_b, now);
        PeerSpec to_a;
        to_a.public_key = a.public_key;
        to_a.endpoint = a_at;
        add_peer(b, to_a, now);
        packet = *build_ipv4_udp_packet(a.overlay_ip, b.overlay_ip, 5000, 5000,
                                        base::Bytes(packet_size - 28, 0x5a));
        send_tunnel_packet(a, now, packet);
        pump(a, a_at, b, b_at, now);
        send_tunnel_packet(a, now, packet);
        pump(a, a_at, b, b_at, now);
    }
    bool ready() const {
        return find_peer(a, b.public_key)->direct_path && find_peer(b, a.public_key)->direct_path;
    }
    base::FixedRandom random{7};
    Time now = Time{} + std::chrono::hours{1};
    SocketAddress a_at = address_of(1), b_at = address_of(2);
    Node a, b;
    base::Bytes packet;
};

void BM_NodeSend1420(benchmark::State& state) {
    Pair pair;
    if (!pair.ready()) return state.SkipWithError("no path");
    for (auto _ : state) {
        send_tunnel_packet(pair.a, pair.now, pair.packet);
        if (pair.a.outgoing.size() != 1) return state.SkipWithError("not one datagram");
        benchmark::DoNotOptimize(pair.a.outgoing.front().payload.data());
        pair.a.outgoing.clear();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * packet_size));
}
BENCHMARK(BM_NodeSend1420);

void BM_SessionEncapsulate1420(benchmark::State& state) {
    wireguard::testing::FixedSessionPair pair(3);
    if (!pair.handshake()) return state.SkipWithError("handshake failed");
    base::Bytes buffer(wireguard::send_headroom + packet_size + wireguard::send_tailroom, 0x5a);
    buffer[wireguard::send_headroom] = 0x45;
    buffer[wireguard::send_headroom + 2] = std::uint8_t(packet_size >> 8);
    buffer[wireguard::send_headroom + 3] = std::uint8_t(packet_size);
    const auto now = pair.clock.now();
    for (auto _ : state) {
        wireguard::Packet slot{buffer, wireguard::send_headroom, packet_size};
        const auto result = pair.a->encapsulate(now, {&slot, 1});
        if (result.sealed != 1) return state.SkipWithError("not sealed");
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * packet_size));
}
BENCHMARK(BM_SessionEncapsulate1420);

void BM_NodeReceive1420(benchmark::State& state) {
    Pair pair;
    if (!pair.ready()) return state.SkipWithError("no path");
    constexpr std::size_t round = 4096;
    std::vector<base::Bytes> messages;
    std::size_t next = round;
    for (auto _ : state) {
        if (next == round) {
            state.PauseTiming();
            messages.clear();
            for (std::size_t i = 0; i < round; ++i) {
                send_tunnel_packet(pair.a, pair.now, pair.packet);
                messages.push_back(std::move(pair.a.outgoing.front().payload));
                pair.a.outgoing.clear();
            }
            next = 0;
            state.ResumeTiming();
        }
        handle_udp_datagram_in_place(pair.b, pair.now, 0, pair.a_at, messages[next++]);
        if (pair.b.tun_queue.size() != 1) return state.SkipWithError("not delivered");
        pair.b.tun_queue.clear();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * packet_size));
}
BENCHMARK(BM_NodeReceive1420);

void BM_SessionDecapsulate1420(benchmark::State& state) {
    wireguard::testing::FixedSessionPair pair(3);
    if (!pair.handshake()) return state.SkipWithError("handshake failed");
    const auto now = pair.clock.now();
    constexpr std::size_t round = 4096;
    std::vector<base::Bytes> buffers;
    std::vector<wireguard::Packet> messages(round);
    std::size_t next = round;
    for (auto _ : state) {
        if (next == round) {
            state.PauseTiming();
            base::Bytes buffer(wireguard::send_headroom + packet_size + wireguard::send_tailroom,
                               0x5a);
            buffer[wireguard::send_headroom] = 0x45;
            buffer[wireguard::send_headroom + 2] = std::uint8_t(packet_size >> 8);
            buffer[wireguard::send_headroom + 3] = std::uint8_t(packet_size);
            buffers.assign(round, buffer);
            for (std::size_t i = 0; i < round; ++i)
                messages[i] = {buffers[i], wireguard::send_headroom, packet_size};
            if (pair.a->encapsulate(now, messages).sealed != round)
                return state.SkipWithError("not sealed");
            next = 0;
            state.ResumeTiming();
        }
        const auto result = pair.b->decapsulate(now, {}, messages[next++]);
        if (result.kind != wireguard::ReceiveKind::packet) return state.SkipWithError("not opened");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * packet_size));
}
BENCHMARK(BM_SessionDecapsulate1420);

constexpr std::size_t socket_batch = 64;
// A data message: the inner packet, its 16-byte header and 16-byte tag.
constexpr std::size_t message_size = packet_size + 32;

// Two nodes on loopback sockets of this machine with a handshake done, a first packet delivered
// and a direct path each way, all over those sockets.
struct BoundPair {
    BoundPair() {
        a = bind(1);
        b = bind(2);
        if (!a || !b) return;
        PeerSpec to_b;
        to_b.public_key = b->node.public_key;
        to_b.endpoint = SocketAddress::v4({127, 0, 0, 1}, b->sockets.bound_port);
        add_peer(a->node, to_b, clock.now());
        PeerSpec to_a;
        to_a.public_key = a->node.public_key;
        to_a.endpoint = SocketAddress::v4({127, 0, 0, 1}, a->sockets.bound_port);
        add_peer(b->node, to_a, clock.now());
        packet = *build_ipv4_udp_packet(a->node.overlay_ip, b->node.overlay_ip, 5000, 5000,
                                        base::Bytes(packet_size - 28, 0x5a));
        for (int round = 0; round < 1000 && !delivered; ++round) {
            if (round % 20 == 0) send_tunnel_packet(a->node, clock.now(), packet);
            send_queued_packets(*a);
            (void)node_step(*b);
            (void)node_step(*a);
            delivered = !b->node.tun_queue.empty();
            a->node.tun_queue.clear();
            b->node.tun_queue.clear();
            usleep(1000);
        }
    }
    std::optional<BoundNode> bind(std::uint64_t seed) {
        NodeConfig config;
        config.private_key = secret_of(seed);
        config.listen_address = SocketAddress::v4({127, 0, 0, 1}, 0);
        auto bound = bind_node(std::move(config), platform::system_net(), clock, random);
        if (!bound) return std::nullopt;
        return std::move(*bound);
    }
    bool ready() const {
        return delivered && find_peer(a->node, b->node.public_key)->direct_path &&
               find_peer(b->node, a->node.public_key)->direct_path;
    }
    const base::Clock& clock = base::system_clock();
    base::FixedRandom random{5};
    std::optional<BoundNode> a, b;
    base::Bytes packet;
    bool delivered = false;
};

void BM_NodeSocketsBatch1420(benchmark::State& state) {
    BoundPair pair;
    if (!pair.ready()) return state.SkipWithError("no path over loopback");
    std::int64_t delivered = 0;
    for (auto _ : state) {
        for (std::size_t i = 0; i < socket_batch; ++i)
            send_tunnel_packet(pair.a->node, pair.clock.now(), pair.packet);
        send_queued_packets(*pair.a);
        if (!node_step(*pair.b)) return state.SkipWithError("read failed");
        delivered += static_cast<std::int64_t>(pair.b->node.tun_queue.size());
        pair.b->node.tun_queue.clear();
        pair.b->node.events.clear();
        pair.b->node.datagrams.clear();
    }
    state.SetItemsProcessed(delivered);
    state.SetBytesProcessed(delivered * static_cast<std::int64_t>(packet_size));
}
BENCHMARK(BM_NodeSocketsBatch1420);

// The same batch of datagrams of a data message's size between two bare loopback sockets:
// only the system's sendto and recvfrom.
void BM_BareSocketsBatch1452(benchmark::State& state) {
    const int sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int receiver = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int buffer_bytes = socket_buffer_bytes;
    ::setsockopt(receiver, SOL_SOCKET, SO_RCVBUF, &buffer_bytes, sizeof buffer_bytes);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    if (::bind(receiver, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        ::getsockname(receiver, reinterpret_cast<sockaddr*>(&at), &size) != 0) {
        return state.SkipWithError("no loopback socket");
    }
    base::Bytes message(message_size, 0x5a);
    base::Bytes buffer(receive_buffer_bytes);
    std::int64_t delivered = 0;
    for (auto _ : state) {
        for (std::size_t i = 0; i < socket_batch; ++i) {
            (void)::sendto(sender, message.data(), message.size(), MSG_NOSIGNAL,
                           reinterpret_cast<sockaddr*>(&at), sizeof at);
        }
        for (;;) {
            sockaddr_storage from{};
            socklen_t from_size = sizeof from;
            if (::recvfrom(receiver, buffer.data(), buffer.size(), 0,
                           reinterpret_cast<sockaddr*>(&from), &from_size) < 0)
                break;
            ++delivered;
        }
    }
    ::close(sender);
    ::close(receiver);
    state.SetItemsProcessed(delivered);
    state.SetBytesProcessed(delivered * static_cast<std::int64_t>(packet_size));
}
BENCHMARK(BM_BareSocketsBatch1452);

// A node with `count` peers, each with a completed handshake and a direct path, as a busy
// lighthouse or a large private network has them.
struct Crowd {
    explicit Crowd(std::size_t count) {
        NodeConfig config;
        config.private_key = secret_of(100);
        node = new_node(std::move(config), now, random);
        for (std::size_t i = 0; i < count; ++i) {
            base::Secret<32> secret = secret_of(1000 + i);
            PeerSpec peer_spec;
            peer_spec.public_key = public_key_from_secret(secret);
            peer_spec.endpoint = address_of(static_cast<std::uint32_t>(i + 10));
            add_peer(node, peer_spec, now);
            wireguard::SessionConfig config;
            config.static_private = std::move(secret);
            config.peer_public = node.public_key;
            config.local_index = 256;
            config.wall_anchor = {now, base::UtcTime{std::chrono::seconds{1'700'000'000}}};
            wireguard::Session other(std::move(config), random, now);
            // Our initiation, their response, our confirming keepalive.
            auto initiation = *session_initiate(node, *find_peer(node, peer_spec.public_key), now);
            wireguard::Packet message{initiation, 0, initiation.size()};
            (void)other.decapsulate(now, {}, message);
            handle_udp_datagram(node, now, 0, *peer_spec.endpoint, message.bytes());
            node.outgoing.clear();
            // Handshakes 60 ms apart: the node's gate stays below its load threshold.
            now += 60ms;
        }
        node.events.clear();
    }
    base::FixedRandom random{11};
    Time now = Time{} + std::chrono::hours{1};
    Node node;
};

// Ticks of a node with `peers` peers (the first argument). Every 100 ms a housekeeping pass
// (lighthouse work, pokes, every session's timers); in between, ticks that only walk the peers.
// Between ticks every peer answers (its rows and its path were heard from just now). With
// `busy` (the third argument) every record is also marked changed, as a datagram from each peer
// between every two ticks would: the tick then reads every peer's record again to learn when its
// check is next due. Without it the tick may pass over peers with nothing due, since hearing
// from a peer only moves its checks later.
// The time per peer of a tick is reported as per_peer.
void BM_NodeTick(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    const bool housekeeping = state.range(1) != 0;
    const bool busy = state.range(2) != 0;
    Crowd crowd(count);
    std::size_t paths = 0;
    for (const auto& [key, peer] : crowd.node.peers) paths += peer.direct_path ? 1 : 0;
    if (paths != count) return state.SkipWithError("not every peer has a path");
    // Every peer answers: its path's probes and keepalives come back.
    const auto answer = [&] {
        crowd.node.outgoing.clear();
        crowd.node.events.clear();
        for (auto& [key, peer] : crowd.node.peers) {
            for (auto& row : peer.candidates) row.last_seen = crowd.now;
            peer.last_received = crowd.now;
            if (busy) mark_peer_due(crowd.node, peer);
        }
    };
    // The first tick finds every path check due at once (the handshakes lie minutes back); it
    // is taken before timing, so every peer count measures the same steady ticks.
    crowd.now += 100ms;
    node_tick(crowd.node, crowd.now);
    answer();
    for (auto _ : state) {
        crowd.now += housekeeping ? 100ms : 1ms;
        if (!housekeeping) crowd.node.last_housekeeping = crowd.now;
        node_tick(crowd.node, crowd.now);
        state.PauseTiming();
        answer();
        state.ResumeTiming();
    }
    // Seconds per peer and tick (the inverse of peer-ticks per second).
    state.counters["per_peer"] =
        benchmark::Counter(static_cast<double>(count) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
// Plain ticks: 20 s of the node's life at up to 1000 peers (20000 ticks), 2 s at 10000.
// Housekeeping passes: 500 of them, 50 s (keepalives and path checks of every peer fall into it).
BENCHMARK(BM_NodeTick)
    ->ArgNames({"peers", "housekeeping", "busy"})
    ->ArgsProduct({{10, 100, 1000}, {0}, {0, 1}})
    ->Iterations(20000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NodeTick)
    ->ArgNames({"peers", "housekeeping", "busy"})
    ->ArgsProduct({{10000}, {0}, {0, 1}})
    ->Iterations(2000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NodeTick)
    ->ArgNames({"peers", "housekeeping", "busy"})
    ->ArgsProduct({{10, 100, 1000, 10000}, {1}, {1}})
    ->Iterations(500)
    ->Unit(benchmark::kMicrosecond);

// The heap's bytes in use, its own mappings included.
std::size_t heap_bytes() {
    const auto heap = mallinfo2();
    return heap.uordblks + heap.hblkhd;
}

// The chunks a node's peer pool mapped itself, which the heap's statistics do not see.
std::size_t pool_mapped_bytes(const Node& node) {
    const PeerPool* pool = node.peers.get_allocator().pool();
    return pool != nullptr ? pool->huge_bytes() : 0;
}

// What a node with `peers` peers (the first argument) takes, per peer, from before it is built
// (so a small node's own share counts too); with a handshake (the second argument) each peer's
// session holds its keys.
void BM_MemoryPerPeer(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    const bool handshake = state.range(1) != 0;
    for (auto _ : state) {
        const std::size_t before = heap_bytes();
        std::size_t after = 0;
        {
            if (handshake) {
                Crowd crowd(count);
                after = heap_bytes() + pool_mapped_bytes(crowd.node);
            } else {
                base::FixedRandom random(3);
                NodeConfig config;
                config.private_key = secret_of(100);
                Node node = new_node(std::move(config), Time{} + std::chrono::hours{1}, random);
                for (std::size_t i = 0; i < count; ++i) {
                    PeerSpec peer_spec;
                    peer_spec.public_key = public_key_from_secret(secret_of(1000 + i));
                    peer_spec.endpoint = address_of(static_cast<std::uint32_t>(i + 10));
                    add_peer(node, peer_spec, Time{} + std::chrono::hours{1});
                }
                after = heap_bytes() + pool_mapped_bytes(node);
            }
        }
        state.counters["bytes_per_peer"] =
            static_cast<double>(after - before) / static_cast<double>(count);
    }
}
BENCHMARK(BM_MemoryPerPeer)
    ->ArgNames({"peers", "handshake"})
    ->ArgsProduct({{10, 1000, 10000}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
