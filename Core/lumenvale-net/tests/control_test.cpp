// In-tunnel control messages: their bytes, their malformed forms, and what a node does with
// each one it receives.
#include <gtest/gtest.h>

#include "lumenvale-base/src/hex.h"
#include "lumenvale-net/src/control.h"
#include "lumenvale-net/src/node_state.h"
#include "lumenvale-net/tests/support/netsim.h"
#include "lumenvale-net/tests/support/node_fixture.h"

namespace lumenvale::net {
namespace {

using testing::NodeFixture;
using namespace std::chrono_literals;

SocketAddress addr(std::string_view text) {
    return *parse_socket_address(text);
}

base::Bytes hex(std::string_view text) {
    std::string compact;
    for (const char c : text) {
        if (c != ' ') compact += c;
    }
    base::Bytes bytes(compact.size() / 2);
    EXPECT_TRUE(base::parse_lowercase_hex(compact, bytes)) << text;
    return bytes;
}

PeerKey filled(std::uint8_t byte) {
    PeerKey key;
    key.fill(byte);
    return key;
}

const std::string_view key_aa = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const std::string_view key_bb = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

TEST(ControlMessageBytes, EveryTypeAsWritten) {
    const auto v4 = addr("192.0.2.1:80");
    const auto v6 = addr("[2001:db8::1]:443");
    struct Case {
        ControlMessage message;
        base::Bytes bytes;
    };
    const Case cases[] = {
        {Registration{{v4}, 0x01020304, true, LighthouseRole::overseer},
         hex("01 01 04c0000201 0050 01020304 01 01")},
        {Registration{{}, 0, false, LighthouseRole::never}, hex("01 00 00000000 00 02")},
        {IntroductionRequest{filled(0xaa)}, hex("02" + std::string(key_aa))},
        {IntroductionAnswer{filled(0xaa), {v6}},
         hex("03" + std::string(key_aa) + "01 06 20010db8000000000000000000000001 01bb")},
        {IntroductionNotice{filled(0xbb), {}}, hex("04" + std::string(key_bb) + "00")},
        {IntroductionRefused{filled(0xbb)}, hex("05" + std::string(key_bb))},
        {LighthouseList{{{filled(0xaa), {v4}}, {filled(0xbb), {}}}},
         hex("06 02" + std::string(key_aa) + "01 04c0000201 0050" + std::string(key_bb) + "00")},
        {CandidateAnnouncement{{v4, v6},
                               NatKind::endpoint_independent,
                               std::vector<CandidateKind>{CandidateKind::lan, CandidateKind::ipv6}},
         hex("07 02 04c0000201 0050 06 20010db8000000000000000000000001 01bb 02 00 01")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(write_control_message(c.message), c.bytes) << c.message.index();
        EXPECT_EQ(read_control_message(c.bytes), c.message) << c.message.index();
    }
}

TEST(ControlMessageBytes, WritersKeepTheFirstSixteen) {
    std::vector<SocketAddress> twenty;
    for (int i = 0; i < 20; ++i)
        twenty.push_back(SocketAddress::v4({192, 0, 2, std::uint8_t(i)}, 1));
    const auto written =
        write_control_message(CandidateAnnouncement{twenty, NatKind::open, std::nullopt});
    ASSERT_EQ(written.size(), 1 + 1 + 16 * 7 + 1 + 16u);
    EXPECT_EQ(written[1], 16);
    EXPECT_EQ(written.back(), 0xff) << "no kinds given: 255 for each";
    const auto one_kind = write_control_message(CandidateAnnouncement{
        {twenty[0], twenty[1]}, NatKind::open, std::vector<CandidateKind>{CandidateKind::mapped}});
    EXPECT_EQ(one_kind, hex("07 02 04c0000200 0001 04c0000201 0001 01 02 ff"));

    // Another writer's count of 20 is read whole.
    base::Bytes list{20};
    for (int i = 0; i < 20; ++i) list.insert(list.end(), {4, 192, 0, 2, std::uint8_t(i), 0, 1});
    const auto read = read_candidate_list(list);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, twenty);
}

TEST(ControlMessageBytes, MalformedForms) {
    const std::string key(key_aa);
    struct Case {
        const char* what;
        std::string bytes;
        bool reads;
    };
    const Case cases[] = {
        {"registration, empty list and six election bytes", "01 00 000000000000", true},
        {"registration with five election bytes", "01 00 0000000000", false},
        {"registration without a list", "01", false},
        {"unknown family tag", "01 01 05c0000201 0050 000000000000", false},
        {"truncated entry", "01 01 04c00002 000000000000", false},
        {"count beyond the entries", "01 02 04c0000201 0050 000000000000", false},
        {"request with 31 key bytes", "02" + key.substr(0, 62), false},
        {"answer without its list", "03" + key, false},
        {"refusal with 31 key bytes", "05" + key.substr(0, 62), false},
        {"lighthouse list without a count", "06", false},
        {"lighthouse list, second list truncated", "06 02" + key + "00" + key + "01 04c00002",
         false},
        {"lighthouse list, bytes after the entries", "06 01" + key + "00 ffff", true},
        {"announcement without its NAT byte", "07 00", false},
        {"type 0", "00 00", false},
        {"type 8", "08 00", false},
        {"empty", "", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read_control_message(hex(c.bytes)).has_value(), c.reads) << c.what;
    }
}

TEST(ControlMessageBytes, ReadersNormaliseKindsRolesAndNatBytes) {
    // Three candidates, NAT byte 2, two kind bytes: no kinds taken.
    auto m =
        read_control_message(hex("07 03 04c0000201 0050 04c0000202 0050 04c0000203 0050 02 00 01"));
    ASSERT_TRUE(m);
    const auto& short_kinds = std::get<CandidateAnnouncement>(*m);
    EXPECT_FALSE(short_kinds.kinds);
    EXPECT_EQ(short_kinds.nat, NatKind::endpoint_independent);
    m = read_control_message(hex("07 02 04c0000201 0050 04c0000202 0050 09 07 04"));
    const auto& kinds = std::get<CandidateAnnouncement>(*m);
    EXPECT_EQ(kinds.nat, NatKind::unknown);
    EXPECT_EQ(kinds.kinds, (std::vector<CandidateKind>{CandidateKind::configured,
                                                       CandidateKind::peer_reflexive}));
    m = read_control_message(hex("01 00 00000009 07 09"));
    EXPECT_EQ(std::get<Registration>(*m).role, LighthouseRole::automatic);
    EXPECT_TRUE(std::get<Registration>(*m).capable);
}

// ---- receiving side, straight into the handler

struct Receiver {
    explicit Receiver(bool lighthouse = false)
        : f([=](NodeConfig& c) { c.lighthouse = lighthouse; }) {
        sender = f.add(1, [](PeerSpec& s) { s.lighthouse = true; });
        other = f.add(2);
    }
    void receive(const PeerKey& from, const ControlMessage& message,
                 std::optional<SocketAddress> source = addr("198.51.100.1:41641")) {
        handle_control_message(f.node, from, source, write_control_message(message), f.now);
    }
    NodeFixture f;
    PeerKey sender, other;
};

TEST(ControlHandler, RegistrationsCountOnlyOnALighthouseAndOnlySentDirectly) {
    Receiver plain;
    plain.receive(plain.sender, Registration{});
    EXPECT_TRUE(plain.f.node.registrations.empty());

    Receiver lighthouse(true);
    lighthouse.f.node.last_election = lighthouse.f.now;
    lighthouse.receive(lighthouse.sender, Registration{}, std::nullopt);
    EXPECT_TRUE(lighthouse.f.node.registrations.empty()) << "relayed";
    lighthouse.receive(lighthouse.sender,
                       Registration{{addr("192.0.2.1:1")}, 7, true, LighthouseRole::overseer});
    ASSERT_TRUE(lighthouse.f.node.registrations.contains(lighthouse.sender));
    const auto& entry = lighthouse.f.node.registrations.at(lighthouse.sender);
    EXPECT_EQ(entry.address, addr("198.51.100.1:41641"));
    EXPECT_EQ(entry.score, 7u);
    EXPECT_FALSE(lighthouse.f.node.last_election) << "a new key brings the election forward";
    lighthouse.f.node.last_election = lighthouse.f.now;
    lighthouse.receive(lighthouse.sender, Registration{});
    EXPECT_TRUE(lighthouse.f.node.last_election) << "a known key does not";
}

TEST(ControlHandler, IntroductionsOnlyFromLighthouses) {
    Receiver r;
    const IntroductionAnswer answer{r.other, {addr("192.0.2.7:7"), addr("192.0.2.8:8")}};
    r.receive(r.other, IntroductionAnswer{r.sender, {addr("192.0.2.9:9")}});
    EXPECT_TRUE(r.f.peer(r.sender).candidates.empty()) << "from a peer that is no lighthouse";
    r.receive(r.sender, answer);
    const PeerRecord& peer = r.f.peer(r.other);
    ASSERT_EQ(peer.candidates.size(), 2u);
    EXPECT_EQ(peer.candidates[0].kind, CandidateKind::reflexive);
    EXPECT_EQ(peer.introducer, r.sender);
    EXPECT_EQ(peer.punch_started, r.f.now);
    // Without a path the peer is poked at once; its initiation goes to both new candidates.
    const auto out = r.f.take_outgoing();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].payload.size(), 148u);
    EXPECT_EQ(out[1].destination, addr("192.0.2.8:8"));
    // An introduction naming an unknown peer changes nothing.
    r.receive(r.sender, IntroductionNotice{filled(0x77), {addr("192.0.2.9:9")}});
    EXPECT_TRUE(r.f.take_outgoing().empty());
}

TEST(ControlHandler, LighthouseListsElectAndDemote) {
    Receiver r;
    LighthouseList naming_us{{{r.f.node.public_key, {}}, {r.other, {addr("192.0.2.5:5")}}}};
    r.receive(r.other, naming_us);
    EXPECT_FALSE(r.f.node.acting_lighthouse) << "only lists from lighthouse peers count";

    r.f.node.last_lighthouse_report = r.f.now;
    r.receive(r.sender, naming_us);
    EXPECT_TRUE(r.f.node.acting_lighthouse);
    EXPECT_EQ(r.f.node.started_at, r.f.now);
    EXPECT_FALSE(r.f.node.last_lighthouse_report);
    EXPECT_TRUE(r.f.peer(r.other).lighthouse);
    EXPECT_EQ(r.f.peer(r.other).candidates.at(0).kind, CandidateKind::configured);

    r.f.advance(5s);
    r.f.node.registrations[r.other] = LighthouseRegistration{};
    r.receive(r.sender, naming_us);
    EXPECT_EQ(r.f.node.started_at, r.f.now - 5s) << "a repeated list changes nothing more";

    r.receive(r.sender, LighthouseList{});
    EXPECT_FALSE(r.f.node.acting_lighthouse);
    EXPECT_TRUE(r.f.node.registrations.empty());
    EXPECT_FALSE(r.f.peer(r.other).lighthouse);
    EXPECT_TRUE(r.f.peer(r.sender).lighthouse) << "a configured lighthouse keeps its flag";

    Receiver configured(true);
    configured.receive(configured.sender, LighthouseList{});
    EXPECT_TRUE(configured.f.node.acting_lighthouse) << "a configured lighthouse never steps down";
}

TEST(ControlHandler, ATruncatedLighthouseListIsDroppedWhole) {
    Receiver r;
    auto bytes = write_control_message(
        LighthouseList{{{r.f.node.public_key, {}}, {r.other, {addr("192.0.2.5:5")}}}});
    bytes.resize(bytes.size() - 2);
    handle_control_message(r.f.node, r.sender, addr("198.51.100.1:1"), bytes, r.f.now);
    EXPECT_FALSE(r.f.node.acting_lighthouse);
    EXPECT_FALSE(r.f.peer(r.other).lighthouse);
}

TEST(ControlHandler, CandidateAnnouncements) {
    Receiver r;
    handle_control_message(r.f.node, r.other, addr("198.51.100.1:1"),
                           hex("07 03 04c0000201 0050 04c0000202 0050"
                               " 06 00000000000000000000ffffc0000203 0050 02 00 01"),
                           r.f.now);
    const PeerRecord& peer = r.f.peer(r.other);
    ASSERT_EQ(peer.candidates.size(), 3u);
    for (const auto& row : peer.candidates) EXPECT_EQ(row.kind, CandidateKind::reflexive);
    EXPECT_EQ(peer.candidates[2].addr, addr("192.0.2.3:80")) << "IPv4-mapped taken as IPv4";
    EXPECT_EQ(peer.peer_nat_kind, NatKind::endpoint_independent);
}

// ---- answers of a lighthouse, between real sessions in the simulator

TEST(ControlHandler, ALighthouseIntroducesOnlyPairsThatMayReachEachOther) {
    using namespace testing;
    SimNetwork net(31);
    SimNode& l = net.add_node("l", {192, 0, 2, 1}, 1, std::nullopt,
                              [](NodeConfig& c) { c.lighthouse = true; });
    SimNode& a = net.add_node("a", {192, 0, 2, 2}, 1);
    SimNode& b = net.add_node("b", {192, 0, 2, 3}, 1);
    SimNode& c = net.add_node("c", {192, 0, 2, 4}, 1);
    for (SimNode* n : {&a, &b, &c}) {
        n->add_peer(l, true, true);
        l.add_peer(*n, false, false);
    }
    // The lighthouse lets C reach only A.
    PeerSpec limited;
    limited.public_key = c.key();
    limited.reach = std::vector<PeerKey>{a.key()};
    add_peer(l.node(), limited, net.now());
    a.add_peer(b, false, false);
    b.add_peer(a, false, false);
    b.add_peer(c, false, false);
    c.add_peer(b, false, false);
    ASSERT_TRUE(net.run_until([&] { return l.node().registrations.size() == 3; }, 20s));
    // A registers twenty candidates: introductions carry its address and the first fifteen.
    std::vector<SocketAddress> twenty;
    for (int i = 0; i < 20; ++i)
        twenty.push_back(SocketAddress::v4({198, 18, 0, std::uint8_t(i)}, 1));
    send_control_message(a.node(), l.key(),
                         Registration{twenty, 0, false, LighthouseRole::automatic}, net.now());
    net.run_for(1s);

    send_control_message(b.node(), l.key(), IntroductionRequest{a.key()}, net.now());
    send_control_message(b.node(), l.key(), IntroductionRequest{c.key()}, net.now());
    net.run_for(1s);
    const PeerRecord* a_at_b = b.peer(a);
    ASSERT_GE(a_at_b->candidates.size(), 16u);
    EXPECT_EQ(a_at_b->candidates[0].addr, a.address()) << "registered address first";
    EXPECT_EQ(a_at_b->candidates[15].addr, twenty[14]);
    EXPECT_EQ(a_at_b->introducer, l.key());
    EXPECT_EQ(a.peer(b)->candidates.at(0).addr, b.address()) << "the notice to A";
    // C may reach only A: B's request for C is refused, and C hears nothing.
    EXPECT_TRUE(b.peer(c)->candidates.empty());
    EXPECT_TRUE(c.peer(b)->candidates.empty());
}

}  // namespace
}  // namespace lumenvale::net
