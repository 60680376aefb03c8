// The node on this host's real UDP sockets through the platform's `NetSystem` (loopback only):
// socket pairs, probe sockets, local addresses, the node step between two bound nodes, and the
// runner thread.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <set>
#include <thread>

#include "lumenvale-base/tests/support/fixed_random.h"
#include "lumenvale-net/src/ip.h"
#include "lumenvale-net/src/net.h"
#include "lumenvale-net/src/net_runner.h"
#include "lumenvale-net/src/node_send.h"
#include "lumenvale-net/tests/support/netsim.h"
#include "platform/src/net_system.h"

namespace lumenvale::net {
namespace {

using namespace std::chrono_literals;

NetSystem& machine = platform::system_net();

SocketAddress addr(std::string_view text) {
    return *parse_socket_address(text);
}

std::uint16_t port_of(const UdpSocket& socket) {
    return socket.local_address()->port;
}

bool ipv6_available() {
    auto socket = machine.open_udp(true);
    return socket && socket->bind(to_endpoint(addr("[::1]:0")));
}

// A port that was free a moment ago.
std::uint16_t free_port() {
    auto socket = machine.open_udp(false);
    (void)socket->bind(to_endpoint(addr("127.0.0.1:0")));
    return port_of(*socket);
}

TEST(SocketPair, UnspecifiedBindsBothFamiliesOnOnePort) {
    if (!ipv6_available()) GTEST_SKIP() << "no IPv6 on this host";
    auto pair = open_socket_pair(machine, addr("0.0.0.0:0"));
    ASSERT_TRUE(pair) << pair.error().text();
    ASSERT_TRUE(pair->ipv4.is_open());
    ASSERT_TRUE(pair->ipv6.is_open());
    EXPECT_EQ(port_of(pair->ipv4), port_of(pair->ipv6));
    EXPECT_EQ(pair->bound_port, port_of(pair->ipv4));
    EXPECT_EQ(pair->requested_port, 0);
    EXPECT_FALSE(socket_port_drifted(*pair));
}

TEST(SocketPair, AnIPv6BindWhoseIPv4PortIsTakenKeepsOnlyIPv6) {
    if (!ipv6_available()) GTEST_SKIP() << "no IPv6 on this host";
    auto blocker = machine.open_udp(false);
    ASSERT_TRUE(blocker->bind(to_endpoint(addr("0.0.0.0:0"))));
    const std::uint16_t port = port_of(*blocker);
    auto pair = open_socket_pair(machine, SocketAddress::v6({}, port));
    ASSERT_TRUE(pair) << pair.error().text();
    EXPECT_FALSE(pair->ipv4.is_open());
    EXPECT_TRUE(pair->ipv6.is_open());
    EXPECT_EQ(pair->bound_port, port);
}

TEST(SocketPair, SpecificAddressesAndFailures) {
    auto v4 = open_socket_pair(machine, addr("127.0.0.1:0"));
    ASSERT_TRUE(v4);
    EXPECT_TRUE(v4->ipv4.is_open());
    EXPECT_FALSE(v4->ipv6.is_open());
    const std::uint16_t taken = port_of(v4->ipv4);
    auto clash = open_socket_pair(machine, SocketAddress::v4({127, 0, 0, 1}, taken));
    ASSERT_FALSE(clash);
    EXPECT_TRUE(clash.error().address_in_use());
    auto foreign = open_socket_pair(machine, addr("192.0.2.77:0"));  // not an address of this host
    EXPECT_FALSE(foreign);
    // No fixed port asked for: never drifted, even without sockets.
    SocketSet empty;
    EXPECT_FALSE(socket_port_drifted(empty));
    empty.requested_port = 4000;
    EXPECT_TRUE(socket_port_drifted(empty));
}

// A batch to two addresses: runs of equal datagrams to one address leave as one segmented send
// (a shorter last one included, at most 60000 bytes a send), the rest one by one, and each
// receiver reads its datagrams whole and in order, many with one call.
TEST(UdpBatches, RunsAndSinglesArriveWholeAndInOrder) {
    auto sender = machine.open_udp(false);
    auto first = machine.open_udp(false);
    auto second = machine.open_udp(false);
    ASSERT_TRUE(sender && first && second);
    for (UdpSocket* socket : {&*sender, &*first, &*second}) {
        ASSERT_TRUE(socket->bind(to_endpoint(addr("127.0.0.1:0"))));
        ASSERT_TRUE(socket->set_non_blocking());
        socket->set_buffers(4 << 20);
    }
    const UdpEndpoint to_first = *first->local_address();
    const UdpEndpoint to_second = *second->local_address();
    struct Planned {
        std::size_t size;
        bool to_first;
    };
    std::vector<Planned> plan;
    for (int i = 0; i < 5; ++i) plan.push_back({1300, true});
    plan.push_back({700, true});   // shorter: ends the run
    for (int i = 0; i < 3; ++i) plan.push_back({1300, false});
    plan.push_back({1, true});
    for (int i = 0; i < 50; ++i) plan.push_back({1500, true});  // more than one send's worth
    plan.push_back({1501, true});  // longer than the run: a send of its own
    plan.push_back({65507, false});  // the largest IPv4 datagram
    std::vector<base::Bytes> payloads;
    std::vector<UdpOutgoing> batch;
    for (std::size_t i = 0; i < plan.size(); ++i) {
        base::Bytes payload(plan[i].size);
        for (std::size_t k = 0; k < payload.size(); ++k) {
            payload[k] = static_cast<std::uint8_t>(i * 13 + k);
        }
        payloads.push_back(std::move(payload));
    }
    for (std::size_t i = 0; i < plan.size(); ++i) {
        batch.push_back({payloads[i], plan[i].to_first ? to_first : to_second});
    }
    const UdpBatchSent sent = sender->send_batch(batch);
    EXPECT_EQ(sent.sent, plan.size());
    EXPECT_EQ(sent.failed, 0u);
    EXPECT_FALSE(sent.error);

    std::vector<std::uint8_t> room(receive_batch_size * receive_buffer_bytes);
    std::array<UdpSlot, receive_batch_size> slots;
    for (std::size_t i = 0; i < slots.size(); ++i) {
        slots[i].buffer = base::MutableByteView(room).subspan(i * receive_buffer_bytes,
                                                              receive_buffer_bytes);
    }
    const UdpEndpoint from = *sender->local_address();
    for (const bool at_first : {true, false}) {
        SCOPED_TRACE(at_first ? "first" : "second");
        UdpSocket& receiver = at_first ? *first : *second;
        std::vector<base::Bytes> want;
        for (std::size_t i = 0; i < plan.size(); ++i) {
            if (plan[i].to_first == at_first) want.push_back(payloads[i]);
        }
        std::vector<base::Bytes> got;
        std::size_t most_in_one_call = 0;
        while (got.size() < want.size()) {
            ASSERT_TRUE(machine.poll_readable(std::array{receiver.native()}, 5000ms));
            auto count = receiver.receive_batch(slots);
            if (!count && count.error().kind == SocketErrorKind::would_block) continue;
            ASSERT_TRUE(count) << count.error().text();
            most_in_one_call = std::max(most_in_one_call, *count);
            for (std::size_t i = 0; i < *count; ++i) {
                EXPECT_EQ(slots[i].received.from.port, from.port);
                got.emplace_back(slots[i].buffer.begin(),
                                 slots[i].buffer.begin() +
                                     static_cast<std::ptrdiff_t>(slots[i].received.size));
            }
        }
        EXPECT_EQ(got, want);
        if (at_first) {
            EXPECT_GT(most_in_one_call, 1u);
        }
    }
}

// A datagram the system refuses stops the batch there: what went before is counted, and the
// refused send is named with its error.
TEST(UdpBatches, ARefusedDatagramIsReportedWithWhatWentBefore) {
    auto sender = machine.open_udp(false);
    auto receiver = machine.open_udp(false);
    ASSERT_TRUE(sender && receiver);
    ASSERT_TRUE(sender->bind(to_endpoint(addr("127.0.0.1:0"))));
    ASSERT_TRUE(receiver->bind(to_endpoint(addr("127.0.0.1:0"))));
    const UdpEndpoint to = *receiver->local_address();
    const base::Bytes small(100, 1), huge(65508, 2);  // one byte over the IPv4 limit
    const std::vector<UdpOutgoing> batch = {{small, to}, {small, to}, {huge, to}, {small, to}};
    const UdpBatchSent sent = sender->send_batch(batch);
    EXPECT_EQ(sent.sent, 2u);
    EXPECT_EQ(sent.failed, 1u);
    ASSERT_TRUE(sent.error);
    EXPECT_EQ(sent.error->kind, SocketErrorKind::message_too_long);
}

TEST(LocalAddresses, FromTheInterfacesTheUsableOnesWithTheSocketsPorts) {
    if (!ipv6_available()) GTEST_SKIP() << "no IPv6 on this host";
    auto pair = open_socket_pair(machine, addr("0.0.0.0:0"));
    ASSERT_TRUE(pair);
    const std::uint16_t port = pair->bound_port;
    auto result = local_addresses_from(
        *pair, {addr("192.168.1.5:0"), addr("10.77.0.9:0"), addr("100.101.1.1:0"),
                addr("[fe80::1]:0"), addr("192.168.1.5:0")});
    EXPECT_EQ(result.addresses,
              std::vector<SocketAddress>{SocketAddress::v4({192, 168, 1, 5}, port)});
    EXPECT_TRUE(result.ipv4_usable);
    EXPECT_TRUE(result.ipv6_usable);
    // Only usable IPv6 addresses: IPv4 counts as unavailable.
    result = local_addresses_from(*pair, {addr("[2001:db8::5]:0"), addr("127.0.0.1:0")});
    EXPECT_EQ(result.addresses,
              std::vector<SocketAddress>{addr("[2001:db8::5]:" + std::to_string(port))});
    EXPECT_FALSE(result.ipv4_usable);
    EXPECT_TRUE(result.ipv6_usable);
    // A specific bind address lists the socket's own address.
    auto loopback = open_socket_pair(machine, addr("127.0.0.1:0"));
    result = watch_interfaces(machine, *loopback);
    EXPECT_EQ(result.addresses,
              std::vector<SocketAddress>{SocketAddress::v4({127, 0, 0, 1}, loopback->bound_port)});
    EXPECT_TRUE(result.ipv4_usable);
    EXPECT_FALSE(result.ipv6_usable);
}

// A bound node on the loopback address with a peer of a known key.
struct Bound {
    explicit Bound(std::uint64_t seed) : random(seed) {
        NodeConfig config;
        config.private_key = testing::key_from_seed(seed);
        config.listen_address = addr("127.0.0.1:0");
        auto made = bind_node(std::move(config), machine, base::system_clock(), random);
        EXPECT_TRUE(made) << made.error();
        bound = std::move(*made);
    }
    SocketAddress address() const {
        return SocketAddress::v4({127, 0, 0, 1}, bound.sockets.bound_port);
    }
    base::FixedRandom random;
    BoundNode bound;
};

TEST(ProbeSockets, OpenedOnDemandAtMostEightLeastRecentlyUsedGoesFirst) {
    Bound b(1);
    auto receiver = machine.open_udp(false);
    ASSERT_TRUE(receiver->bind(to_endpoint(addr("127.0.0.1:0"))));
    const SocketAddress to = SocketAddress::v4({127, 0, 0, 1}, port_of(*receiver));
    for (std::uint32_t id = 1; id <= 8; ++id) {
        queue_outgoing(b.bound.node, to, {std::uint8_t(id)}, id);
        send_queued_packets(b.bound);
        std::this_thread::sleep_for(2ms);
    }
    ASSERT_EQ(b.bound.probe_sockets.size(), 8u);
    // Every probe socket sent from its own port.
    std::set<std::uint16_t> ports;
    std::uint8_t buffer[16];
    for (int i = 0; i < 8; ++i) {
        ASSERT_TRUE(machine.poll_readable(std::array{receiver->native()}, 1000ms));
        auto got = receiver->receive_from(buffer);
        ASSERT_TRUE(got);
        ports.insert(got->from.port);
    }
    EXPECT_EQ(ports.size(), 8u);
    EXPECT_FALSE(ports.contains(b.bound.sockets.bound_port));
    // A ninth id evicts the least recently used pair (id 1); an IPv4 packet without an IPv4
    // socket is dropped.
    queue_outgoing(b.bound.node, to, {9}, 9);
    send_queued_packets(b.bound);
    ASSERT_EQ(b.bound.probe_sockets.size(), 8u);
    EXPECT_EQ(b.bound.probe_sockets.front().socket_id, 2u);
    EXPECT_EQ(b.bound.probe_sockets.back().socket_id, 9u);
    EXPECT_TRUE(b.bound.node.outgoing.empty());
}

TEST(NodeStep, TwoBoundNodesCarryTrafficOverRealSockets) {
    Bound a(11), b(12);
    PeerSpec to_b;
    to_b.public_key = b.bound.node.public_key;
    to_b.endpoint = b.address();
    add_peer(a.bound.node, to_b, base::system_clock().now());
    PeerSpec to_a;
    to_a.public_key = a.bound.node.public_key;
    add_peer(b.bound.node, to_a, base::system_clock().now());

    const auto packet = *build_ipv4_udp_packet(a.bound.node.overlay_ip, b.bound.node.overlay_ip, 9,
                                               9, base::as_bytes("over the wire"));
    send_tunnel_packet(a.bound.node, base::system_clock().now(), packet);
    send_queued_packets(a.bound);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (b.bound.node.tun_queue.empty() && std::chrono::steady_clock::now() < deadline) {
        auto sockets = node_sockets(a.bound);
        const auto more = node_sockets(b.bound);
        sockets.insert(sockets.end(), more.begin(), more.end());
        ASSERT_TRUE(poll_sockets(machine, sockets, 20ms));
        ASSERT_TRUE(node_step(a.bound));
        ASSERT_TRUE(node_step(b.bound));
    }
    ASSERT_EQ(b.bound.node.tun_queue.size(), 1u);
    EXPECT_EQ(b.bound.node.tun_queue.front(), packet);
    EXPECT_EQ(current_peer_path(b.bound.node, a.bound.node.public_key, base::system_clock().now()),
              (PeerPath{PeerPath::Kind::direct, a.address()}));
}

TEST(Rebind, AnIdleNodeGetsItsRequestedPortBackFirst) {
    const std::uint16_t wanted = free_port();
    NodeConfig config;
    config.private_key = testing::key_from_seed(21);
    config.listen_address = SocketAddress::v4({127, 0, 0, 1}, wanted);
    base::FixedRandom random(21);
    auto bound = bind_node(std::move(config), machine, base::system_clock(), random);
    ASSERT_TRUE(bound) << bound.error();
    ASSERT_EQ(bound->sockets.bound_port, wanted);
    // Another socket takes the port while the node is rebound elsewhere.
    bound->sockets.bound_port = 0;
    close_socket(bound->sockets.ipv4, bound->sockets.ipv6);
    auto thief = machine.open_udp(false);
    ASSERT_TRUE(thief->bind(to_endpoint(SocketAddress::v4({127, 0, 0, 1}, wanted))));
    const auto started = std::chrono::steady_clock::now();
    rebind_sockets(*bound);
    // The requested port was tried (40 times, 5 ms apart) before any other.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 150ms);
    ASSERT_TRUE(bound->sockets.ipv4.is_open());
    EXPECT_NE(bound->sockets.bound_port, wanted);
    EXPECT_TRUE(socket_port_drifted(bound->sockets));
    EXPECT_EQ(bound->sockets.requested_port, wanted);
    // Free again: the next rebind of the idle node takes it back.
    thief->close();
    rebind_sockets(*bound);
    EXPECT_EQ(bound->sockets.bound_port, wanted);
    EXPECT_FALSE(socket_port_drifted(bound->sockets));
}

// Makes the next read of the node's IPv4 socket fail hard: the descriptor is made to refer to
// the read end of a pipe, on which a socket read is refused.
void break_reads(BoundNode& bound) {
    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    ASSERT_GE(dup2(pipe_ends[0], bound.sockets.ipv4.native()), 0);
    close(pipe_ends[0]);
    close(pipe_ends[1]);
}

TEST(NodeStep, ReadErrorsRebindAtMostEveryFiveSeconds) {
    base::ManualClock clock;
    NodeConfig config;
    config.private_key = testing::key_from_seed(51);
    config.listen_address = addr("127.0.0.1:0");
    base::FixedRandom random(51);
    auto bound = bind_node(std::move(config), machine, clock, random);
    ASSERT_TRUE(bound) << bound.error();

    break_reads(*bound);
    EXPECT_TRUE(node_step(*bound)) << "the first error is answered by a rebind";
    ASSERT_TRUE(bound->last_error_rebind);
    EXPECT_EQ(*bound->last_error_rebind, clock.now());
    EXPECT_TRUE(node_step(*bound)) << "the new socket reads";

    clock.advance(3s);
    break_reads(*bound);
    EXPECT_FALSE(node_step(*bound)) << "3 s later: returned";
    clock.advance(3s);
    EXPECT_TRUE(node_step(*bound)) << "6 s after the first: rebound again";
    EXPECT_EQ(*bound->last_error_rebind, clock.now());
    EXPECT_TRUE(node_step(*bound));
}

TEST(Runner, PassesDeliverEventsAndAStopFromACallbackDoesNotWait) {
    NodeConfig config;
    config.private_key = testing::key_from_seed(31);
    config.listen_address = addr("127.0.0.1:0");
    auto shared = create_shared_node(std::move(config), {}, machine, base::system_clock());
    ASSERT_TRUE(shared) << shared.error();
    NodeHandle handle;
    handle.shared = *shared;

    std::atomic<int> events{0};
    std::atomic<bool> stopped_inside{false};
    with_node(*handle.shared, [&](BoundNode& bound) {
        PeerSpec peer;
        peer.public_key = public_key_from_secret(testing::key_from_seed(32));
        peer.endpoint = addr("127.0.0.1:9");
        add_peer(bound.node, peer, bound.clock->now());
        return 0;
    });
    handle.shared->locked.event_callback = std::make_shared<EventCallback>([&](const char*) {
        if (++events == 1) {
            stop_and_join_runner(handle);  // on the runner thread itself
            stopped_inside = true;
        }
    });
    // Something to report: a new local candidate list.
    with_node(*handle.shared, [](BoundNode& bound) {
        add_mapped_endpoint(bound.node, addr("198.51.100.8:1000"), bound.clock->now());
        return 0;
    });
    ASSERT_TRUE(start_runner(handle));
    EXPECT_TRUE(start_runner(handle)) << "already running";
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!stopped_inside && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(stopped_inside);
    EXPECT_FALSE(handle.shared->run.load());

    // Without a runner, poll_node_once makes passes itself; with one it only sleeps briefly.
    EXPECT_EQ(poll_node_once(&handle, 10), 0);
    EXPECT_EQ(poll_node_once(nullptr, 10), -1);
    ASSERT_TRUE(start_runner(handle));
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(poll_node_once(&handle, 500), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 400ms);
    stop_and_join_runner(handle);
    EXPECT_FALSE(handle.runner.has_value());
}

TEST(Runner, StunNamesResolveOnceAndAnUnchangedListKeepsTheTransactions) {
    NodeConfig config;
    config.private_key = testing::key_from_seed(41);
    config.listen_address = addr("127.0.0.1:0");
    auto shared =
        create_shared_node(std::move(config), {"localhost:3478", "127.0.0.1:3478", "no port"},
                           machine, base::system_clock());
    ASSERT_TRUE(shared);
    NodeHandle handle;
    handle.shared = *shared;
    const auto servers = [&] {
        return with_node(*handle.shared, [](BoundNode& bound) {
            std::vector<SocketAddress> list;
            for (const auto& t : bound.node.stun_transactions) list.push_back(t.server);
            return list;
        });
    };
    spawn_stun_lookup(handle);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (servers().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    const auto list = servers();
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(std::count(list.begin(), list.end(), addr("127.0.0.1:3478")), 1);
    // Mark the transactions; a lookup with the same answer must leave them alone.
    with_node(*handle.shared, [](BoundNode& bound) {
        for (auto& t : bound.node.stun_transactions) t.attempts = 3;
        return 0;
    });
    spawn_stun_lookup(handle);
    std::this_thread::sleep_for(500ms);
    with_node(*handle.shared, [](BoundNode& bound) {
        for (const auto& t : bound.node.stun_transactions) EXPECT_EQ(t.attempts, 3u);
        return 0;
    });
}

}  // namespace
}  // namespace lumenvale::net
