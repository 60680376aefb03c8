// Remembered direct paths: what paths.json may hold, what the daemon writes, when entries are
// stamped again, replaced and dropped, and how a remembered address reaches a new node.
#include <gtest/gtest.h>

#include "lumenvale-base/src/hex.h"
#include "lumenvale-net/src/candidates.h"
#include "lumenvale-net/src/remembered_paths.h"
#include "lumenvale-net/src/socket_address.h"
#include "lumenvale-net/tests/support/node_fixture.h"

namespace lumenvale::net {
namespace {

SocketAddress address(std::string_view text) {
    const auto parsed = parse_path_address(text);
    EXPECT_TRUE(parsed) << text;
    return parsed.value_or(SocketAddress{});
}

const std::string key_a(64, 'a');
const std::string key_b(64, 'b');

TEST(RememberedPaths, WhatPathsJsonMayHold) {
    const Remembered at_a{address("192.0.2.1:41641"), 1700000000};
    struct Case {
        std::string text;
        std::size_t entries;
    };
    const std::vector<Case> cases = {
        {R"({")" + key_a + R"(":{"addr":"192.0.2.1:41641","seen":1700000000}})", 1},
        {R"({")" + key_a + R"(":["192.0.2.1:41641",1700000000]})", 1},
        {R"({"not-a-key":{"addr":"192.0.2.9:1","seen":1},")" + key_a +
             R"(":{"addr":"192.0.2.1:41641","seen":1700000000}})",
         1},
        {R"({")" + key_a + R"(":{"addr":"192.0.2.1:41641"}})", 0},
        {R"({")" + key_a + R"(":{"addr":"192.0.2.1:41641","addr":"192.0.2.1:1","seen":1}})", 0},
        {R"({")" + key_a + R"(":{"addr":"192.0.2.1:41641","seen":1700000000}} x)", 0},
        {"", 0},
        {"[]", 0},
    };
    for (const auto& [text, entries] : cases) {
        const RememberedPaths paths = parse_remembered_paths(text);
        EXPECT_EQ(paths.size(), entries) << text;
        if (entries) {
            EXPECT_EQ(paths.begin()->second, at_a) << text;
        }
    }
}

TEST(RememberedPaths, WritesCompactObjectsInKeyOrder) {
    RememberedPaths paths;
    paths[*base::parse_hex_key(key_b)] = {address("[fe80::1%3]:9"), 5};
    paths[*base::parse_hex_key(key_a)] = {address("192.0.2.1:41641"), 1700000000};
    EXPECT_EQ(remembered_paths_text(paths),
              R"({")" + key_a + R"(":{"addr":"192.0.2.1:41641","seen":1700000000},")" + key_b +
                  R"(":{"addr":"[fe80::1%3]:9","seen":5}})");
}

// One configured device whose node path is direct: when the entry is stamped, replaced and
// dropped.
TEST(RememberedPaths, StampedReplacedAndDropped) {
    testing::NodeFixture fixture;
    const PeerKey peer = fixture.add(1);
    PeerEntry entry;
    entry.name = "p";
    entry.public_key = base::key_to_hex(peer);
    const std::vector<PeerEntry> configured{entry};
    const std::uint64_t t0 = 1'700'000'000;

    RememberedPaths paths;
    EXPECT_FALSE(remember_direct_paths(paths, fixture.node, configured, t0, fixture.now));
    EXPECT_TRUE(paths.empty());  // no direct path yet: nothing to remember

    fixture.peer(peer).direct_path = address("192.0.2.1:41641");
    EXPECT_TRUE(remember_direct_paths(paths, fixture.node, configured, t0, fixture.now));
    EXPECT_EQ(paths.at(peer), (Remembered{address("192.0.2.1:41641"), t0}));
    // The same address is stamped again only once the stamp is 600 s old.
    EXPECT_FALSE(remember_direct_paths(paths, fixture.node, configured, t0 + 599, fixture.now));
    EXPECT_TRUE(remember_direct_paths(paths, fixture.node, configured, t0 + 600, fixture.now));
    EXPECT_EQ(paths.at(peer).seen, t0 + 600);
    // A new address is taken at once.
    fixture.peer(peer).direct_path = address("198.51.100.7:5000");
    EXPECT_TRUE(remember_direct_paths(paths, fixture.node, configured, t0 + 601, fixture.now));
    EXPECT_EQ(paths.at(peer), (Remembered{address("198.51.100.7:5000"), t0 + 601}));

    // Without a direct path the entry ages: kept at 86399 s, gone at 86400 s.
    fixture.peer(peer).direct_path.reset();
    EXPECT_FALSE(
        remember_direct_paths(paths, fixture.node, configured, t0 + 601 + 86399, fixture.now));
    EXPECT_EQ(paths.size(), 1u);
    EXPECT_TRUE(
        remember_direct_paths(paths, fixture.node, configured, t0 + 601 + 86400, fixture.now));
    EXPECT_TRUE(paths.empty());

    // A device no longer configured loses its entry at once.
    paths[peer] = {address("192.0.2.1:41641"), t0};
    EXPECT_TRUE(remember_direct_paths(paths, fixture.node, {}, t0 + 1, fixture.now));
    EXPECT_TRUE(paths.empty());
}

TEST(RememberedPaths, AMappedAddressReachesTheNodeAsIpv4) {
    testing::NodeFixture fixture;
    const PeerKey peer = fixture.add(1);
    const PeerKey stranger = testing::NodeFixture::key(9);
    RememberedPaths paths;
    paths[peer] = {address("[::ffff:192.0.2.10]:41641"), 1};
    paths[stranger] = {address("192.0.2.11:1"), 1};
    seed_remembered_candidates(paths, fixture.node, fixture.now);
    const auto& rows = fixture.peer(peer).candidates;
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].addr, address("192.0.2.10:41641"));
    EXPECT_EQ(rows[0].kind, CandidateKind::peer_reflexive);
}

}  // namespace
}  // namespace lumenvale::net
