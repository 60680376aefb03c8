// Node state and peer records: addresses, indices, adding, updating and removing peers, and
// the wiping of every secret when a peer or the node goes.
#include <gtest/gtest.h>

#include <algorithm>

#include "lumenvale-base/src/crypto.h"
#include "lumenvale-base/src/hex.h"
#include "lumenvale-net/src/node_session.h"
#include "lumenvale-net/src/node_state.h"
#include "lumenvale-net/src/wireguard.h"
#include "lumenvale-net/tests/support/netsim.h"
#include "lumenvale-net/tests/support/node_fixture.h"

namespace lumenvale::net {
namespace {

using testing::NodeFixture;
using namespace std::chrono_literals;

PeerSpec spec_for(const PeerKey& key) {
    PeerSpec peer_spec;
    peer_spec.public_key = key;
    return peer_spec;
}

PeerKey key_starting(std::uint8_t k0, std::uint8_t k1, std::uint8_t fill = 0x11) {
    PeerKey key;
    key.fill(fill);
    key[0] = k0;
    key[1] = k1;
    return key;
}

TEST(OverlayAddress, RuleTable) {
    const std::tuple<std::uint8_t, std::uint8_t, Ipv4Address> cases[] = {
        {0x12, 0x00, {10, 77, 18, 1}}, {0x12, 0xfe, {10, 77, 18, 1}},
        {0x12, 0xff, {10, 77, 18, 2}}, {0x12, 0xfd, {10, 77, 18, 254}},
        {0x00, 0x00, {10, 77, 0, 1}},  {0xff, 0x7f, {10, 77, 255, 128}},
    };
    for (const auto& [k0, k1, expected] : cases) {
        EXPECT_EQ(overlay_address(key_starting(k0, k1)), expected) << int(k0) << " " << int(k1);
    }
}

TEST(NodePeers, TheLaterPeerOwnsASharedOverlayAddress) {
    NodeFixture f;
    const PeerKey first = key_starting(0x12, 0x00, 0x01);
    const PeerKey second = key_starting(0x12, 0xfe, 0x02);
    add_peer(f.node, spec_for(first), f.now);
    add_peer(f.node, spec_for(second), f.now);
    EXPECT_EQ(f.node.overlay_index.at(ipv4_number({10, 77, 18, 1})), second);
    EXPECT_EQ(f.node.peers.size(), 2u);
}

TEST(NodePeers, AGrantedPeerNeverTakesAnAddressInUse) {
    NodeFixture f;
    const Ipv4Address own = f.node.overlay_ip;
    const PeerKey configured = key_starting(0x12, 0x00, 0x01);
    add_peer(f.node, spec_for(configured), f.now);

    struct Case {
        std::string_view what;
        PeerKey key;
        bool added;
    };
    const Case cases[] = {
        {"a configured peer's address", key_starting(0x12, 0xfe, 0x02), false},
        {"the node's own address", key_starting(own[2], own[3] == 1 ? 0xfe : own[3] - 1, 0x03),
         false},
        {"a free address", key_starting(0x13, 0x00, 0x04), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PeerSpec granted = spec_for(c.key);
        granted.granted = true;
        add_peer(f.node, granted, f.now);
        EXPECT_EQ(f.node.peers.contains(c.key), c.added);
        const PeerKey* owner = overlay_owner(f.node, overlay_address(c.key));
        EXPECT_EQ(owner && *owner == c.key, c.added);
    }
    EXPECT_EQ(*overlay_owner(f.node, {10, 77, 18, 1}), configured);
    EXPECT_EQ(overlay_owner(f.node, own), nullptr);

    // An address that a granted peer holds is still the owner's to give to a peer it configures.
    const PeerKey later = key_starting(0x13, 0xfe, 0x05);
    add_peer(f.node, spec_for(later), f.now);
    EXPECT_EQ(*overlay_owner(f.node, {10, 77, 19, 1}), later);
}

std::uint32_t initiation_sender_index(NodeFixture& f, const PeerKey& key) {
    const auto initiation = session_initiate(f.node, f.peer(key), f.now);
    const auto& b = *initiation;
    return std::uint32_t{b[4]} | std::uint32_t{b[5]} << 8 | std::uint32_t{b[6]} << 16 |
           std::uint32_t{b[7]} << 24;
}

TEST(NodePeers, SessionIndicesCountFrom256AndWrapSafely) {
    NodeFixture f;
    const PeerKey first = f.add(1);
    const PeerKey second = f.add(2);
    EXPECT_EQ(initiation_sender_index(f, first) >> 8, 1u);
    EXPECT_EQ(initiation_sender_index(f, second) >> 8, 2u);
    EXPECT_EQ(f.node.session_index.at(1), first);

    // At the end of the 24-bit space the counter starts again, skipping indices in use.
    f.node.peer_counter = 0xffffff;
    const PeerKey last = f.add(3);
    const PeerKey wrapped = f.add(4);
    EXPECT_EQ(f.peer(last).session_index, 0xffffffu);
    EXPECT_EQ(f.peer(wrapped).session_index, 3u) << "1 and 2 are taken";
    EXPECT_EQ(initiation_sender_index(f, wrapped) >> 8, 3u);
}

TEST(NodePeers, UpdatingAKnownPeerKeepsItsSessionAndFlags) {
    NodeFixture f;
    const PeerKey key = f.add(1, [](PeerSpec& s) { s.lighthouse = true; });
    const wireguard::Session* session = f.peer(key).session.get();
    f.node.last_lighthouse_report = f.now;

    PeerSpec update;
    update.public_key = key;
    update.lighthouse = false;
    update.allow = {AccessRule{22, 22, AccessProtocol::tcp}};
    update.endpoint = *parse_socket_address("[::ffff:192.0.2.7]:9");
    add_peer(f.node, update, f.now);
    const PeerRecord& peer = f.peer(key);
    EXPECT_EQ(peer.session.get(), session);
    EXPECT_TRUE(peer.lighthouse) << "a false flag leaves it";
    EXPECT_TRUE(peer.configured_lighthouse);
    EXPECT_EQ(peer.allow.size(), 1u);
    ASSERT_EQ(peer.candidates.size(), 1u);
    EXPECT_EQ(peer.candidates[0].addr, *parse_socket_address("192.0.2.7:9"));
    EXPECT_EQ(peer.candidates[0].kind, CandidateKind::configured);
    EXPECT_TRUE(f.node.last_lighthouse_report) << "no new lighthouse, no new report";

    update.lighthouse = true;
    add_peer(f.node, update, f.now);
    EXPECT_FALSE(f.node.last_lighthouse_report);

    add_peer(f.node, spec_for(f.node.public_key), f.now);
    EXPECT_EQ(f.node.peers.size(), 1u) << "the node's own key is ignored";
}

TEST(NodePeers, OffsiteOutboxDropsOnePeersPackets) {
    std::deque<OffsitePacket> outbox{{key_starting(1, 1), {1}},
                                     {key_starting(2, 2), {2}},
                                     {key_starting(1, 1), {3}},
                                     {key_starting(2, 2), {4}}};
    drop_datagrams_from_peer(outbox, key_starting(1, 1));
    ASSERT_EQ(outbox.size(), 2u);
    EXPECT_EQ(outbox[0].packet, base::Bytes{2});
    EXPECT_EQ(outbox[1].packet, base::Bytes{4});
}

TEST(NodePeers, BothSidesDeriveTheSameProbeKey) {
    const auto a = NodeFixture::secret(1), b = NodeFixture::secret(2);
    const auto ab = derive_probe_key(a, public_key_from_secret(b));
    const auto ba = derive_probe_key(b, public_key_from_secret(a));
    EXPECT_TRUE(base::equal_constant_time(ab.view(), ba.view()));
    const auto ac = derive_probe_key(a, public_key_from_secret(NodeFixture::secret(3)));
    EXPECT_FALSE(base::equal_constant_time(ab.view(), ac.view()));
}

TEST(NodePeers, MayReachNeedsBothSides) {
    NodeFixture f;
    const PeerKey a = f.add(1);
    const PeerKey b = f.add(2, [&](PeerSpec& s) { s.reach = std::vector<PeerKey>{a}; });
    const PeerKey c = f.add(3, [](PeerSpec& s) { s.reach = std::vector<PeerKey>{}; });
    const PeerKey unknown = NodeFixture::key(9);
    EXPECT_TRUE(may_reach(f.node, a, b));
    EXPECT_TRUE(may_reach(f.node, b, a));
    EXPECT_FALSE(may_reach(f.node, b, unknown)) << "B's set does not name it";
    EXPECT_TRUE(may_reach(f.node, a, unknown)) << "no record: unrestricted";
    EXPECT_FALSE(may_reach(f.node, a, c)) << "an empty set refuses everything";
}

TEST(NodePeers, RemovingAPeerForgetsEveryTraceOfIt) {
    NodeFixture f([](NodeConfig& c) { c.lighthouse = true; });
    const PeerKey lighthouse = f.add(1);
    const PeerKey gone = f.add(2);
    f.peer(lighthouse).relay = gone;
    f.node.offsite_peers[gone] = f.now;
    f.node.offsite_outbox.push_back({gone, {1}});
    f.node.registrations[gone] = LighthouseRegistration{};
    EXPECT_FALSE(remove_peer(f.node, NodeFixture::key(7)));
    EXPECT_TRUE(remove_peer(f.node, gone));
    EXPECT_FALSE(f.node.peers.contains(gone));
    EXPECT_FALSE(f.node.offsite_peers.contains(gone));
    EXPECT_TRUE(f.node.offsite_outbox.empty());
    EXPECT_FALSE(f.node.registrations.contains(gone));
    EXPECT_FALSE(f.node.overlay_index.contains(ipv4_number(overlay_address(gone))));
    EXPECT_EQ(f.node.session_index.size(), 1u);
    EXPECT_FALSE(f.peer(lighthouse).relay);
}

// What the wipe hook saw.
struct Wipes {
    std::vector<std::pair<std::string, base::Bytes>> seen;
    static void hook(std::string_view what, base::ByteView bytes, void* context) {
        static_cast<Wipes*>(context)->seen.emplace_back(std::string(what),
                                                        base::Bytes(bytes.begin(), bytes.end()));
    }
    std::size_t count(std::string_view what) const {
        return std::count_if(seen.begin(), seen.end(),
                             [&](const auto& s) { return s.first == what; });
    }
};

bool contains(base::ByteView haystack, base::ByteView needle) {
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) !=
           haystack.end();
}

bool all_zero(base::ByteView bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

TEST(NodeSecrets, RemovedPeersAndDroppedNodesLeaveNoKeyMaterial) {
    Wipes wipes;
    testing::SimNetwork net(41);
    auto& a = net.add_node("a", {192, 0, 2, 1}, 1);
    auto& b = net.add_node("b", {192, 0, 2, 2}, 1);
    a.node().wipe_hook = &Wipes::hook;
    a.node().wipe_hook_context = &wipes;
    a.add_peer(b);
    b.add_peer(a);
    a.send_udp(b, base::as_bytes("keys"));
    ASSERT_TRUE(net.run_until([&] { return !b.received().empty(); }, 5s));
    ASSERT_TRUE(a.peer(b)->session->has_key_material());

    // The secrets a careless drop would leave behind: the node's private key (the session
    // keeps a copy) and the pair's probe key.
    const auto secret = testing::key_from_seed(41 * 1000 + 1);
    ASSERT_EQ(public_key_from_secret(secret), a.key());
    const base::Bytes private_key(secret.view().begin(), secret.view().end());
    const base::Bytes probe_key(a.peer(b)->probe_key.view().begin(),
                                a.peer(b)->probe_key.view().end());

    ASSERT_TRUE(remove_peer(a.node(), b.key()));
    ASSERT_EQ(wipes.count("session"), 1u);
    ASSERT_EQ(wipes.count("probe key"), 1u);
    for (const auto& [what, bytes] : wipes.seen) {
        EXPECT_FALSE(contains(bytes, private_key)) << what;
        EXPECT_FALSE(contains(bytes, probe_key)) << what;
    }
    EXPECT_TRUE(all_zero(wipes.seen[1].second));

    // Dropping the node wipes its key and every remaining peer's secrets.
    a.add_peer(b);
    wipes.seen.clear();
    drop_node(a.node());
    EXPECT_EQ(wipes.count("session"), 1u);
    EXPECT_EQ(wipes.count("private key"), 1u);
    for (const auto& [what, bytes] : wipes.seen) {
        EXPECT_FALSE(contains(bytes, private_key)) << what;
        if (what != "session") {
            EXPECT_TRUE(all_zero(bytes)) << what;
        }
    }
    // The search itself finds a key where one is left.
    base::Bytes left(100, 0);
    std::copy(private_key.begin(), private_key.end(), left.begin() + 40);
    EXPECT_TRUE(contains(left, private_key));
}

TEST(NodeSecrets, PeerAgreementIsTheFreshOneAndGoesWithItsPeer) {
    Wipes wipes;
    NodeFixture f;
    f.node.wipe_hook = &Wipes::hook;
    f.node.wipe_hook_context = &wipes;
    const PeerKey small_order{};  // all zero: X25519 gives no shared secret
    const PeerKey peer = f.add(2);
    add_peer(f.node, spec_for(small_order), f.now);

    // The agreement the node keeps is X25519 of its own key with the peer's, worked out afresh
    // here; the probe key derived from it matches the one derived from the keys.
    const auto fresh = base::crypto::x25519(NodeFixture::secret(0), peer);
    ASSERT_TRUE(fresh);
    ASSERT_TRUE(f.node.agreements.at(peer));
    EXPECT_TRUE(std::ranges::equal(f.node.agreements.at(peer)->view(), fresh->view()));
    EXPECT_TRUE(std::ranges::equal(f.peer(peer).probe_key.view(),
                                   derive_probe_key(NodeFixture::secret(0), peer).view()));
    EXPECT_FALSE(f.node.agreements.at(small_order));
    EXPECT_TRUE(std::ranges::equal(f.peer(small_order).probe_key.view(),
                                   derive_probe_key(NodeFixture::secret(0), small_order).view()));

    // Updating a known peer keeps its agreement; removing it wipes the agreement and forgets it.
    add_peer(f.node, spec_for(peer), f.now);
    EXPECT_EQ(wipes.count("agreement"), 0u);
    const base::Bytes shared(fresh->view().begin(), fresh->view().end());
    ASSERT_TRUE(remove_peer(f.node, peer));
    EXPECT_FALSE(f.node.agreements.contains(peer));
    ASSERT_EQ(wipes.count("agreement"), 1u);
    for (const auto& [what, bytes] : wipes.seen) {
        EXPECT_FALSE(contains(bytes, shared)) << what;
        if (what == "agreement") {
            EXPECT_TRUE(all_zero(bytes));
        }
    }
    // The peer comes back with the same agreement, worked out again.
    f.add(2);
    EXPECT_TRUE(std::ranges::equal(f.node.agreements.at(peer)->view(), fresh->view()));
}

TEST(NodeLabels, PeerLabelAndPublicKey) {
    PeerKey key{};
    key[0] = 0x0a, key[1] = 0xff, key[2] = 0x00, key[3] = 0x7b, key[4] = 0x99;
    EXPECT_EQ(peer_label(key), "0aff007b");
    // RFC 7748, section 6.1: Alice's key pair.
    base::Secret<32> alice;
    ASSERT_TRUE(base::parse_lowercase_hex(
        "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a", alice.span()));
    EXPECT_EQ(base::key_to_hex(public_key_from_secret(alice)),
              "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
}

}  // namespace
}  // namespace lumenvale::net
