#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lumenvale-net/src/grant_access.h"
#include "lumenvale-net/src/grant_book.h"
#include "lumenvale-net/src/grant_parcels.h"
#include "support/grant_fixture.h"

namespace lumenvale::net {
namespace {

using namespace testing;

struct AccessScene {
    Identity a = Identity::make(1);
    Identity b = Identity::make(2);
    Identity s = Identity::make(3);
    Key me = filled_key(0x4d);
    Key d1 = filled_key(0x10);
    Key d2 = filled_key(0x20);
    NetworkId network = filled_id(0x4e);

    Grant grant(const Identity& issuer, const Key& subject, std::uint8_t id,
                GrantTime issued) const {
        Grant g = sample_grant(network, subject, issuer.public_key(), id);
        g.issued = issued;
        return g;
    }
    static void on_network(Grant& g, std::uint8_t key_fill, std::vector<std::string> ports) {
        g.permissions.private_network = true;
        g.subject.network_key = filled_key(key_fill);
        g.ports = std::move(ports);
    }
    GrantsFile file(const std::vector<Grant>& grants) const {
        GrantsFile file;
        file.me = me;
        file.state.network = network;
        file.state.owners = {a.public_key(), b.public_key()};
        for (const auto& g : grants) {
            file.state.grants.push_back(grant_token(g, g.issuer == a.public_key() ? a : b));
        }
        return file;
    }
};

TEST(CollectAccess, CombinesTheGrantsOfOneDevice) {
    AccessScene scene;
    Grant older = scene.grant(scene.a, scene.d1, 0x01, t0);
    older.permissions.control = true;
    Grant newer = scene.grant(scene.b, scene.d1, 0x02, t0 + 10);
    newer.subject.name = "Renamed";
    newer.expires = t0 + 1000;

    // Given newest first, the group still runs oldest first.
    const auto entries = collect_access(std::vector<Grant>{newer, older});
    ASSERT_EQ(entries.size(), 1u);
    const auto& entry = entries[0];
    EXPECT_TRUE(entry.permissions.screen);
    EXPECT_TRUE(entry.permissions.control);
    EXPECT_FALSE(entry.permissions.audio);
    EXPECT_FALSE(entry.expires);  // the older grant never expires
    EXPECT_EQ(entry.subject.name, "Renamed");
    EXPECT_EQ(entry.issuer, scene.b.public_key());
    EXPECT_EQ(entry.grants, (std::vector<GrantId>{older.id, newer.id}));
    EXPECT_EQ(entry.role, Role::member);
    EXPECT_TRUE(entry.ports.empty());
    EXPECT_FALSE(entry.subject.network_key);
}

TEST(CollectAccess, PortsExpiryRoleAndNetworkKey) {
    AccessScene scene;
    Grant first = scene.grant(scene.a, scene.d1, 0x01, t0);
    AccessScene::on_network(first, 0xb1, {"tcp:22"});
    first.expires = t0 + 50;
    Grant second = scene.grant(scene.a, scene.d1, 0x02, t0 + 1);
    AccessScene::on_network(second, 0xb2, {"tcp:443", "tcp:22"});
    second.expires = t0 + 40;
    Grant owner = scene.grant(scene.a, scene.d1, 0x03, t0 + 2);
    owner.role = Role::owner;
    owner.expires = t0 + 30;

    auto entries = collect_access(std::vector<Grant>{owner, second, first});
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].ports, (std::vector<std::string>{"tcp:22", "tcp:443"}));
    EXPECT_EQ(entries[0].expires, t0 + 50);
    EXPECT_EQ(entries[0].role, Role::owner);
    EXPECT_EQ(entries[0].subject.network_key, filled_key(0xb2));  // the last with privateNetwork
    EXPECT_TRUE(entries[0].permissions.private_network);

    // One privateNetwork grant without ports lifts every restriction.
    Grant open = scene.grant(scene.a, scene.d1, 0x04, t0 + 3);
    AccessScene::on_network(open, 0xb3, {});
    entries = collect_access(std::vector<Grant>{first, second, open});
    EXPECT_TRUE(entries[0].ports.empty());
    EXPECT_EQ(entries[0].subject.network_key, filled_key(0xb3));
}

TEST(CollectAccess, OneEntryPerDeviceInKeyOrderAndTiesByGrantId) {
    AccessScene scene;
    const Grant later_device = scene.grant(scene.a, scene.d2, 0x01, t0);
    Grant tie_high = scene.grant(scene.a, scene.d1, 0x09, t0);
    tie_high.subject.name = "High";
    Grant tie_low = scene.grant(scene.a, scene.d1, 0x05, t0);
    tie_low.subject.name = "Low";
    const auto entries = collect_access(std::vector<Grant>{later_device, tie_high, tie_low});
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].subject.device_key, scene.d1);
    EXPECT_EQ(entries[1].subject.device_key, scene.d2);
    EXPECT_EQ(entries[0].grants, (std::vector<GrantId>{tie_low.id, tie_high.id}));
    EXPECT_EQ(entries[0].subject.name, "High");  // the primary grant is the last
    EXPECT_TRUE(collect_access(std::vector<Grant>{}).empty());
}

TEST(UpdateBookState, DevicesOnThePrivateNetwork) {
    AccessScene scene;
    Grant screen_only = scene.grant(scene.a, filled_key(0x30), 0x01, t0);
    Grant on_network = scene.grant(scene.a, scene.d2, 0x02, t0);
    AccessScene::on_network(on_network, 0xc0, {"tcp:22"});
    on_network.subject.name = "Second";
    on_network.expires = t0 + 100;
    // The same network key for a device with the smaller key: that one stays.
    Grant shared = scene.grant(scene.b, scene.d1, 0x03, t0);
    AccessScene::on_network(shared, 0xc0, {});
    shared.subject.name = "First";
    Grant lower_network_key = scene.grant(scene.b, filled_key(0x40), 0x04, t0);
    AccessScene::on_network(lower_network_key, 0x05, {"udp:53"});
    lower_network_key.subject.name = "Fourth";

    const auto file = scene.file({screen_only, on_network, shared, lower_network_key});
    const auto peers = update_book_state(file, t0 + 10);
    ASSERT_EQ(peers.size(), 2u);
    EXPECT_EQ(peers[0], (GrantedPeer{std::nullopt, "Fourth", hex(filled_key(0x05)), {"udp:53"}}));
    EXPECT_EQ(peers[1], (GrantedPeer{std::nullopt, "First", hex(filled_key(0xc0)), {}}));

    // Once the first device's grant is gone, the second one's shows with its expiry.
    auto without_shared = scene.file({screen_only, on_network});
    const auto later = update_book_state(without_shared, t0 + 10);
    ASSERT_EQ(later.size(), 1u);
    EXPECT_EQ(later[0], (GrantedPeer{t0 + 100, "Second", hex(filled_key(0xc0)), {"tcp:22"}}));
    // At its expiry it is gone.
    EXPECT_TRUE(update_book_state(without_shared, t0 + 100).empty());
    // The file is not changed.
    EXPECT_EQ(without_shared.state.grants.size(), 2u);

    GrantsFile empty;
    empty.me = scene.me;
    EXPECT_TRUE(update_book_state(empty, t0).empty());
}

TEST(Parcels, DescribeGrantsAndRemovals) {
    AccessScene scene;
    Grant grant = scene.grant(scene.a, scene.d1, 0x01, t0);
    grant.expires = t0 + 9;
    auto parcel = describe_token(grant_token(grant, scene.a));
    ASSERT_TRUE(parcel);
    EXPECT_EQ(parcel->kind, "grant");
    EXPECT_EQ(parcel->id, grant.id);
    EXPECT_EQ(parcel->subject, scene.d1);
    EXPECT_EQ(parcel->targets, Targets::all());
    EXPECT_EQ(parcel->expires, t0 + 9);
    EXPECT_EQ(parcel->name, "Pixel");
    EXPECT_FALSE(parcel->network_key);
    EXPECT_EQ(parcel->role, Role::member);
    EXPECT_EQ(parcel->issuer, scene.a.public_key());

    AccessScene::on_network(grant, 0xb1, {});
    grant.targets = Targets::keys({scene.d2});
    parcel = describe_token(grant_token(grant, scene.a));
    ASSERT_TRUE(parcel);
    EXPECT_EQ(parcel->network_key, filled_key(0xb1));
    EXPECT_EQ(parcel->targets, Targets::keys({scene.d2}));

    Removal by_grant = sample_removal(scene.network, scene.a.public_key());
    by_grant.grant = grant.id;
    by_grant.until = t0 + 7;
    parcel = describe_token(removal_token(by_grant, scene.a));
    ASSERT_TRUE(parcel);
    std::string written;
    write_parcel_entry(*parcel, written);
    EXPECT_EQ(written, R"({"text":")" + parcel->text + R"(","kind":"removal","id":")" +
                           hex(grant.id) + R"(","expires":1700000007,"issuer":")" +
                           hex(scene.a.public_key()) + R"("})");

    Removal by_device = sample_removal(scene.network, scene.a.public_key());
    by_device.subject = scene.d1;
    parcel = describe_token(removal_token(by_device, scene.a));
    ASSERT_TRUE(parcel);
    EXPECT_FALSE(parcel->id);
    EXPECT_EQ(parcel->subject, scene.d1);
    EXPECT_FALSE(parcel->targets || parcel->name || parcel->network_key || parcel->role ||
                 parcel->expires);

    // A description, not a verdict: a stranger's self-signed grant is described.
    EXPECT_TRUE(describe_token(grant_token(scene.grant(scene.s, scene.d1, 0x02, t0), scene.s)));
    EXPECT_FALSE(describe_token(grant_token(scene.grant(scene.s, scene.d1, 0x02, t0), scene.a)));
    EXPECT_FALSE(describe_token("lvg1.a.b"));
}

TEST(Parcels, WalkOutboxCarriedGrantsRemovalsOnce) {
    AccessScene scene;
    const std::string g1 = grant_token(scene.grant(scene.a, scene.d1, 0x01, t0), scene.a);
    const std::string g2 = grant_token(scene.grant(scene.a, scene.d1, 0x02, t0), scene.a);
    const std::string g3 = grant_token(scene.grant(scene.a, scene.d2, 0x03, t0), scene.a);
    Removal removal = sample_removal(scene.network, scene.a.public_key());
    removal.subject = scene.d2;
    const std::string r1 = removal_token(removal, scene.a);

    BookState state;
    state.outbox = {g2, "junk"};
    state.carried = {g1, g2};
    state.grants = {g3, g1};
    state.removals = {r1, r1};
    const auto parcels = list_parcels(state);
    std::vector<std::string> texts;
    for (const auto& p : parcels) texts.push_back(p.text);
    EXPECT_EQ(texts, (std::vector<std::string>{g2, g1, g3, r1}));

    ParcelWalk walk(state);
    EXPECT_EQ(walk.next_parcel()->text, g2);
    EXPECT_EQ(walk.next_parcel()->text, g1);
    EXPECT_EQ(walk.next_parcel()->text, g3);
    EXPECT_EQ(walk.next_parcel()->kind, "removal");
    EXPECT_FALSE(walk.next_parcel());
    EXPECT_FALSE(walk.next_parcel());
}

}  // namespace
}  // namespace lumenvale::net
