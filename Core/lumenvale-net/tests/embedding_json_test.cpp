// The JSON texts an embedding application exchanges with the node: its configuration, candidates
// both ways, a peer's status and the node's events (byte for byte).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "lumenvale-net/src/candidates_json.h"
#include "lumenvale-net/src/node_config_json.h"
#include "lumenvale-net/src/status_json.h"
#include "lumenvale-net/src/stun.h"
#include "lumenvale-net/tests/support/node_fixture.h"

namespace lumenvale::net {
namespace {

using namespace std::chrono_literals;
using testing::NodeFixture;

const std::string key_hex(64, 'a');
std::string with_key(const std::string& members) {
    return "{\"private_key\":\"" + key_hex + "\"" + (members.empty() ? "" : "," + members) + "}";
}

SocketAddress addr(std::string_view text) {
    return *parse_socket_address(text);
}

// ---- configuration

TEST(JsonConfig, OnlyTheKeyGivesEveryDefault) {
    const auto read = read_json_config(with_key(""));
    ASSERT_TRUE(read) << read.error();
    const NodeConfig& c = read->config;
    EXPECT_EQ(c.private_key.view()[0], 0xaa);
    EXPECT_EQ(c.listen_address, addr("0.0.0.0:0"));
    EXPECT_FALSE(c.lighthouse);
    EXPECT_EQ(c.timings.punch_timeout, 3s);
    EXPECT_EQ(c.timings.keepalive, 25s);
    EXPECT_EQ(c.timings.fast_keepalive, 1s);
    EXPECT_EQ(c.timings.probe_interval, 100ms);
    EXPECT_EQ(c.timings.punch_give_up, 10s);
    EXPECT_EQ(c.timings.stun_keepalive, 25s);
    ASSERT_TRUE(c.streams);
    EXPECT_EQ(c.streams->buffer_bytes, 1048576u);
    EXPECT_EQ(c.streams->listen_backlog, 2u);
    EXPECT_TRUE(c.stun_servers.empty());
    EXPECT_EQ(read->stun_names, default_stun_servers());
    ASSERT_EQ(read->stun_names.size(), 2u);
    EXPECT_TRUE(read->stun_names[0].ends_with(":3478"));
    EXPECT_TRUE(read->stun_names[1].ends_with(":19302"));
    EXPECT_TRUE(c.advertise.empty());
    EXPECT_FALSE(c.nat64_prefix);
    EXPECT_EQ(c.lighthouses_wanted, 3u);
    EXPECT_TRUE(c.fresh_port_checks);
}

struct ConfigCase {
    std::string text;
    bool reads;
    std::function<void(const JsonNodeConfig&)> check = {};
};

TEST(JsonConfig, MembersTypesNullsClampsAndForms) {
    const std::vector<ConfigCase> cases = {
        {"{}", false},
        {"{\"private_key\":\"" + std::string(63, 'a') + "\"}", false},
        {"{\"private_key\":\" " + key_hex + " \"}", true},
        {"{\"private_key\":\"" + std::string(64, 'A') + "\"}", true},
        {"{\"private_key\":null}", false},
        {with_key("\"keepalive_ms\":0"), true,
         [](auto& r) { EXPECT_EQ(r.config.timings.keepalive, 100ms); }},
        {with_key("\"keepalive_ms\":40"), true,
         [](auto& r) { EXPECT_EQ(r.config.timings.keepalive, 100ms); }},
        {with_key("\"fast_keepalive_ms\":10"), true,
         [](auto& r) { EXPECT_EQ(r.config.timings.fast_keepalive, 50ms); }},
        {with_key("\"probe_interval_ms\":1"), true,
         [](auto& r) { EXPECT_EQ(r.config.timings.probe_interval, 10ms); }},
        {with_key("\"stun_keepalive_ms\":500"), true,
         [](auto& r) { EXPECT_EQ(r.config.timings.stun_keepalive, 1000ms); }},
        {with_key("\"punch_timeout_ms\":0"), true,
         [](auto& r) { EXPECT_EQ(r.config.timings.punch_timeout, 0ms); }},
        {with_key("\"punch_give_up_ms\":null"), true,
         [](auto& r) { EXPECT_EQ(r.config.timings.punch_give_up, 10s); }},
        {with_key("\"keepalive_ms\":18446744073709551615"), true},
        {with_key("\"keepalive_ms\":18446744073709551616"), false},
        {with_key("\"keepalive_ms\":-5"), false},
        {with_key("\"keepalive_ms\":2.5"), false},
        {with_key("\"keepalive_ms\":1e3"), false},
        {with_key("\"keepalive_ms\":\"100\""), false},
        {with_key("\"listen_port\":70000"), false},
        {with_key("\"listen_port\":null"), false},
        {with_key("\"listen_port\":4000"), true,
         [](auto& r) { EXPECT_EQ(r.config.listen_address, addr("0.0.0.0:4000")); }},
        {with_key("\"lighthouse\":null"), false},
        {with_key("\"lighthouse\":1"), false},
        {with_key("\"lighthouse\":true"), true, [](auto& r) { EXPECT_TRUE(r.config.lighthouse); }},
        {with_key("\"stream_buffer\":0"), true,
         [](auto& r) { EXPECT_EQ(r.config.streams->buffer_bytes, 16384u); }},
        {with_key("\"stream_buffer\":1099511627776"), true,
         [](auto& r) { EXPECT_EQ(r.config.streams->buffer_bytes, 16777216u); }},
        {with_key("\"listen_backlog\":0"), true,
         [](auto& r) { EXPECT_EQ(r.config.streams->listen_backlog, 1u); }},
        {with_key("\"listen_backlog\":1000"), true,
         [](auto& r) { EXPECT_EQ(r.config.streams->listen_backlog, 32u); }},
        {with_key("\"streams\":false,\"stream_buffer\":0"), true,
         [](auto& r) { EXPECT_FALSE(r.config.streams); }},
        {with_key("\"streams\":false,\"stream_buffer\":\"big\""), false},
        {with_key("\"streams\":null"), false},
        {with_key("\"stun_servers\":[]"), true,
         [](auto& r) {
             EXPECT_TRUE(r.config.stun_servers.empty());
             EXPECT_TRUE(r.stun_names.empty());
         }},
        {with_key("\"stun_servers\":null"), true,
         [](auto& r) { EXPECT_EQ(r.stun_names, default_stun_servers()); }},
        {with_key("\"stun_servers\":[\"192.0.2.1:3478\",\"stun.example:3478\"]"), true,
         [](auto& r) {
             EXPECT_EQ(r.config.stun_servers, std::vector{addr("192.0.2.1:3478")});
             EXPECT_EQ(r.stun_names, std::vector<std::string>{"stun.example:3478"});
         }},
        {with_key("\"stun_servers\":[1]"), false},
        {with_key("\"stun_servers\":\"192.0.2.1:3478\""), false},
        {with_key("\"listen_address\":\"::\",\"listen_port\":5000"), true,
         [](auto& r) { EXPECT_EQ(r.config.listen_address, addr("[::]:5000")); }},
        {with_key("\"listen_address\":\"10.0.0.1:4000\""), false},
        {with_key("\"listen_address\":null"), true,
         [](auto& r) { EXPECT_EQ(r.config.listen_address, addr("0.0.0.0:0")); }},
        {with_key("\"advertise\":[\"198.51.100.7:4000\",\"[2001:db8::1]:4000\"]"), true,
         [](auto& r) {
             EXPECT_EQ(r.config.advertise,
                       (std::vector{addr("198.51.100.7:4000"), addr("[2001:db8::1]:4000")}));
         }},
        {with_key("\"advertise\":[\"host.example:4000\"]"), false},
        {with_key("\"advertise\":null"), false},
        {with_key("\"nat64_prefix\":\"64:ff9b::\""), true,
         [](auto& r) {
             ASSERT_TRUE(r.config.nat64_prefix);
             EXPECT_EQ(*r.config.nat64_prefix, well_known_nat64_prefix);
         }},
        {with_key("\"nat64_prefix\":\"64:ff9b::/96\""), false},
        {with_key("\"privte_key\":1"), false},
        {with_key("\"listen_port\":1,\"listen_port\":2"), false},
        {with_key("") + " ", true},
        {with_key("") + " x", false},
        {with_key("") + "{}", false},
        {"[\"" + key_hex + "\",4000]", true,
         [](auto& r) {
             EXPECT_EQ(r.config.listen_address, addr("0.0.0.0:4000"));
             EXPECT_EQ(r.config.timings.keepalive, 25s);
         }},
        {"[\"" + key_hex +
             "\",0,null,false,null,null,null,null,null,null,null,true,null,null,null,[]]",
         true},
        {"[\"" + key_hex +
             "\",0,null,false,null,null,null,null,null,null,null,true,null,null,null,[],1]",
         false},
        {"[]", false},
        {"\"" + key_hex + "\"", false},
        {"\xff", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto read = read_json_config(c.text);
        EXPECT_EQ(read.has_value(), c.reads) << (read ? "" : read.error());
        if (read && c.check) c.check(*read);
    }
}

// ---- candidates

TEST(CandidatesJson, AcceptedFormsAndWhatMakesThemUnreadable) {
    struct Case {
        std::string text;
        std::optional<std::size_t> entries;  // none: unreadable
        std::optional<std::string> nat = std::nullopt;
    };
    const std::vector<Case> cases = {
        {R"({"candidates":[]})", 0},
        {R"({"candidates":["192.0.2.1:1"],"nat":"open"})", 1, "open"},
        {R"({"candidates":[{"addr":"192.0.2.1:1","kind":"lan","extra":1}],"other":2})", 1},
        {R"({"candidates":[{"addr":"192.0.2.1:1","kind":null}],"nat":null})", 1},
        {R"([["192.0.2.1:1"],"symmetric"])", 1, "symmetric"},
        {R"([["192.0.2.1:1"]])", 1},
        {R"(["192.0.2.1:1",{"addr":"192.0.2.2:2"}])", 2},
        {R"([])", 0},
        {R"({"nat":"open"})", std::nullopt},
        {R"({"candidates":[],"candidates":[]})", std::nullopt},
        {R"({"candidates":[{"addr":"192.0.2.1:1","addr":"192.0.2.1:2"}]})", std::nullopt},
        {R"({"candidates":[{"addr":"192.0.2.1:1","kind":5}]})", std::nullopt},
        {R"({"candidates":[{"kind":"lan"}]})", std::nullopt},
        {R"({"candidates":[7]})", std::nullopt},
        {R"({"candidates":[]} x)", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto set = read_candidate_set(c.text);
        ASSERT_EQ(set.has_value(), c.entries.has_value());
        if (!set) continue;
        EXPECT_EQ(set->candidates.size(), *c.entries);
        EXPECT_EQ(set->nat, c.nat);
    }
}

TEST(CandidatesJson, KindAndNatTexts) {
    const std::vector<std::pair<std::optional<std::string>, CandidateKind>> kinds = {
        {"lan", CandidateKind::lan},
        {"host", CandidateKind::lan},
        {"ipv6", CandidateKind::ipv6},
        {"mapped", CandidateKind::mapped},
        {"reflexive", CandidateKind::reflexive},
        {"srflx", CandidateKind::reflexive},
        {"anything", CandidateKind::reflexive},
        {std::nullopt, CandidateKind::reflexive},
        {"peer-reflexive", CandidateKind::peer_reflexive},
        {"prflx", CandidateKind::peer_reflexive},
        {"configured", CandidateKind::configured},
    };
    for (const auto& [text, kind] : kinds) EXPECT_EQ(candidate_kind_from_text(text), kind);
    EXPECT_EQ(nat_kind_from_text("symmetric"), NatKind::address_dependent);
    EXPECT_EQ(nat_kind_from_text("address-dependent"), NatKind::address_dependent);
    EXPECT_EQ(nat_kind_from_text("endpoint-independent"), NatKind::endpoint_independent);
    EXPECT_EQ(nat_kind_from_text("open"), NatKind::open);
    EXPECT_EQ(nat_kind_from_text("weird"), NatKind::unknown);
}

TEST(CandidatesJson, RemoteEntriesThatNeverBecomeCandidates) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"[::ffff:192.0.2.5]:4000", "192.0.2.5:4000"},
        {"192.0.2.5:0", std::nullopt},
        {"0.0.0.0:4000", std::nullopt},
        {"239.1.2.3:4000", std::nullopt},
        {"[ff02::1]:4000", std::nullopt},
        {"[::]:4000", std::nullopt},
        {"host:4000", std::nullopt},
        {"[2001:db8::1]:4000", "[2001:db8::1]:4000"},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        const auto candidate = parse_remote_candidate({text, std::nullopt});
        ASSERT_EQ(candidate.has_value(), expected.has_value());
        if (candidate) {
            EXPECT_EQ(to_string(candidate->first), *expected);
        }
    }
}

TEST(CandidatesJson, LocalTextOfAFreshNodeAndOfOneWithAddresses) {
    NodeFixture f;
    EXPECT_EQ(local_candidates_json(f.node), R"({"candidates":[],"nat":"unknown"})");
    add_mapped_endpoint(f.node, addr("198.51.100.7:4000"), f.now);
    EXPECT_EQ(local_candidates_json(f.node),
              R"({"candidates":[{"addr":"198.51.100.7:4000","kind":"mapped"}],"nat":"unknown"})");
}

TEST(CandidatesJson, SettingRemoteCandidatesRestartsPunching) {
    NodeFixture f;
    const PeerKey peer = f.add(1);
    PeerRecord& record = f.peer(peer);
    upsert_peer_candidate(record, addr("192.0.2.1:1"), CandidateKind::lan, f.now);
    upsert_peer_candidate(record, addr("192.0.2.2:2"), CandidateKind::lan, f.now);
    for (auto& row : record.candidates) row.state = CandidateState::failed;
    record.failure = reason_blocked;
    record.retry_at = f.now + 5s;
    record.unreachable_backoff = 10s;
    record.peer_nat_kind = NatKind::open;
    f.advance(1s);

    const auto set = read_candidate_set(
        R"({"candidates":["192.0.2.2:2",{"addr":"192.0.2.2:2","kind":"lan"},"100.100.1.1:4000","[fd7a:115c:a1e0::1]:9"]})");
    ASSERT_TRUE(set);
    ASSERT_TRUE(set_remote_candidates(f.node, peer, *set, f.now));
    // The failed row that is no longer offered went; the other checks again from now.
    ASSERT_EQ(record.candidates.size(), 1u);
    EXPECT_EQ(record.candidates[0].addr, addr("192.0.2.2:2"));
    EXPECT_EQ(record.candidates[0].state, CandidateState::checking);
    EXPECT_EQ(record.candidates[0].attempts, 0u);
    EXPECT_EQ(record.candidates[0].next_probe, f.now);
    EXPECT_EQ(record.peer_nat_kind, NatKind::open) << "no NAT text: unchanged";
    EXPECT_FALSE(record.failure);
    EXPECT_FALSE(record.retry_at);
    EXPECT_EQ(record.unreachable_backoff, 0s);
    EXPECT_EQ(record.punch_started, f.now);

    ASSERT_TRUE(
        set_remote_candidates(f.node, peer, *read_candidate_set("[[],\"symmetric\"]"), f.now));
    EXPECT_EQ(record.peer_nat_kind, NatKind::address_dependent);
    EXPECT_FALSE(set_remote_candidates(f.node, NodeFixture::key(77), *set, f.now));
}

// ---- events and status

TEST(EventJson, EveryKindByteForByte) {
    PeerKey key{};
    key.fill(0xab);
    std::string k;
    for (int i = 0; i < 32; ++i) k += "ab";

    std::vector<std::pair<NodeEvent, std::string>> cases;
    cases.emplace_back(NodeEvent::of(NodeEvent::Kind::local_candidates),
                       R"({"type":"local_candidates"})");
    cases.emplace_back(NodeEvent::of(NodeEvent::Kind::need_candidates, key),
                       R"({"peer":")" + k + R"(","type":"need_candidates"})");
    NodeEvent direct = NodeEvent::of(NodeEvent::Kind::path, key);
    direct.path = {PeerPath::Kind::direct, addr("192.0.2.1:4000")};
    direct.rtt = 12ms + 500000ns;
    cases.emplace_back(direct, R"({"addr":"192.0.2.1:4000","path":"direct","peer":")" + k +
                                   R"(","rtt_ms":12.5,"type":"path"})");
    NodeEvent exact = direct;
    exact.rtt = 25ms;
    cases.emplace_back(exact, R"({"addr":"192.0.2.1:4000","path":"direct","peer":")" + k +
                                  R"(","rtt_ms":25.0,"type":"path"})");
    NodeEvent relay = NodeEvent::of(NodeEvent::Kind::path, key);
    relay.path = {PeerPath::Kind::relay, std::nullopt};
    cases.emplace_back(
        relay, R"({"addr":null,"path":"relay","peer":")" + k + R"(","rtt_ms":null,"type":"path"})");
    NodeEvent unreachable = NodeEvent::of(NodeEvent::Kind::unreachable, key);
    unreachable.reason = reason_symmetric_nat;
    cases.emplace_back(unreachable,
                       R"({"peer":")" + k + R"(","reason":"symmetric-nat","type":"unreachable"})");
    NodeEvent nat = NodeEvent::of(NodeEvent::Kind::nat);
    nat.nat = NatKind::endpoint_independent;
    cases.emplace_back(nat, R"({"kind":"endpoint-independent","type":"nat"})");
    cases.emplace_back(NodeEvent::of(NodeEvent::Kind::fresh_port, key),
                       R"({"peer":")" + k + R"(","type":"fresh_port"})");
    NodeEvent incoming = NodeEvent::of(NodeEvent::Kind::incoming);
    incoming.port = 4000;
    cases.emplace_back(incoming, R"({"port":4000,"type":"incoming"})");
    for (const auto& [event, text] : cases) EXPECT_EQ(node_event_json(event), text);
}

TEST(PeerStatusJson, ByteForByteWithAndWithoutAPath) {
    NodeFixture f;
    const PeerKey peer = f.add(1);
    EXPECT_EQ(*peer_status_json(f.node, peer, f.now),
              R"({"path":"none","addr":null,"kind":null,"rtt_ms":null,"last_rx_ms":null,)"
              R"("nat":"unknown","failure":null,"session":false,"tx_bytes":0,"rx_bytes":0,)"
              R"("datagrams_received":0,"candidates":[]})");
    EXPECT_FALSE(peer_status_json(f.node, NodeFixture::key(9), f.now));

    PeerRecord& record = f.peer(peer);
    upsert_peer_candidate(record, addr("192.0.2.1:4000"), CandidateKind::lan, f.now);
    upsert_peer_candidate(record, addr("[2001:db8::1]:4000"), CandidateKind::ipv6, f.now);
    record.candidates[0].state = CandidateState::valid;
    record.candidates[0].rtt = 12ms + 500000ns;
    record.candidates[1].state = CandidateState::failed;
    record.direct_path = addr("192.0.2.1:4000");
    record.last_received = f.now - 1500ms;
    record.failure = reason_blocked;
    record.peer_nat_kind = NatKind::address_dependent;
    record.datagrams_received = 3;
    const auto text = *peer_status_json(f.node, peer, f.now);
    EXPECT_EQ(text,
              R"({"path":"direct","addr":"192.0.2.1:4000","kind":"lan","rtt_ms":12.5,)"
              R"("last_rx_ms":1500,"nat":"address-dependent","failure":"blocked","session":false,)"
              R"("tx_bytes":0,"rx_bytes":0,"datagrams_received":3,"candidates":[)"
              R"({"addr":"192.0.2.1:4000","kind":"lan","state":"valid","rtt_ms":12.5},)"
              R"({"addr":"[2001:db8::1]:4000","kind":"ipv6","state":"failed","rtt_ms":null}]})");
}

}  // namespace
}  // namespace lumenvale::net
