// Datagram input and tunnel input: every outer frame kind with its malformed forms, the
// WireGuard identification through the handshake gate, liveness and path moves, and what
// becomes of decrypted packets: control messages, fragments, the host, and the access rules.
#include <gtest/gtest.h>

#include "lumenvale-base/src/crypto.h"
#include "lumenvale-net/src/ip.h"
#include "lumenvale-net/src/node_input.h"
#include "lumenvale-net/src/node_send.h"
#include "lumenvale-net/src/node_session.h"
#include "lumenvale-net/src/node_state.h"
#include "lumenvale-net/src/wireguard.h"
#include "lumenvale-net/src/wireguard_cookie.h"
#include "lumenvale-net/tests/support/netsim.h"
#include "lumenvale-net/tests/support/node_fixture.h"

namespace lumenvale::net {
namespace {

using testing::NodeFixture;
using testing::SimNetwork;
using testing::SimNode;
using namespace std::chrono_literals;

SocketAddress addr(std::string_view text) {
    return *parse_socket_address(text);
}

// ---- outer frames on one node, with crafted input

struct Probing {
    Probing() : f() {
        key = f.add(1);
        probe_key = derive_probe_key(NodeFixture::secret(1), f.node.public_key);
    }
    void probe(const SocketAddress& from, std::uint64_t id = 7) {
        const auto frame = build_path_probe(key, id, probe_key);
        handle_udp_datagram(f.node, f.now, 0, from, frame);
    }
    void reply(const SocketAddress& from, std::uint64_t id, const SocketAddress& observed,
               std::uint32_t socket_id = 0) {
        base::Bytes id_bytes(8);
        for (int i = 0; i < 8; ++i) id_bytes[i] = std::uint8_t(id >> (8 * i));
        const auto frame = build_path_probe_reply(key, id_bytes, observed, probe_key);
        handle_udp_datagram(f.node, f.now, socket_id, from, frame);
    }
    NodeFixture f;
    PeerKey key;
    base::Secret<32> probe_key;
};

TEST(PathProbe, AValidProbeIsAnsweredAndTaughtOnce) {
    Probing p;
    p.f.peer(p.key).failure = "blocked";
    p.f.peer(p.key).retry_at = p.f.now + 100s;
    p.probe(addr("198.51.100.7:4000"));
    auto out = p.f.take_outgoing();
    ASSERT_EQ(out.size(), 1u);
    const auto& reply = out[0].payload;
    ASSERT_EQ(reply.size(), 64u);
    EXPECT_EQ(reply[0], 0xF6);
    EXPECT_TRUE(
        std::equal(p.f.node.public_key.begin(), p.f.node.public_key.end(), reply.begin() + 1));
    EXPECT_EQ(reply[33], 7);  // the identifier, copied
    EXPECT_EQ(reply[41], 4);
    EXPECT_EQ(base::Bytes(reply.begin() + 42, reply.begin() + 48),
              (base::Bytes{198, 51, 100, 7, 0x0f, 0xa0}));
    EXPECT_EQ(reply,
              build_path_probe_reply(p.f.node.public_key, base::ByteView(reply).subspan(33, 8),
                                     addr("198.51.100.7:4000"), p.probe_key));
    const PeerRecord& peer = p.f.peer(p.key);
    ASSERT_EQ(peer.candidates.size(), 1u);
    EXPECT_EQ(peer.candidates[0].kind, CandidateKind::peer_reflexive);
    EXPECT_EQ(peer.last_received, p.f.now);
    EXPECT_FALSE(peer.failure);
    EXPECT_FALSE(peer.retry_at);
    p.probe(addr("198.51.100.7:4000"));
    EXPECT_EQ(peer.candidates.size(), 1u);
}

TEST(PathProbe, WrongLengthsTagsAndKeysChangeNothing) {
    Probing p;
    auto frame = build_path_probe(p.key, 1, p.probe_key);
    base::Bytes longer(frame.begin(), frame.end());
    longer.push_back(0);
    handle_udp_datagram(p.f.node, p.f.now, 0, addr("198.51.100.7:1"), longer);
    frame[50] ^= 1;
    handle_udp_datagram(p.f.node, p.f.now, 0, addr("198.51.100.7:1"), frame);
    const auto stranger = build_path_probe(NodeFixture::key(9), 1, p.probe_key);
    handle_udp_datagram(p.f.node, p.f.now, 0, addr("198.51.100.7:1"), stranger);
    EXPECT_TRUE(p.f.take_outgoing().empty());
    EXPECT_TRUE(p.f.peer(p.key).candidates.empty());
    EXPECT_FALSE(p.f.peer(p.key).last_received);
}

TEST(PathProbe, NewAddressesLearnedFromProbesAreRateLimited) {
    Probing p;
    // A captured probe replayed from many addresses: the first eight teach, then one every 2 s.
    for (int i = 0; i < 20; ++i) p.probe(SocketAddress::v4({198, 51, 100, std::uint8_t(i)}, 1));
    EXPECT_EQ(p.f.peer(p.key).candidates.size(), 8u);
    EXPECT_EQ(p.f.take_outgoing().size(), 8u) << "no replies beyond the budget either";
    EXPECT_EQ(p.f.node.counters.probe_addresses_refused, 12u);
    p.f.advance(2s);
    p.probe(addr("198.51.100.100:1"));
    p.probe(addr("198.51.100.101:1"));
    EXPECT_EQ(p.f.peer(p.key).candidates.size(), 9u);
    // Addresses already known are always answered.
    p.probe(SocketAddress::v4({198, 51, 100, 0}, 1));
    EXPECT_EQ(p.f.take_outgoing().size(), 2u);
}

TEST(PathProbe, Nat64SourcesAreUndoneWithoutIPv4) {
    Probing p;
    p.probe(addr("[64:ff9b::c000:201]:5000"));
    EXPECT_EQ(p.f.peer(p.key).candidates.at(0).addr, addr("[64:ff9b::c000:201]:5000"))
        << "with IPv4 usable and no prefix an IPv6 source stays";
    p.f.node.ipv4_usable = false;
    p.probe(addr("[64:ff9b::c000:202]:5000"));
    EXPECT_EQ(p.f.peer(p.key).candidates.at(1).addr, addr("192.0.2.2:5000"));
    p.probe(addr("[::ffff:192.0.2.3]:5000"));
    EXPECT_EQ(p.f.peer(p.key).candidates.at(2).addr, addr("192.0.2.3:5000"));
}

TEST(PathProbeReply, MatchesAPendingProbeAndSmoothsTheRoundTrip) {
    Probing p;
    upsert_peer_candidate(p.f.peer(p.key), addr("198.51.100.7:1"), CandidateKind::reflexive,
                          p.f.now);
    CandidateRow& row = p.f.peer(p.key).candidates[0];
    p.f.peer(p.key).unreachable_backoff = 200s;

    p.reply(addr("198.51.100.7:1"), 99, addr("203.0.113.5:41641"));
    EXPECT_EQ(row.state, CandidateState::checking) << "no pending probe with that id";
    EXPECT_FALSE(p.f.peer(p.key).last_received);

    add_pending_probe(row, 5, p.f.now);
    p.f.advance(80ms);
    p.reply(addr("198.51.100.7:1"), 5, addr("203.0.113.5:41641"), 3);
    EXPECT_EQ(row.state, CandidateState::valid);
    EXPECT_EQ(row.rtt, 80ms);
    EXPECT_EQ(row.socket_id, 3u) << "first answered through that socket";
    EXPECT_EQ(p.f.peer(p.key).unreachable_backoff, Duration::zero());
    EXPECT_EQ(p.f.peer(p.key).direct_path, addr("198.51.100.7:1"));
    EXPECT_EQ(p.f.node.external_addresses, std::vector<SocketAddress>{addr("203.0.113.5:41641")});

    add_pending_probe(row, 6, p.f.now);
    p.f.advance(160ms);
    p.reply(addr("198.51.100.7:1"), 6, addr("203.0.113.5:41641"), 4);
    EXPECT_EQ(row.rtt, 90ms);
    EXPECT_EQ(row.socket_id, 3u) << "already valid: a probe socket does not replace it";
    add_pending_probe(row, 7, p.f.now);
    p.reply(addr("198.51.100.7:1"), 7, addr("203.0.113.5:41641"), 0);
    EXPECT_EQ(row.socket_id, 0u) << "the main sockets always do";
}

TEST(PathProbeReply, FrameFormsAndObservedAddresses) {
    Probing p;
    upsert_peer_candidate(p.f.peer(p.key), addr("198.51.100.7:1"), CandidateKind::reflexive,
                          p.f.now);
    CandidateRow& row = p.f.peer(p.key).candidates[0];
    const auto reply_with = [&](const SocketAddress& observed) {
        add_pending_probe(row, 1, p.f.now);
        p.reply(addr("198.51.100.7:1"), 1, observed);
    };
    // A 64-byte reply claiming family 6 (and a 76-byte one claiming 4) is dropped.
    add_pending_probe(row, 1, p.f.now);
    base::Bytes id(8, 0);
    id[0] = 1;
    auto wrong = build_path_probe_reply(p.key, id, addr("203.0.113.5:1"), p.probe_key);
    wrong[41] = 6;
    const auto tag = probe_tag(p.probe_key, base::ByteView(wrong).first(48));
    std::copy(tag.begin(), tag.end(), wrong.begin() + 48);
    handle_udp_datagram(p.f.node, p.f.now, 0, addr("198.51.100.7:1"), wrong);
    EXPECT_EQ(row.state, CandidateState::checking);

    for (const char* observed : {"100.64.0.1:1", "10.77.1.1:1", "127.0.0.1:1"})
        reply_with(addr(observed));
    EXPECT_TRUE(p.f.node.external_addresses.empty());
    for (int i = 1; i <= 5; ++i) reply_with(SocketAddress::v4({203, 0, 113, std::uint8_t(i)}, 1));
    ASSERT_EQ(p.f.node.external_addresses.size(), 4u);
    EXPECT_EQ(p.f.node.external_addresses.front(), addr("203.0.113.5:1"));
    EXPECT_EQ(p.f.node.external_addresses.back(), addr("203.0.113.2:1"));
    reply_with(addr("[2001:db8::5]:7"));
    EXPECT_EQ(p.f.node.external_addresses.front(), addr("[2001:db8::5]:7"));
}

TEST(PathProbeReply, AnAnswerFromAnotherAddressTeachesThatAddressToo) {
    Probing p;
    upsert_peer_candidate(p.f.peer(p.key), addr("192.168.1.9:1"), CandidateKind::lan, p.f.now);
    add_pending_probe(p.f.peer(p.key).candidates[0], 11, p.f.now);
    p.f.advance(30ms);
    p.reply(addr("198.51.100.7:1"), 11, addr("203.0.113.5:1"));
    const auto& rows = p.f.peer(p.key).candidates;
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].state, CandidateState::valid);
    EXPECT_EQ(rows[1].addr, addr("198.51.100.7:1"));
    EXPECT_EQ(rows[1].state, CandidateState::valid);
    EXPECT_EQ(rows[1].rtt, 30ms);
    // Equal times: the preferred kind (lan) is the path.
    EXPECT_EQ(p.f.peer(p.key).direct_path, addr("192.168.1.9:1"));
}

struct Lighthouse {
    Lighthouse() : f([](NodeConfig& c) { c.lighthouse = true; }) {
        a = f.add(1);
        b = f.add(2);
        f.node.registrations[a].address = addr("198.51.100.1:1");
        f.node.registrations[b].address = addr("203.0.113.1:1");
    }
    void relay_request(const SocketAddress& from, const PeerKey& to, std::size_t size) {
        base::Bytes frame{0xF3};
        frame.insert(frame.end(), to.begin(), to.end());
        frame.resize(size, 0x04);
        handle_udp_datagram(f.node, f.now, 0, from, frame);
    }
    NodeFixture f;
    PeerKey a, b;
};

TEST(RelayRequest, ForwardedOnlyBetweenRegisteredPermittedPeers) {
    Lighthouse l;
    l.relay_request(addr("198.51.100.1:1"), l.b, 33);
    EXPECT_TRUE(l.f.take_outgoing().empty()) << "33 bytes";
    l.relay_request(addr("198.51.100.1:1"), l.b, 34);
    auto out = l.f.take_outgoing();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].destination, addr("203.0.113.1:1"));
    ASSERT_EQ(out[0].payload.size(), 34u);
    EXPECT_EQ(out[0].payload[0], 0xF4);
    EXPECT_TRUE(std::equal(l.a.begin(), l.a.end(), out[0].payload.begin() + 1))
        << "the sender's key";
    EXPECT_EQ(out[0].payload[33], 0x04);

    l.relay_request(addr("198.51.100.99:1"), l.b, 100);                 // nobody registered there
    l.relay_request(addr("198.51.100.1:1"), NodeFixture::key(9), 100);  // nobody to forward to
    PeerSpec limited;
    limited.public_key = l.b;
    limited.reach = std::vector<PeerKey>{};
    add_peer(l.f.node, limited, l.f.now);
    l.relay_request(addr("198.51.100.1:1"), l.b, 100);  // refused by B's reach
    EXPECT_TRUE(l.f.take_outgoing().empty());

    l.f.node.acting_lighthouse = false;
    l.relay_request(addr("203.0.113.1:1"), l.a, 100);
    EXPECT_TRUE(l.f.take_outgoing().empty()) << "only a lighthouse relays";
}

// ---- two nodes with real sessions

struct Pair {
    Pair()
        : net(51),
          a(net.add_node("a", {192, 0, 2, 1}, 1)),
          b(net.add_node("b", {192, 0, 2, 2}, 1)) {
        a.add_peer(b);
        b.add_peer(a);
    }
    // Opens the tunnel and clears what it took.
    void connect() {
        a.send_udp(b, base::as_bytes("hi"));
        ASSERT_TRUE(net.run_until(
            [&] {
                return session_has_handshake(*a.peer(b), net.now()) &&
                       session_has_handshake(*b.peer(a), net.now()) && a.peer(b)->direct_path;
            },
            5s));
        net.run_for(100ms);
        b.take_received();
        a.take_received();
    }
    // Encrypts an inner packet with A's session and hands it to B as if it came from `from`.
    void deliver(base::ByteView inner, std::optional<SocketAddress> from = std::nullopt) {
        for (auto& datagram : session_encapsulate(a.node(), *a.peer(b), inner, net.now())) {
            net.inject(b, from.value_or(a.address()), datagram);
        }
    }
    SimNetwork net;
    SimNode& a;
    SimNode& b;
};

TEST(WireGuardInput, InitiationsPassTheGateBeforeAnyDiffieHellman) {
    Pair pair;
    SimNode& stranger = pair.net.add_node("c", {192, 0, 2, 3}, 1);
    stranger.add_peer(pair.b);
    const auto initiation =
        session_initiate(stranger.node(), *stranger.peer(pair.b), pair.net.now());
    // It passes the gate and opens, but names no peer of B: dropped without a trace.
    pair.net.inject(pair.b, stranger.address(), *initiation);
    EXPECT_EQ(pair.b.node().gate->counts().invalid_mac, 0u);
    auto junk = *initiation;
    junk[120] ^= 1;  // inside mac1: stopped before any Diffie-Hellman
    pair.net.inject(pair.b, stranger.address(), junk);
    EXPECT_EQ(pair.b.node().gate->counts().invalid_mac, 1u);
    EXPECT_EQ(pair.b.node().gate->counts().unknown_key, 0u);
    // A changed static field under a correct mac1 gets as far as the Diffie-Hellman and fails
    // there.
    auto wrong_static = *initiation;
    wrong_static[50] ^= 1;
    base::crypto::blake2s_mac(wireguard::mac1_key(pair.b.key()),
                              base::ByteView(wrong_static).first(116),
                              base::MutableByteView(wrong_static).subspan(116, 16));
    pair.net.inject(pair.b, stranger.address(), wrong_static);
    EXPECT_EQ(pair.b.node().gate->counts().unknown_key, 1u);
    EXPECT_TRUE(pair.b.node().outgoing.empty());
    EXPECT_EQ(pair.b.node().peers.size(), 1u);

    EXPECT_FALSE(identify_wireguard_peer(pair.b.node(), base::Bytes(149, 1), pair.net.now()));
    base::Bytes odd_type(148, 0);
    odd_type[0] = 1, odd_type[3] = 1;
    EXPECT_FALSE(identify_wireguard_peer(pair.b.node(), odd_type, pair.net.now()));
    base::Bytes transport(32, 0);
    transport[0] = 4;
    transport[5] = 0x77;  // receiver index 0x7700 >> 8: no such session
    EXPECT_FALSE(identify_wireguard_peer(pair.b.node(), transport, pair.net.now()));
    transport[5] = 0x01;
    EXPECT_EQ(identify_wireguard_peer(pair.b.node(), transport, pair.net.now()), pair.a.key());
}

TEST(WireGuardInput, AKeepaliveFromANewAddressBecomesThePath) {
    Pair pair;
    pair.connect();
    const SocketAddress roamed = addr("192.0.2.77:9");
    pair.b.peer(pair.a)->direct_path.reset();
    pair.deliver({}, roamed);
    const PeerRecord& peer = *pair.b.peer(pair.a);
    EXPECT_EQ(peer.direct_path, roamed);
    const CandidateRow* row = find_candidate(peer.candidates, roamed);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->kind, CandidateKind::peer_reflexive);
    EXPECT_EQ(row->state, CandidateState::valid);
}

TEST(WireGuardInput, ARoamingPeerMovesThePathOnlyWhenTheOldOneWentQuiet) {
    Pair pair;
    pair.connect();
    PeerRecord& peer = *pair.b.peer(pair.a);
    const SocketAddress home = pair.a.address();
    const SocketAddress roamed = addr("192.0.2.77:9");
    ASSERT_EQ(peer.direct_path, home);
    // Confirmed 100 ms ago: the path stays, and the handshake answer still goes out.
    find_candidate(peer.candidates, home)->last_seen = pair.net.now() - 100ms;
    pair.net.run_for(50ms);
    const auto initiation = session_initiate(pair.a.node(), *pair.a.peer(pair.b), pair.net.now());
    handle_udp_datagram(pair.b.node(), pair.net.now(), 0, roamed, *initiation);
    EXPECT_EQ(peer.direct_path, home);
    ASSERT_FALSE(pair.b.node().outgoing.empty());
    EXPECT_EQ(pair.b.node().outgoing.front().payload.size(), 92u);
    EXPECT_EQ(pair.b.node().outgoing.front().destination, home);
    pair.b.node().outgoing.clear();

    // Last confirmed 3 s ago, a check went out 1.5 s ago unanswered, the new address is
    // already valid: the path moves.
    find_candidate(peer.candidates, home)->last_seen = pair.net.now() - 3s;
    peer.last_path_check = pair.net.now() - 1500ms;
    pair.deliver({}, roamed);
    EXPECT_EQ(peer.direct_path, roamed);
}

TEST(WireGuardInput, MessagesWithoutAnAddressFromALighthouseOrTheRelayService) {
    Pair pair;
    pair.connect();
    PeerRecord& peer = *pair.b.peer(pair.a);
    peer.direct_path.reset();
    const PeerKey lighthouse = NodeFixture::key(7);
    const auto keepalive = [&] {
        return session_encapsulate(pair.a.node(), *pair.a.peer(pair.b), {}, pair.net.now()).at(0);
    };
    // Relayed by a lighthouse: heard from, and answered the same way.
    handle_tunnel_packet(pair.b.node(), pair.a.key(), std::nullopt, keepalive(), lighthouse,
                         pair.net.now());
    EXPECT_EQ(peer.relay, lighthouse);
    EXPECT_EQ(peer.last_received, pair.net.now());
    // Carried by the daemon's relay service: the peer's time there moves on.
    peer.relay.reset();
    pair.b.node().offsite_peers[pair.a.key()] = std::nullopt;
    pair.net.run_for(1s);
    handle_tunnel_packet(pair.b.node(), pair.a.key(), std::nullopt, keepalive(), std::nullopt,
                         pair.net.now());
    EXPECT_EQ(pair.b.node().offsite_peers.at(pair.a.key()), pair.net.now());
    EXPECT_EQ(pair.b.path_to(pair.a).kind, PeerPath::Kind::relay);
    // Junk from the relay service changes nothing.
    base::Bytes junk(48, 4);
    pair.net.run_for(1s);
    handle_tunnel_packet(pair.b.node(), pair.a.key(), std::nullopt, junk, std::nullopt,
                         pair.net.now());
    EXPECT_EQ(pair.b.node().offsite_peers.at(pair.a.key()), pair.net.now() - 1s);
}

TEST(WireGuardInput, HandshakesWithoutAnAddressAreAnsweredUnderLoad) {
    enum class Way { lighthouse, relay_service };
    for (const Way way : {Way::lighthouse, Way::relay_service}) {
        SCOPED_TRACE(way == Way::lighthouse ? "through a lighthouse" : "through the relay service");
        SimNetwork net(53);
        SimNode& b = net.add_node("b", {192, 0, 2, 2}, 1);
        SimNode& a = net.add_node("a", {198, 51, 100, 1}, 1);
        SimNode& lighthouse = net.add_node("lighthouse", {192, 0, 2, 10}, 1);
        SimNode& stranger = net.add_node("stranger", {203, 0, 113, 9}, 1);
        b.add_peer(lighthouse, true);
        lighthouse.add_peer(b);
        b.add_peer(a, false, false);
        a.add_peer(b, false, false);
        stranger.add_peer(b);  // B's public key is all it needs
        const PeerKey other_room = NodeFixture::key(8);
        b.send_udp(lighthouse, base::as_bytes("hi"));
        ASSERT_TRUE(net.run_until([&] { return b.peer(lighthouse)->direct_path.has_value(); }, 5s));

        // 25 initiations with a valid mac1 in one second from one address: B is under load.
        const auto junk = *session_initiate(stranger.node(), *stranger.peer(b), net.now());
        for (int i = 0; i < 25; ++i) {
            handle_udp_datagram(b.node(), net.now() + i * 40ms, 0, stranger.address(), junk);
        }
        net.run_for(1s);
        ASSERT_TRUE(b.node().gate->under_load(net.now()));
        // More of them come without an address through another peer's relay room: they use up
        // that room's bucket only.
        for (int i = 0; i < 10; ++i) {
            EXPECT_FALSE(identify_wireguard_peer(b.node(), junk, net.now(), other_room));
        }
        ASSERT_TRUE(b.node().gate->under_load(net.now()));
        b.node().outgoing.clear();

        // A's initiation, relayed to B, is answered the way it came, and the answer completes
        // A's handshake.
        const auto initiation = *session_initiate(a.node(), *a.peer(b), net.now());
        base::Bytes response;
        if (way == Way::lighthouse) {
            base::Bytes frame{frame_relayed_packet};
            frame.insert(frame.end(), a.key().begin(), a.key().end());
            frame.insert(frame.end(), initiation.begin(), initiation.end());
            handle_udp_datagram(b.node(), net.now(), 0, lighthouse.address(), frame);
            ASSERT_EQ(b.node().outgoing.size(), 1u);
            const OutgoingPacket& answer = b.node().outgoing.front();
            EXPECT_EQ(answer.destination, lighthouse.address());
            EXPECT_EQ(answer.payload.size(), relay_header_size + 92);
            EXPECT_EQ(answer.payload[0], frame_relay_request);
            response.assign(answer.payload.begin() + relay_header_size, answer.payload.end());
        } else {
            b.node().offsite_peers[a.key()] = std::nullopt;
            ASSERT_EQ(identify_wireguard_peer(b.node(), initiation, net.now(), a.key()), a.key());
            handle_tunnel_packet(b.node(), a.key(), std::nullopt, initiation, std::nullopt,
                                 net.now());
            ASSERT_EQ(b.node().offsite_outbox.size(), 1u);
            EXPECT_EQ(b.node().offsite_outbox.front().key, a.key());
            response = b.node().offsite_outbox.front().packet;
        }
        handle_tunnel_packet(a.node(), b.key(), std::nullopt, response, std::nullopt, net.now());
        EXPECT_TRUE(session_has_handshake(*a.peer(b), net.now()));
    }
}

base::Bytes transport_packet(std::uint8_t protocol, const Ipv4Address& source,
                             const Ipv4Address& destination, std::uint16_t source_port,
                             std::uint16_t destination_port, std::uint16_t flags = 0) {
    base::Bytes p(40, 0);
    p[0] = 0x45;
    p[3] = 40;
    p[6] = std::uint8_t(flags >> 8);
    p[7] = std::uint8_t(flags);
    p[8] = 64;
    p[9] = protocol;
    std::copy(source.begin(), source.end(), p.begin() + 12);
    std::copy(destination.begin(), destination.end(), p.begin() + 16);
    p[20] = std::uint8_t(source_port >> 8);
    p[21] = std::uint8_t(source_port);
    p[22] = std::uint8_t(destination_port >> 8);
    p[23] = std::uint8_t(destination_port);
    if (protocol == ip_protocol_udp) p[25] = 20;
    return p;
}

base::Bytes icmp_packet(const Ipv4Address& source, const Ipv4Address& destination,
                        std::uint8_t type) {
    auto p = transport_packet(ip_protocol_icmp, source, destination, 0, 0);
    p[20] = type;
    return p;
}

TEST(TunnelInput, OnlyThePeersOwnSourceAndOnlyForThisNode) {
    Pair pair;
    pair.connect();
    const Ipv4Address a = pair.a.overlay_ip(), b = pair.b.overlay_ip();
    pair.deliver(transport_packet(ip_protocol_udp, a, b, 1, 2));
    EXPECT_EQ(pair.b.take_received().size(), 1u);

    Ipv4Address spoofed = a;
    spoofed[3] ^= 1;
    pair.deliver(transport_packet(ip_protocol_udp, spoofed, b, 1, 2));
    EXPECT_EQ(pair.b.node().counters.spoofed_packets, 1u);
    // A packet for some other address on or beyond this host never reaches it.
    for (const Ipv4Address elsewhere :
         {Ipv4Address{10, 77, 9, 9}, Ipv4Address{192, 168, 1, 1}, Ipv4Address{127, 0, 0, 1}}) {
        pair.deliver(transport_packet(ip_protocol_udp, a, elsewhere, 1, 2));
    }
    EXPECT_EQ(pair.b.node().counters.misaddressed_packets, 3u);
    auto ipv6 = transport_packet(ip_protocol_udp, a, b, 1, 2);
    ipv6[0] = 0x60;
    pair.deliver(ipv6);
    EXPECT_TRUE(pair.b.received().empty());
}

TEST(TunnelInput, AccessRulesAndFlows) {
    Pair pair;
    PeerSpec ruled;
    ruled.public_key = pair.a.key();
    ruled.allow = {*parse_access_rule("tcp:22")};
    ruled.endpoint = pair.a.address();
    add_peer(pair.b.node(), ruled, pair.net.now());
    pair.connect();
    const Ipv4Address a = pair.a.overlay_ip(), b = pair.b.overlay_ip();
    struct Case {
        const char* what;
        base::Bytes packet;
        bool admitted;
    };
    const Case cases[] = {
        {"TCP to 22", transport_packet(ip_protocol_tcp, a, b, 40000, 22), true},
        {"TCP to 23", transport_packet(ip_protocol_tcp, a, b, 40000, 23), false},
        {"UDP to 22", transport_packet(ip_protocol_udp, a, b, 40000, 22), false},
        {"echo request", icmp_packet(a, b, 8), false},
        {"echo reply", icmp_packet(a, b, 0), true},
        {"unreachable", icmp_packet(a, b, 3), true},
        {"time exceeded", icmp_packet(a, b, 11), true},
        {"first fragment to 22", transport_packet(ip_protocol_tcp, a, b, 40000, 22, 0x2000), true},
        {"later fragment", transport_packet(ip_protocol_tcp, a, b, 40000, 22, 0x0010), false},
        {"other protocol", transport_packet(47, a, b, 0, 0), false},
    };
    for (const auto& c : cases) {
        pair.deliver(c.packet);
        EXPECT_EQ(pair.b.take_received().size(), c.admitted ? 1u : 0u) << c.what;
    }
    // A header whose length field points past the packet is refused, not read beyond it.
    auto bad_header = transport_packet(ip_protocol_tcp, a, b, 40000, 22);
    bad_header[0] = 0x4f;
    pair.deliver(bad_header);
    EXPECT_TRUE(pair.b.take_received().empty());

    // The host's own connection to A's port 443 lets A's answers in while it carries packets.
    pair.b.send_packet(transport_packet(ip_protocol_tcp, b, a, 50000, 443));
    pair.net.run_for(100ms);
    const auto answer = transport_packet(ip_protocol_tcp, a, b, 443, 50000);
    pair.deliver(answer);
    EXPECT_EQ(pair.b.take_received().size(), 1u);
    pair.net.run_for(299s);
    pair.deliver(answer);
    EXPECT_EQ(pair.b.take_received().size(), 1u) << "refreshed by the answer 299 s ago";
    pair.net.run_for(300s);
    pair.deliver(answer);
    EXPECT_TRUE(pair.b.take_received().empty()) << "idle for 300 s";
}

TEST(TunnelInput, OnePeerCannotCrowdOthersOutOfTheFlowTable) {
    SimNetwork net(52);
    SimNode& host = net.add_node("host", {192, 0, 2, 1}, 1);
    SimNode& m = net.add_node("m", {192, 0, 2, 2}, 1);
    SimNode& q = net.add_node("q", {192, 0, 2, 3}, 1);
    for (const auto& [peer, rule] : {std::pair{&m, "udp:53"}, std::pair{&q, "tcp:22"}}) {
        PeerSpec ruled;
        ruled.public_key = peer->key();
        ruled.allow = {*parse_access_rule(rule)};
        ruled.endpoint = peer->address();
        add_peer(host.node(), ruled, net.now());
        peer->add_peer(host);
        peer->send_udp(host, base::as_bytes("hi"), 53);
    }
    ASSERT_TRUE(net.run_until(
        [&] {
            return session_has_handshake(*host.peer(m), net.now()) &&
                   session_has_handshake(*host.peer(q), net.now());
        },
        5s));
    const Ipv4Address h = host.overlay_ip(), mi = m.overlay_ip(), qi = q.overlay_ip();

    // M asks the host's port 53 from as many source ports as the table holds; every answer
    // records a flow with M.
    for (std::uint32_t port = 10000; port < 10000 + max_flows; ++port) {
        host.send_packet(transport_packet(ip_protocol_udp, h, mi, 53, std::uint16_t(port)));
    }
    net.run_for(1s);
    ASSERT_EQ(host.node().flows.held_by(mi), max_flows);

    // The host then connects to Q's port 443: Q's answer gets in.
    host.take_received();
    host.send_packet(transport_packet(ip_protocol_tcp, h, qi, 50000, 443));
    q.send_packet(transport_packet(ip_protocol_tcp, qi, h, 443, 50000));
    EXPECT_TRUE(net.run_until([&] { return !host.received().empty(); }, 5s));
    EXPECT_EQ(host.node().flows.size(), max_flows);
    EXPECT_EQ(host.node().flows.held_by(qi), 1u);
    EXPECT_EQ(host.node().flows.held_by(mi), max_flows - 1);
}

TEST(TunnelInput, HelpersGetControlMessagesThroughAndNothingElse) {
    Pair pair;
    PeerSpec helper;
    helper.public_key = pair.a.key();
    helper.helper = true;
    helper.endpoint = pair.a.address();
    add_peer(pair.b.node(), helper, pair.net.now());
    pair.connect();
    EXPECT_TRUE(pair.b.received().empty());
    pair.deliver(icmp_packet(pair.a.overlay_ip(), pair.b.overlay_ip(), 0));
    EXPECT_TRUE(pair.b.received().empty());
    // An announcement still lands.
    const auto announcement = write_control_message(
        CandidateAnnouncement{{addr("198.51.100.44:4")}, NatKind::open, std::nullopt});
    pair.deliver(*build_ipv4_udp_packet(pair.a.overlay_ip(), pair.b.overlay_ip(), 47100, 47100,
                                        announcement));
    EXPECT_TRUE(find_candidate(pair.b.peer(pair.a)->candidates, addr("198.51.100.44:4")));
    EXPECT_EQ(pair.b.peer(pair.a)->peer_nat_kind, NatKind::open);
}

struct RecordingStreams final : StreamStack {
    bool queue_packet(base::Bytes packet) override {
        packets.push_back(std::move(packet));
        return true;
    }
    Output step(Time) override { return {}; }
    std::optional<Time> next_poll(Time) override { return std::nullopt; }
    bool has_open_streams() const override { return false; }
    void abort_streams_to(const Ipv4Address&) override {}
    std::vector<base::Bytes> packets;
};

TEST(TunnelInput, TcpAndFragmentsGoToTheStreamStackWhenThereIsOne) {
    Pair pair;
    pair.connect();
    const Ipv4Address a = pair.a.overlay_ip(), b = pair.b.overlay_ip();
    const auto fragment =
        *build_ipv4_udp_packet(a, b, 47101, 47101, base::Bytes{0, 0, 0, 1, 0, 0, 0, 1, 'x'});
    pair.deliver(transport_packet(ip_protocol_tcp, a, b, 1, 2));
    pair.deliver(fragment);
    EXPECT_EQ(pair.b.take_received().size(), 2u) << "without a stream stack both go to the host";

    auto streams = std::make_unique<RecordingStreams>();
    RecordingStreams& recorded = *streams;
    pair.b.node().streams = std::move(streams);
    pair.deliver(transport_packet(ip_protocol_tcp, a, b, 1, 2));
    pair.deliver(fragment);
    pair.deliver(transport_packet(ip_protocol_udp, a, b, 1, 2));
    EXPECT_EQ(recorded.packets.size(), 1u);
    ASSERT_EQ(pair.b.node().datagrams.size(), 1u);
    EXPECT_EQ(pair.b.node().datagrams.front().message, base::Bytes{'x'});
    EXPECT_EQ(pair.b.take_received().size(), 1u);
}

}  // namespace
}  // namespace lumenvale::net
