// The daemon's node rebuilt for a new peers.json on this host's real UDP sockets (loopback's
// port 0): the X25519 agreements with its peers, kept for the peers that stay, wiped for those
// that leave, and worked out again when the node's key changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <thread>

#include "lumenvale-base/src/clock.h"
#include "lumenvale-base/src/crypto.h"
#include "lumenvale-base/src/hex.h"
#include "lumenvale-base/src/random.h"
#include "lumenvale-net/src/daemon_node.h"
#include "lumenvale-net/src/net.h"
#include "lumenvale-net/src/node_state.h"
#include "platform/src/net_system.h"

namespace lumenvale::net {
namespace {

class NullLog final : public DaemonLog {
  public:
    void line(std::string_view) override {}
};

struct Wipes {
    std::vector<std::pair<std::string, base::Bytes>> seen;
    static void hook(std::string_view what, base::ByteView bytes, void* context) {
        static_cast<Wipes*>(context)->seen.emplace_back(std::string(what),
                                                        base::Bytes(bytes.begin(), bytes.end()));
    }
};

NodeEnvironment environment() {
    return {&platform::system_net(), &base::system_clock(), &base::system_random(),
            [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); }};
}

DaemonConfig config_with(const std::vector<PeerKey>& keys) {
    DaemonConfig config;
    config.listen_port = 0;
    for (const PeerKey& key : keys) {
        PeerEntry entry;
        entry.name = "device";
        entry.public_key = base::key_to_hex(key);
        config.peers.push_back(entry);
    }
    return config;
}

std::set<PeerKey> agreement_keys(const Node& node) {
    std::set<PeerKey> keys;
    for (const auto& [key, agreement] : node.agreements) keys.insert(key);
    return keys;
}

bool same(base::ByteView a, base::ByteView b) {
    return std::ranges::equal(a, b);
}

// The node keeps, for each peer, X25519 of its key with the peer's (none for a key of small
// order), and the peer's probe key comes from that value: both match a fresh computation.
void expect_fresh(const Node& node, const base::Secret<32>& key, const PeerKey& peer) {
    const auto fresh = base::crypto::x25519(key, peer);
    const auto& kept = node.agreements.at(peer);
    ASSERT_EQ(kept.has_value(), fresh.has_value());
    if (fresh) {
        EXPECT_TRUE(same(kept->view(), fresh->view()));
    }
    EXPECT_TRUE(same(find_peer(node, peer)->probe_key.view(), derive_probe_key(key, peer).view()));
}

TEST(DaemonRebuild, AgreementsStayForKeptPeersGoWithLeavingOnesAndFollowTheKey) {
    NullLog log;
    base::Random& random = base::system_random();
    const base::Secret<32> key = random.secret32();
    const PeerKey a = public_key_from_secret(random.secret32());
    const PeerKey b = public_key_from_secret(random.secret32());
    const PeerKey small_order{};  // all zero: X25519 gives no shared secret

    auto opened = open_daemon_node(config_with({a, b, small_order}), key, std::nullopt,
                                   environment(), log);
    ASSERT_TRUE(opened) << opened.error();
    BoundNode bound = std::move(*opened);
    EXPECT_EQ(agreement_keys(bound.node), (std::set<PeerKey>{a, b, small_order}));
    for (const PeerKey& peer : {a, b, small_order}) expect_fresh(bound.node, key, peer);
    const base::Bytes b_shared = [&] {
        const auto view = bound.node.agreements.at(b)->view();
        return base::Bytes(view.begin(), view.end());
    }();

    // B leaves: its agreement is wiped on the old node and not carried over.
    Wipes wipes;
    bound.node.wipe_hook = &Wipes::hook;
    bound.node.wipe_hook_context = &wipes;
    auto rebuilt = rebuild_node(std::move(bound), config_with({a, small_order}), key,
                                environment(), log);
    ASSERT_TRUE(rebuilt) << rebuilt.error();
    bound = std::move(*rebuilt);
    std::size_t agreement_wipes = 0;
    for (const auto& [what, bytes] : wipes.seen) {
        EXPECT_TRUE(std::ranges::search(bytes, b_shared).empty()) << what;
        if (what != "agreement") continue;
        ++agreement_wipes;
        EXPECT_TRUE(std::ranges::all_of(bytes, [](std::uint8_t x) { return x == 0; }));
    }
    EXPECT_EQ(agreement_wipes, 1u);
    EXPECT_EQ(agreement_keys(bound.node), (std::set<PeerKey>{a, small_order}));
    EXPECT_FALSE(find_peer(bound.node, b));
    for (const PeerKey& peer : {a, small_order}) expect_fresh(bound.node, key, peer);

    // The kept entry is what the rebuilt node uses: a value planted in it comes out in the new
    // node's probe key instead of one worked out again.
    base::Secret<32> planted;
    std::ranges::fill(planted.span(), std::uint8_t{0x5a});
    bound.node.agreements.at(a) = planted.copy();
    rebuilt = rebuild_node(std::move(bound), config_with({a, small_order}), key, environment(), log);
    ASSERT_TRUE(rebuilt) << rebuilt.error();
    bound = std::move(*rebuilt);
    EXPECT_TRUE(same(bound.node.agreements.at(a)->view(), planted.view()));
    EXPECT_TRUE(same(find_peer(bound.node, a)->probe_key.view(),
                     probe_key_from_agreement(planted.copy()).view()));

    // A new key for the node: nothing of the old key's agreements is used.
    const base::Secret<32> new_key = random.secret32();
    rebuilt = rebuild_node(std::move(bound), config_with({a, small_order}), new_key,
                           environment(), log);
    ASSERT_TRUE(rebuilt) << rebuilt.error();
    bound = std::move(*rebuilt);
    for (const PeerKey& peer : {a, small_order}) expect_fresh(bound.node, new_key, peer);
}

}  // namespace
}  // namespace lumenvale::net
