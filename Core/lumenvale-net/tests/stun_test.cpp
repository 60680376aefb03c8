// The STUN client: Binding responses read from published sample messages and malformed forms,
// the retransmission schedule, and the unreachable verdict with its back-off.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "lumenvale-base/src/hex.h"
#include "lumenvale-net/src/node_input.h"
#include "lumenvale-net/src/node_send.h"
#include "lumenvale-net/src/node_state.h"
#include "lumenvale-net/src/stun.h"
#include "lumenvale-net/tests/support/node_fixture.h"

namespace lumenvale::net {
namespace {

using testing::NodeFixture;

base::Bytes hex(std::string_view text) {
    base::Bytes bytes(text.size() / 2);
    EXPECT_TRUE(base::parse_lowercase_hex(text, bytes)) << text;
    return bytes;
}

// RFC 5769's sample responses (IPv4 and IPv6): SOFTWARE, XOR-MAPPED-ADDRESS, MESSAGE-INTEGRITY
// and FINGERPRINT, with the transaction id and mapped addresses the RFC gives. The reader
// checks neither integrity nor fingerprint: it must walk past them.
const std::string_view rfc5769_ipv4_response =
    "0101003c2112a442b7e7a701bc34d686fa87dfae"
    "8022000b7465737420766563746f7220"
    "002000080001a147e112a643"
    "000800142b91f599fd9e90c38c7489f92af9ba53f06be7d7"
    "80280004c07d4c96";
const std::string_view rfc5769_ipv6_response =
    "010100482112a442b7e7a701bc34d686fa87dfae"
    "8022000b7465737420766563746f7220"
    "002000140002a1470113a9faa5d3f179bc25f4b5bed2b9d9"
    "00080014a382954e4be67bf11784c97c8292c275bfe3ed41"
    "80280004c8fb0b4c";

TEST(StunReader, PublishedSampleResponses) {
    const auto v4 = read_binding_response(hex(rfc5769_ipv4_response));
    ASSERT_TRUE(v4);
    EXPECT_EQ(to_string(v4->mapped), "192.0.2.1:32853");  // x-port 0xa147 is port 0x8055
    const auto v6 = read_binding_response(hex(rfc5769_ipv6_response));
    ASSERT_TRUE(v6);
    EXPECT_EQ(to_string(v6->mapped), "[2001:db8:1234:5678:11:2233:4455:6677]:32853");
    EXPECT_EQ(v6->id, (StunTransactionId{0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87,
                                         0xdf, 0xae}));
}

TEST(StunReader, MalformedAndForeignMessages) {
    const std::string_view header = "2112a442b7e7a701bc34d686fa87dfae";
    const auto message = [&](std::string_view type, std::string_view length,
                             std::string_view body) {
        return hex(std::string(type) + std::string(length) + std::string(header) +
                   std::string(body));
    };
    struct Case {
        const char* what;
        base::Bytes bytes;
        std::optional<std::string_view> mapped;
    };
    const Case cases[] = {
        {"MAPPED-ADDRESS alone", message("0101", "000c", "000100080001a147c0000201"),
         "192.0.2.1:41287"},
        {"XOR of family 3 after a good MAPPED-ADDRESS",
         message("0101", "0018",
                 "000100080001a147c0000201"
                 "002000080003a147e112a643"),
         std::nullopt},
        {"the XOR form wins over an earlier MAPPED-ADDRESS",
         message("0101", "0018",
                 "000100080001000101010101"
                 "002000080001a147e112a643"),
         "192.0.2.1:32853"},
        {"the last usable MAPPED-ADDRESS",
         message("0101", "0018",
                 "000100080001000101010101"
                 "000100080001000202020202"),
         "2.2.2.2:2"},
        {"short IPv6 MAPPED-ADDRESS skipped", message("0101", "000c", "000100080002a147c0000201"),
         std::nullopt},
        {"an attribute without its padding before another",
         message("0101", "0011",
                 "8022000174"
                 "002000080001a147e112a643"),
         std::nullopt},
        {"padding missing on the last one",
         message("0101", "0011",
                 "000100080001a147c0000201"
                 "8022000174"),
         "192.0.2.1:41287"},
        {"attribute past the end",
         message("0101", "0008",
                 "00200010"
                 "0001a147"),
         std::nullopt},
        {"error response", message("0111", "000c", "002000080001a147e112a643"), std::nullopt},
        {"request", message("0001", "000c", "002000080001a147e112a643"), std::nullopt},
        {"length field not the datagram's", message("0101", "0010", "002000080001a147e112a643"),
         std::nullopt},
        {"length below 4", message("0101", "0000", ""), std::nullopt},
    };
    for (const auto& c : cases) {
        const auto answer = read_binding_response(c.bytes);
        ASSERT_EQ(answer.has_value(), c.mapped.has_value()) << c.what;
        if (answer) {
            EXPECT_EQ(to_string(answer->mapped), *c.mapped) << c.what;
        }
    }
}

TEST(StunReader, RecognitionNeedsCookieLengthAndFirstByte) {
    base::Bytes thirty_three(33, 0);
    thirty_three[3] = 12;  // says 12, carries 13
    thirty_three[4] = 0x21, thirty_three[5] = 0x12, thirty_three[6] = 0xa4, thirty_three[7] = 0x42;
    EXPECT_FALSE(is_stun_datagram(thirty_three));
    thirty_three[3] = 13;
    EXPECT_TRUE(is_stun_datagram(thirty_three));
    thirty_three[0] = 0x40;
    EXPECT_FALSE(is_stun_datagram(thirty_three));
    const auto request = build_binding_request({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
    EXPECT_EQ(base::Bytes(request.begin(), request.end()), hex("000100002112a442"
                                                               "0102030405060708090a0b0c"));
}

// A Binding success for `id` naming `mapped` (IPv4).
base::Bytes success(const StunTransactionId& id, const SocketAddress& mapped) {
    // Header, transaction id, then the XOR-MAPPED-ADDRESS attribute: sized once, then written
    // into (g++ 12 at -O3 reports a false out-of-bounds copy for a range insert at the end of a
    // short vector).
    const std::uint8_t header[] = {0x01, 0x01, 0x00, 0x0c, 0x21, 0x12, 0xa4, 0x42};
    const std::uint8_t attribute[] = {0x00, 0x20, 0x00, 0x08, 0x00, 0x01};
    base::Bytes response(32);
    std::copy(std::begin(header), std::end(header), response.begin());
    std::copy(id.begin(), id.end(), response.begin() + 8);
    std::copy(std::begin(attribute), std::end(attribute), response.begin() + 20);
    const std::uint16_t port = mapped.port() ^ 0x2112;
    response[26] = std::uint8_t(port >> 8);
    response[27] = std::uint8_t(port);
    const auto ip = mapped.ipv4();
    for (std::size_t i = 0; i < 4; ++i) response[28 + i] = std::uint8_t(ip[i] ^ header[4 + i]);
    return response;
}

const SocketAddress server_1 = SocketAddress::v4({192, 0, 2, 100}, 3478);
const SocketAddress server_2 = SocketAddress::v4({192, 0, 2, 101}, 3478);

TEST(StunClient, ASilentServerSeesFourRequestsThenIsGivenUp) {
    NodeFixture f([](NodeConfig& c) { c.stun_servers = {server_1}; });
    std::vector<Duration> sent_at;
    std::set<StunTransactionId> ids;
    for (Duration t{}; t < 33s; t += 50ms) {
        run_stun_transactions(f.node, f.now);
        for (const auto& packet : f.take_outgoing()) {
            EXPECT_EQ(packet.destination, server_1);
            sent_at.push_back(t);
            ids.insert(f.node.stun_transactions[0].id);
        }
        f.advance(50ms);
    }
    // 0, 0.5, 1.5 and 3.5 s; given up at 7.5 s; the next round 25 s later.
    const std::vector<Duration> expected{0ms, 500ms, 1500ms, 3500ms, 32500ms};
    EXPECT_EQ(sent_at, expected);
    EXPECT_EQ(ids.size(), 5u) << "every request has its own id";
}

TEST(StunClient, OnlyTheLatestRequestIsAnsweredAndAnUnchangedAddressChangesNothing) {
    NodeFixture f([](NodeConfig& c) { c.stun_servers = {server_1}; });
    run_stun_transactions(f.node, f.now);
    const StunTransactionId first = f.node.stun_transactions[0].id;
    f.advance(500ms);
    run_stun_transactions(f.node, f.now);  // the first retransmission, with a new id
    f.take_outgoing();
    const SocketAddress mapped = SocketAddress::v4({203, 0, 113, 5}, 41641);

    read_stun_response(f.node, f.now, server_1, success(first, mapped));
    EXPECT_FALSE(f.node.stun_transactions[0].mapped) << "late answer to the old id";

    read_stun_response(f.node, f.now, server_1, success(f.node.stun_transactions[0].id, mapped));
    EXPECT_EQ(f.node.stun_transactions[0].mapped, mapped);
    EXPECT_FALSE(f.node.stun_transactions[0].sent);
    EXPECT_EQ(f.node.stun_transactions[0].next, later(f.now, 25s));
    auto events = f.take_events();
    EXPECT_EQ(events.size(), 1u);  // the new reflexive candidate
    EXPECT_EQ(events.at(0).kind, NodeEvent::Kind::local_candidates);

    f.advance(25s);
    run_stun_transactions(f.node, f.now);
    read_stun_response(f.node, f.now, server_1, success(f.node.stun_transactions[0].id, mapped));
    EXPECT_TRUE(f.take_events().empty()) << "the same address again announces nothing";
}

TEST(StunClient, OnlyTheServerTheRequestWentToIsBelieved) {
    // Answers carry the outstanding request's id; they arrive as datagrams from `source`.
    struct Case {
        const char* what;
        SocketAddress source;
        bool taken;
    };
    Ipv6Address mapped_server{};
    mapped_server[10] = 0xff;
    mapped_server[11] = 0xff;
    std::copy_n(server_1.ipv4().begin(), 4, mapped_server.begin() + 12);
    const Case cases[] = {
        {"the server itself", server_1, true},
        {"the server as an IPv4-mapped address", SocketAddress::v6(mapped_server, 3478), true},
        {"a stranger that saw the id", SocketAddress::v4({198, 51, 100, 7}, 3478), false},
        {"the server's address from another port", server_1.with_port(3479), false},
        {"the other server", server_2, false},
    };
    const SocketAddress mapped = SocketAddress::v4({203, 0, 113, 5}, 41641);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        NodeFixture f([](NodeConfig& config) { config.stun_servers = {server_1, server_2}; });
        run_stun_transactions(f.node, f.now);
        f.take_outgoing();
        handle_udp_datagram(f.node, f.now, 0, c.source,
                            success(f.node.stun_transactions[0].id, mapped));
        const auto& transaction = f.node.stun_transactions[0];
        EXPECT_EQ(transaction.mapped.has_value(), c.taken);
        EXPECT_EQ(transaction.sent.has_value(), !c.taken) << "the request stays outstanding";
        EXPECT_FALSE(f.node.stun_transactions[1].mapped);
    }
}

TEST(StunClient, TwoServersGiveTheNatVerdict) {
    struct Case {
        SocketAddress first, second;
        NatKind verdict;
    };
    const auto at = [](std::uint16_t port) { return SocketAddress::v4({203, 0, 113, 5}, port); };
    const Case cases[] = {
        {at(41641), at(41641), NatKind::endpoint_independent},
        {at(41641), at(50000), NatKind::address_dependent},
        {SocketAddress::v4({192, 168, 1, 5}, 41641), at(50000), NatKind::open},
    };
    for (const auto& c : cases) {
        NodeFixture f([](NodeConfig& config) { config.stun_servers = {server_1, server_2}; });
        const SocketAddress local[] = {SocketAddress::v4({192, 168, 1, 5}, 41641)};
        set_local_addresses(f.node, local, true, true, f.now);
        run_stun_transactions(f.node, f.now);
        read_stun_response(f.node, f.now, server_1,
                           success(f.node.stun_transactions[0].id, c.first));
        EXPECT_EQ(f.node.nat_kind, c.first == local[0] ? c.verdict : NatKind::unknown)
            << "one answer decides only when it is a local address";
        read_stun_response(f.node, f.now, server_2,
                           success(f.node.stun_transactions[1].id, c.second));
        EXPECT_EQ(f.node.nat_kind, c.verdict);
        bool nat_event = false;
        for (const auto& event : f.take_events()) {
            if (event.kind == NodeEvent::Kind::nat) nat_event = event.nat == c.verdict;
        }
        EXPECT_TRUE(nat_event);
    }
}

TEST(UnreachableBackoff, DoublesFromTheLowerBoundUpTo600Seconds) {
    struct Case {
        Duration keepalive;
        std::vector<Duration> sequence;
    };
    const Case cases[] = {
        {25s, {100s, 200s, 400s, 600s, 600s}},
        {100ms, {2s, 4s, 8s}},
        {100s, {400s, 600s, 600s}},
        // Beyond 150 s the lower bound would pass the upper one: the upper one holds.
        {200s, {600s, 600s}},
        {Duration::max(), {600s, 600s}},
    };
    for (const auto& c : cases) {
        Duration backoff{0};
        for (const Duration expected : c.sequence) {
            backoff = next_unreachable_backoff(backoff, c.keepalive);
            EXPECT_EQ(backoff, expected) << c.keepalive.count();
        }
    }
}

// A peer whose candidates have all failed, on a node with the given NAT kinds.
struct Failing {
    explicit Failing(NatKind ours, NatKind theirs, bool fresh_port_checks = true)
        : f([&](NodeConfig& c) { c.fresh_port_checks = fresh_port_checks; }) {
        f.node.nat_kind = ours;
        key = f.add(1, [](PeerSpec& s) { s.endpoint = SocketAddress::v4({198, 51, 100, 9}, 9); });
        f.peer(key).peer_nat_kind = theirs;
        fail_all();
    }
    void fail_all() {
        for (auto& row : f.peer(key).candidates) row.state = CandidateState::failed;
    }
    std::vector<NodeEvent> verdict() {
        take_unreachable_verdict(f.node, f.peer(key), key, f.now);
        return f.take_events();
    }
    NodeFixture f;
    PeerKey key;
};

TEST(UnreachableVerdict, ReasonsFromBothNatKinds) {
    using K = NatKind;
    const std::tuple<K, K, std::string_view> cases[] = {
        {K::address_dependent, K::address_dependent, "both-symmetric"},
        {K::address_dependent, K::endpoint_independent, "symmetric-nat"},
        {K::unknown, K::address_dependent, "symmetric-nat"},
        {K::endpoint_independent, K::open, "blocked"},
    };
    for (const auto& [ours, theirs, reason] : cases) {
        Failing failing(ours, theirs, false);
        const auto events = failing.verdict();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].kind, NodeEvent::Kind::unreachable);
        EXPECT_EQ(events[0].reason, reason);
        EXPECT_EQ(failing.f.peer(failing.key).failure, reason);
        EXPECT_EQ(*failing.f.peer(failing.key).retry_at, later(failing.f.now, 100s));
    }
}

TEST(UnreachableVerdict, SymmetricPeerRetriesAtGrowingIntervals) {
    Failing failing(NatKind::endpoint_independent, NatKind::address_dependent);
    std::vector<Duration> retries;
    for (int round = 0; round < 5; ++round) {
        auto events = failing.verdict();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].reason, "symmetric-nat") << "no fresh-port round for a symmetric NAT";
        const Time retry = *failing.f.peer(failing.key).retry_at;
        retries.push_back(retry - failing.f.now);
        failing.f.now = retry - 1ms;
        EXPECT_TRUE(failing.verdict().empty()) << "nothing before the retry time";
        failing.f.now = retry;
        events = failing.verdict();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].kind, NodeEvent::Kind::need_candidates);
        EXPECT_EQ(failing.f.peer(failing.key).candidates[0].state, CandidateState::checking);
        failing.fail_all();
    }
    EXPECT_EQ(retries, (std::vector<Duration>{100s, 200s, 400s, 600s, 600s}));
}

TEST(UnreachableVerdict, BlockedGetsOneFreshPortRoundFirst) {
    Failing failing(NatKind::unknown, NatKind::unknown);
    auto events = failing.verdict();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, NodeEvent::Kind::fresh_port);
    const PeerRecord& peer = failing.f.peer(failing.key);
    EXPECT_EQ(peer.fresh_port, 1u);
    EXPECT_FALSE(peer.failure);
    EXPECT_EQ(peer.candidates[0].state, CandidateState::checking);

    failing.fail_all();
    failing.f.peer(failing.key).candidates[0].socket_id = 1;
    events = failing.verdict();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, NodeEvent::Kind::unreachable);
    EXPECT_EQ(events[0].reason, "blocked");
    EXPECT_FALSE(failing.f.peer(failing.key).fresh_port);
    EXPECT_EQ(failing.f.peer(failing.key).candidates[0].socket_id, 0u);
}

TEST(UnreachableVerdict, FreshPortIdsSkipZeroWhenTheCounterWraps) {
    Failing failing(NatKind::unknown, NatKind::unknown);
    failing.f.node.fresh_port_counter = 0xffffffff;
    (void)failing.verdict();
    EXPECT_EQ(failing.f.peer(failing.key).fresh_port, 1u);
}

TEST(StunRestart, ForgetsAnswersAndRestartsEveryPeer) {
    NodeFixture f([](NodeConfig& c) { c.stun_servers = {server_1}; });
    const PeerKey key = f.add(1, [](PeerSpec& s) {
        s.endpoint = SocketAddress::v4({198, 51, 100, 9}, 9);
    });
    run_stun_transactions(f.node, f.now);
    read_stun_response(
        f.node, f.now, server_1,
        success(f.node.stun_transactions[0].id, SocketAddress::v4({203, 0, 113, 5}, 1)));
    f.node.external_addresses = {SocketAddress::v4({203, 0, 113, 6}, 1)};
    PeerRecord& peer = f.peer(key);
    peer.candidates[0].state = CandidateState::valid;
    peer.candidates[0].last_seen = f.now;
    peer.failure = reason_blocked;
    peer.retry_at = f.now + 100s;
    peer.fresh_port = 3;
    peer.unreachable_backoff = 200s;
    f.advance(10s);

    restart_stun_probes(f.node, f.now);
    EXPECT_FALSE(f.node.stun_transactions[0].mapped);
    EXPECT_EQ(f.node.stun_transactions[0].next, f.now);
    EXPECT_TRUE(f.node.external_addresses.empty());
    EXPECT_EQ(peer.candidates[0].state, CandidateState::checking);
    EXPECT_FALSE(peer.candidates[0].last_seen);
    EXPECT_FALSE(peer.failure);
    EXPECT_FALSE(peer.retry_at);
    EXPECT_FALSE(peer.fresh_port);
    EXPECT_EQ(peer.unreachable_backoff, 200s) << "the back-off is kept";
    EXPECT_FALSE(f.node.last_lighthouse_report) << "registrations go out again";
}

}  // namespace
}  // namespace lumenvale::net
