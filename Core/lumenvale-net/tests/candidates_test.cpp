// Candidates: the node's own list, the peer rows and their updates, the NAT outcome of STUN
// answers, and the choice of the best answering candidate.
#include <gtest/gtest.h>

#include "lumenvale-net/src/candidates.h"
#include "lumenvale-net/src/node_state.h"
#include "lumenvale-net/src/wireguard.h"
#include "lumenvale-net/tests/support/node_fixture.h"

namespace lumenvale::net {
namespace {

using testing::NodeFixture;
using namespace std::chrono_literals;

SocketAddress addr(std::string_view text) {
    return *parse_socket_address(text);
}

TEST(LocalCandidates, AdvertisedAddressesReplaceTheInterfaces) {
    NodeFixture f([](NodeConfig& c) { c.advertise = {addr("198.51.100.4:41641")}; });
    const SocketAddress interfaces[] = {addr("192.168.1.5:41641"), addr("[fd00::5]:41641")};
    set_local_addresses(f.node, interfaces, true, true, f.now);
    f.node.mapped_addresses = {addr("198.51.100.8:1000")};
    StunTransaction transaction;
    transaction.server = addr("192.0.2.100:3478");
    transaction.mapped = addr("203.0.113.5:41641");
    f.node.stun_transactions = {transaction};
    f.node.external_addresses = {addr("203.0.113.6:41641"), addr("198.51.100.4:41641")};

    const std::vector<LocalCandidate> expected{
        {addr("198.51.100.4:41641"), CandidateKind::lan},
        {addr("198.51.100.8:1000"), CandidateKind::mapped},
        {addr("203.0.113.5:41641"), CandidateKind::reflexive},
        {addr("203.0.113.6:41641"), CandidateKind::reflexive},  // the repeat is skipped
    };
    EXPECT_EQ(collect_local_candidates(f.node).entries(), expected);
}

TEST(LocalCandidates, IPv4ThenIPv6AndAtMostSixteen) {
    NodeFixture f;
    std::vector<SocketAddress> interfaces{addr("[2001:db8::1]:1")};
    for (int i = 1; i <= 19; ++i)
        interfaces.push_back(SocketAddress::v4({192, 168, 1, std::uint8_t(i)}, 1));
    set_local_addresses(f.node, interfaces, true, true, f.now);
    f.node.mapped_addresses = {addr("198.51.100.8:1000")};
    const auto list = collect_local_candidates(f.node).entries();
    ASSERT_EQ(list.size(), 16u);
    EXPECT_EQ(list.front(), (LocalCandidate{addr("192.168.1.1:1"), CandidateKind::lan}));
    EXPECT_EQ(list.back(), (LocalCandidate{addr("192.168.1.16:1"), CandidateKind::lan}));
}

TEST(LocalCandidates, SetLocalAddressesKeepsLoopbackAndUsableOnes) {
    NodeFixture f;
    const SocketAddress given[] = {addr("127.0.0.1:1"), addr("[::1]:1"),
                                   addr("0.0.0.0:1"),   addr("169.254.1.1:1"),
                                   addr("10.77.3.4:1"), addr("192.168.1.5:1")};
    set_local_addresses(f.node, given, true, false, f.now);
    const std::vector<SocketAddress> kept{addr("127.0.0.1:1"), addr("[::1]:1"),
                                          addr("192.168.1.5:1")};
    EXPECT_EQ(f.node.local_addresses, kept);
    EXPECT_TRUE(f.node.ipv4_usable);
    EXPECT_FALSE(f.node.ipv6_usable);
}

TEST(LocalCandidates, AnnouncedOnlyWhenTheListOrTheNatKindChanged) {
    NodeFixture f;
    const PeerKey key = f.add(1, [](PeerSpec& s) { s.endpoint = addr("198.51.100.9:9"); });
    f.peer(key).direct_path = addr("198.51.100.9:9");
    const SocketAddress interfaces[] = {addr("192.168.1.5:41641")};
    // Every announcement to the peer waits in its session for a handshake: count them there.
    const auto sent = [&] { return f.peer(key).session->held_packets(); };

    set_local_addresses(f.node, interfaces, true, false, f.now);
    EXPECT_EQ(sent(), 1u);
    EXPECT_EQ(f.take_events().size(), 1u);
    announce_local_candidates(f.node, f.now);
    EXPECT_EQ(sent(), 1u) << "unchanged: nothing sent";
    EXPECT_TRUE(f.take_events().empty());

    f.node.nat_kind = NatKind::endpoint_independent;
    announce_local_candidates(f.node, f.now);
    EXPECT_EQ(sent(), 2u) << "the NAT kind alone sends the list again";

    // Peers without a path get nothing.
    f.peer(key).direct_path.reset();
    f.node.mapped_addresses = {addr("198.51.100.8:1000")};
    announce_local_candidates(f.node, f.now);
    EXPECT_EQ(sent(), 2u);
}

TEST(PeerCandidates, UpsertRules) {
    const Time now = Time{} + 1h;
    CandidateRows rows;
    EXPECT_TRUE(
        upsert_peer_candidate(rows, addr("192.0.2.1:1"), CandidateKind::peer_reflexive, now));
    EXPECT_FALSE(upsert_peer_candidate(rows, addr("192.0.2.1:1"), CandidateKind::lan, now));
    EXPECT_EQ(rows[0].kind, CandidateKind::lan) << "a better-known kind replaces peer-reflexive";
    EXPECT_FALSE(
        upsert_peer_candidate(rows, addr("192.0.2.1:1"), CandidateKind::peer_reflexive, now));
    EXPECT_EQ(rows[0].kind, CandidateKind::lan) << "and is not replaced by it";

    // A valid row keeps its state; a failed one checks again from nothing.
    rows[0].state = CandidateState::valid;
    rows[0].attempts = 7;
    upsert_peer_candidate(rows, addr("192.0.2.1:1"), CandidateKind::reflexive, now + 1s);
    EXPECT_EQ(rows[0].state, CandidateState::valid);
    EXPECT_EQ(rows[0].attempts, 7u);
    rows[0].state = CandidateState::failed;
    upsert_peer_candidate(rows, addr("192.0.2.1:1"), CandidateKind::reflexive, now + 2s);
    EXPECT_EQ(rows[0].state, CandidateState::checking);
    EXPECT_EQ(rows[0].attempts, 0u);
    EXPECT_EQ(rows[0].started, now + 2s);
    EXPECT_EQ(rows[0].next_probe, now + 2s);

    // IPv6 rows differ by flow label and scope too.
    upsert_peer_candidate(rows, SocketAddress::v6({0x20, 0x01}, 1, 0, 0), CandidateKind::ipv6, now);
    EXPECT_TRUE(upsert_peer_candidate(rows, SocketAddress::v6({0x20, 0x01}, 1, 0, 5),
                                      CandidateKind::ipv6, now));
}

TEST(PeerCandidates, AFullListMakesRoomOnlyByItsFirstFailedRow) {
    const Time now = Time{} + 1h;
    CandidateRows rows;
    for (int i = 0; i < 24; ++i) {
        upsert_peer_candidate(rows, SocketAddress::v4({192, 0, 2, std::uint8_t(i)}, 1),
                              CandidateKind::lan, now);
    }
    EXPECT_FALSE(upsert_peer_candidate(rows, addr("198.51.100.1:1"), CandidateKind::lan, now));
    EXPECT_EQ(rows.size(), 24u);
    rows[2].state = CandidateState::failed;
    rows[5].state = CandidateState::failed;
    EXPECT_TRUE(upsert_peer_candidate(rows, addr("198.51.100.1:1"), CandidateKind::lan, now));
    ASSERT_EQ(rows.size(), 24u);
    EXPECT_EQ(rows[2].addr, addr("192.0.2.3:1"));
    EXPECT_EQ(rows[4].state, CandidateState::failed) << "the second failed row stays";
    EXPECT_EQ(rows[23].addr, addr("198.51.100.1:1"));
}

TEST(PeerCandidates, PendingProbesKeepTheNewestSixteen) {
    const Time now = Time{} + 1h;
    CandidateRow row;
    for (std::uint64_t id = 1; id <= 17; ++id) add_pending_probe(row, id, now);
    ASSERT_EQ(row.pending_probes.size(), 16u);
    EXPECT_EQ(row.pending_probes.front().id, 2u);
    drop_pending_probe(row, 5);
    ASSERT_EQ(row.pending_probes.size(), 15u);
    EXPECT_EQ(row.pending_probes[2].id, 4u);
    EXPECT_EQ(row.pending_probes[3].id, 6u);
    add_pending_probe(row, 9, now);  // a second probe with one id: both go together
    drop_pending_probe(row, 9);
    EXPECT_EQ(row.pending_probes.size(), 14u);
}

TEST(NatOutcome, OneFamilysAnswers) {
    const std::vector<SocketAddress> local{addr("192.168.1.5:41641")};
    const auto outcome = [&](std::vector<SocketAddress> mapped) {
        return nat_outcome(mapped, local);
    };
    EXPECT_EQ(outcome({}), std::nullopt);
    EXPECT_EQ(outcome({addr("203.0.113.5:41641")}), NatKind::unknown);
    EXPECT_EQ(outcome({addr("203.0.113.5:41641"), addr("203.0.113.5:41641")}),
              NatKind::endpoint_independent);
    EXPECT_EQ(outcome({addr("203.0.113.5:41641"), addr("203.0.113.5:50000")}),
              NatKind::address_dependent);
    EXPECT_EQ(outcome({addr("192.168.1.5:41641")}), NatKind::open);
}

TEST(NatOutcome, IPv6DecidesWhenIPv4SaysUnknown) {
    NodeFixture f;
    const auto transaction = [](std::string_view server, std::string_view mapped) {
        StunTransaction t;
        t.server = addr(server);
        t.mapped = addr(mapped);
        return t;
    };
    f.node.stun_transactions = {
        transaction("192.0.2.100:3478", "203.0.113.5:1"),
        transaction("[2001:db8::100]:3478", "[2001:db8::5]:1"),
        transaction("[2001:db8::101]:3478", "[2001:db8::5]:1"),
    };
    announce_local_candidates(f.node, f.now);
    EXPECT_EQ(f.node.nat_kind, NatKind::endpoint_independent);
}

CandidateRow valid(std::string_view at, std::optional<Duration> rtt, CandidateKind kind,
                   Time seen) {
    CandidateRow row;
    row.addr = addr(at);
    row.rtt = rtt;
    row.kind = kind;
    row.state = CandidateState::valid;
    row.last_seen = seen;
    return row;
}

TEST(BestCandidate, SwitchesOnlyForAClearlyBetterOne) {
    const Time now = Time{} + 1h;
    const Duration window = 75s;
    const auto current = addr("192.0.2.1:1");
    const auto best_of = [&](std::vector<CandidateRow> rows, std::optional<SocketAddress> path) {
        return choose_best_candidate(rows, path, now, window);
    };
    // 4/3 x 30 + 2 = 42 ms is not below 40 ms: stay; 4/3 x 25 + 2 = 35.3 ms is: switch.
    EXPECT_EQ(best_of({valid("192.0.2.1:1", 40ms, CandidateKind::reflexive, now),
                       valid("192.0.2.2:1", 30ms, CandidateKind::reflexive, now)},
                      current),
              current);
    EXPECT_EQ(best_of({valid("192.0.2.1:1", 40ms, CandidateKind::reflexive, now),
                       valid("192.0.2.2:1", 25ms, CandidateKind::reflexive, now)},
                      current),
              addr("192.0.2.2:1"));
    // As fast, measured, and a preferred kind: switch; unmeasured: stay.
    EXPECT_EQ(best_of({valid("192.0.2.1:1", 20ms, CandidateKind::reflexive, now),
                       valid("192.0.2.2:1", 20ms, CandidateKind::lan, now)},
                      current),
              addr("192.0.2.2:1"));
    EXPECT_EQ(best_of({valid("192.0.2.1:1", std::nullopt, CandidateKind::reflexive, now),
                       valid("192.0.2.2:1", std::nullopt, CandidateKind::lan, now)},
                      current),
              current);
    // Without a path the best wins; ties keep list order; stale candidates do not count.
    EXPECT_EQ(best_of({valid("192.0.2.1:1", 20ms, CandidateKind::lan, now),
                       valid("192.0.2.2:1", 20ms, CandidateKind::lan, now)},
                      std::nullopt),
              current);
    EXPECT_EQ(best_of({valid("192.0.2.1:1", 1ms, CandidateKind::lan, now - 76s),
                       valid("192.0.2.2:1", 90ms, CandidateKind::lan, now - 75s)},
                      current),
              addr("192.0.2.2:1"));
    auto checking = valid("192.0.2.3:1", 1ms, CandidateKind::lan, now);
    checking.state = CandidateState::checking;
    EXPECT_EQ(best_of({checking}, std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace lumenvale::net
