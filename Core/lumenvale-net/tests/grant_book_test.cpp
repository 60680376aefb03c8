#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

#include "lumenvale-net/src/grant_book.h"
#include "support/grant_fixture.h"

namespace lumenvale::net {
namespace {

using namespace testing;

// Owners A and B, a stranger S, this device M (which can sign too), other devices X and Y.
struct BookScene {
    Identity a = Identity::make(1);
    Identity b = Identity::make(2);
    Identity s = Identity::make(3);
    Identity m = Identity::make(4);
    Key x = filled_key(0x58);
    Key y = filled_key(0x59);
    NetworkId network = filled_id(0x4e);

    BookState state(std::vector<Key> owners) const {
        BookState state;
        state.network = network;
        state.owners = std::move(owners);
        return state;
    }
    // A grant for `subject`, valid on every device (targets all), issued by `issuer`.
    Grant grant(const Identity& issuer, const Key& subject, std::uint8_t id, GrantTime issued = t0,
                Role role = Role::member) const {
        Grant g = sample_grant(network, subject, issuer.public_key(), id);
        g.issued = issued;
        g.role = role;
        return g;
    }
    Removal removal(const Identity& issuer, GrantTime issued) const {
        Removal r = sample_removal(network, issuer.public_key());
        r.issued = issued;
        return r;
    }
};

bool holds(const std::vector<std::string>& list, const std::string& text) {
    return std::count(list.begin(), list.end(), text) == 1;
}

TEST(GrantBook, OwnerChainResolvesAcrossPasses) {
    BookScene scene;
    const std::string a_makes_b_owner =
        grant_token(scene.grant(scene.a, scene.b.public_key(), 1, t0, Role::owner), scene.a);
    const std::string b_grants_x = grant_token(scene.grant(scene.b, scene.x, 2), scene.b);
    // B's grant comes first, so it only verifies in the owner computation's second pass.
    auto state = scene.state({scene.a.public_key()});
    state.grants = {b_grants_x, a_makes_b_owner};
    const auto book = open_book(state, scene.m.public_key(), t0 + 5);

    EXPECT_EQ(book.state.grants, state.grants);
    ASSERT_EQ(book.valid_grants.size(), 2u);
    EXPECT_EQ(book.valid_grants[0].subject.device_key, scene.x);
    std::vector<Key> expected{scene.a.public_key(), scene.b.public_key()};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(book.effective_owners, expected);
    EXPECT_EQ(book.state.owners, std::vector<Key>{scene.a.public_key()});
}

TEST(GrantBook, RemovingAnOwnerGrantTakesAwayTheRemovalsItSigned) {
    BookScene scene;
    const Grant owner_grant = scene.grant(scene.a, scene.b.public_key(), 1, t0, Role::owner);
    const std::string a_makes_b_owner = grant_token(owner_grant, scene.a);
    const std::string b_grants_x = grant_token(scene.grant(scene.b, scene.x, 2), scene.b);
    const std::string a_grants_y = grant_token(scene.grant(scene.a, scene.y, 3), scene.a);

    Removal cancel_b = scene.removal(scene.a, t0 + 10);
    cancel_b.grant = owner_grant.id;
    const std::string a_cancels_b = removal_token(cancel_b, scene.a);
    Removal b_removes_y = scene.removal(scene.b, t0 + 20);
    b_removes_y.subject = scene.y;
    const std::string late_removal_by_b = removal_token(b_removes_y, scene.b);

    auto state = scene.state({scene.a.public_key()});
    state.grants = {a_makes_b_owner, b_grants_x, a_grants_y};
    auto book = open_book(state, scene.m.public_key(), t0 + 30);
    EXPECT_EQ(accept_token(book, a_cancels_b, t0 + 30).kind, OfferOutcome::Kind::removal);
    // B is no owner any more: its grant and its own owner grant left the book.
    EXPECT_EQ(book.state.grants, std::vector<std::string>{a_grants_y});
    EXPECT_EQ(book.effective_owners, std::vector<Key>{scene.a.public_key()});
    EXPECT_TRUE(
        accept_token(book, late_removal_by_b, t0 + 30).is_refusal(RefusalCode::not_an_owner));

    // Both removals stored: applied in issue order, the later one by B is dropped.
    state.removals = {late_removal_by_b, a_cancels_b};
    book = open_book(state, scene.m.public_key(), t0 + 30);
    EXPECT_EQ(book.state.removals, std::vector<std::string>{a_cancels_b});
    EXPECT_EQ(book.state.grants, std::vector<std::string>{a_grants_y});

    // B's removal of Y came before A cancelled B's ownership, but it stands only as long as the
    // book knows B as an owner: the pass that applies the cancellation drops B's owner grant,
    // and the next pass, no longer seeing B as an owner, drops B's removal too. The book stops
    // there, so opening it again changes nothing, and the grant for Y is accepted again when
    // offered (it was dropped while B's removal counted).
    b_removes_y.issued = t0 + 5;
    const std::string early_removal_by_b = removal_token(b_removes_y, scene.b);
    state.removals = {a_cancels_b, early_removal_by_b};
    book = open_book(state, scene.m.public_key(), t0 + 30);
    EXPECT_EQ(book.state.removals, std::vector<std::string>{a_cancels_b});
    EXPECT_TRUE(book.state.grants.empty());
    EXPECT_FALSE(book.removed_devices.contains(scene.y));
    EXPECT_EQ(open_book(book.state, scene.m.public_key(), t0 + 30).state, book.state);
    EXPECT_EQ(accept_token(book, a_grants_y, t0 + 30).kind, OfferOutcome::Kind::grant);
}

TEST(GrantBook, DeviceRemovalCountsUpToItsOwnSecond) {
    BookScene scene;
    const GrantTime t = t0 + 100;
    const std::string earlier = grant_token(scene.grant(scene.a, scene.x, 1, t - 1), scene.a);
    const std::string same_second = grant_token(scene.grant(scene.a, scene.x, 2, t), scene.a);
    const std::string later = grant_token(scene.grant(scene.a, scene.x, 3, t + 1), scene.a);
    const std::string other_device = grant_token(scene.grant(scene.a, scene.y, 4, t - 1), scene.a);
    Removal remove_x = scene.removal(scene.a, t);
    remove_x.subject = scene.x;

    auto state = scene.state({scene.a.public_key()});
    state.grants = {earlier, same_second, later, other_device};
    state.outbox = {earlier, later};
    auto book = open_book(state, scene.m.public_key(), t + 5);
    const auto outcome = accept_token(book, removal_token(remove_x, scene.a), t + 5);
    ASSERT_EQ(outcome.kind, OfferOutcome::Kind::removal);
    EXPECT_EQ(book.state.grants, (std::vector<std::string>{later, other_device}));
    EXPECT_EQ(book.state.outbox, std::vector<std::string>{later});
    EXPECT_EQ(book.removed_devices.at(scene.x), t);
}

TEST(GrantBook, RemovalWithUntilStopsCounting) {
    BookScene scene;
    const std::string grant = grant_token(scene.grant(scene.a, scene.x, 1, t0), scene.a);
    Removal removal = scene.removal(scene.a, t0 + 10);
    removal.subject = scene.x;
    removal.until = t0 + 100;
    const std::string removal_text = removal_token(removal, scene.a);

    auto state = scene.state({scene.a.public_key()});
    state.grants = {grant};
    auto book = open_book(state, scene.m.public_key(), t0 + 50);
    ASSERT_EQ(accept_token(book, removal_text, t0 + 50).kind, OfferOutcome::Kind::removal);
    EXPECT_TRUE(book.state.grants.empty());
    EXPECT_TRUE(accept_token(book, grant, t0 + 99).is_refusal(RefusalCode::removed));

    // At its until time the removal leaves the book and the grant is accepted again.
    book = open_book(clone_book_state(book), scene.m.public_key(), t0 + 100);
    EXPECT_TRUE(book.state.removals.empty());
    EXPECT_TRUE(book.removed_devices.empty());
    EXPECT_EQ(offer_token(book, grant, t0 + 100).kind, OfferOutcome::Kind::grant);
    EXPECT_TRUE(accept_token(book, removal_text, t0 + 100).is_refusal(RefusalCode::expired));
}

TEST(GrantBook, CarriesTheNewest256GrantsForOtherDevices) {
    BookScene scene;
    auto book = open_book(scene.state({scene.a.public_key()}), scene.m.public_key(), t0);
    std::vector<std::string> texts;
    for (int i = 0; i < 257; ++i) {
        Grant grant = scene.grant(scene.a, scene.x, 1);
        grant.id[0] = static_cast<std::uint8_t>(i);
        grant.id[1] = static_cast<std::uint8_t>(i >> 8);
        grant.targets = Targets::keys({scene.y});
        texts.push_back(grant_token(grant, scene.a));
        EXPECT_TRUE(
            accept_token(book, texts.back(), t0).is_refusal(RefusalCode::not_for_this_device));
        const auto outcome = offer_token(book, texts.back(), t0);
        ASSERT_EQ(outcome.kind, OfferOutcome::Kind::carried) << i;
    }
    ASSERT_EQ(book.state.carried.size(), 256u);
    EXPECT_EQ(book.state.carried.front(), texts[1]);
    EXPECT_EQ(book.state.carried.back(), texts[256]);
    EXPECT_EQ(offer_token(book, texts[256], t0).kind, OfferOutcome::Kind::known);
    EXPECT_TRUE(book.state.grants.empty());
}

TEST(GrantBook, SameTextOfferedTwiceIsKnown) {
    BookScene scene;
    auto book = open_book(scene.state({scene.a.public_key()}), scene.m.public_key(), t0);
    const std::string text = grant_token(scene.grant(scene.a, scene.x, 1), scene.a);
    const auto first = offer_token(book, text, t0);
    ASSERT_EQ(first.kind, OfferOutcome::Kind::grant);
    EXPECT_EQ(first.grant->subject.device_key, scene.x);
    EXPECT_EQ(offer_token(book, text, t0).kind, OfferOutcome::Kind::known);
    EXPECT_EQ(accept_token(book, text, t0).kind, OfferOutcome::Kind::known);
    EXPECT_TRUE(holds(book.state.grants, text));
    EXPECT_EQ(offer_outcome_text(first.kind), "grant");
}

TEST(GrantBook, WithoutNetworkAdoptsTheNetworkOfAConfiguredOwner) {
    BookScene scene;
    BookState state;
    state.owners = {scene.a.public_key()};
    auto book = open_book(state, scene.m.public_key(), t0);
    const std::string by_owner = grant_token(scene.grant(scene.a, scene.x, 1), scene.a);
    const std::string by_stranger = grant_token(scene.grant(scene.s, scene.x, 2), scene.s);

    EXPECT_TRUE(accept_token(book, by_owner, t0).is_refusal(RefusalCode::other_network));
    EXPECT_TRUE(offer_token(book, by_stranger, t0).is_refusal(RefusalCode::other_network));
    EXPECT_FALSE(book.state.network);

    EXPECT_EQ(offer_token(book, by_owner, t0).kind, OfferOutcome::Kind::grant);
    EXPECT_EQ(book.state.network, scene.network);
    EXPECT_TRUE(holds(book.state.grants, by_owner));

    // A token for other devices from an owner: the network is adopted, the token is carried.
    auto other = open_book(state, scene.m.public_key(), t0);
    Grant elsewhere = scene.grant(scene.a, scene.x, 3);
    elsewhere.targets = Targets::keys({scene.y});
    EXPECT_EQ(offer_token(other, grant_token(elsewhere, scene.a), t0).kind,
              OfferOutcome::Kind::carried);
    EXPECT_EQ(other.state.network, scene.network);

    // An owner's expired token still moves the book to its network, and is then refused.
    auto third = open_book(state, scene.m.public_key(), t0);
    Grant expired = scene.grant(scene.a, scene.x, 4);
    expired.expires = t0 + 1;
    EXPECT_TRUE(
        offer_token(third, grant_token(expired, scene.a), t0 + 1).is_refusal(RefusalCode::expired));
    EXPECT_EQ(third.state.network, scene.network);
}

TEST(GrantBook, SettingTheSameOwnersInAnotherOrderChangesNothing) {
    BookScene scene;
    Grant expiring = scene.grant(scene.a, scene.x, 1);
    expiring.expires = t0 + 10;
    auto state = scene.state({});
    std::vector<Key> owners{scene.a.public_key(), scene.b.public_key()};
    std::sort(owners.begin(), owners.end());
    state.owners = owners;
    state.grants = {grant_token(expiring, scene.a)};
    auto book = open_book(state, scene.m.public_key(), t0);
    ASSERT_EQ(book.state.grants.size(), 1u);

    // No refresh runs, so the grant that expired meanwhile is still there.
    set_book_owners(book, {owners[1], owners[0], owners[1]}, t0 + 20);
    EXPECT_EQ(book.state.owners, owners);
    EXPECT_EQ(book.state.grants.size(), 1u);

    set_book_owners(book, {owners[1], owners[0], scene.s.public_key()}, t0 + 20);
    EXPECT_EQ(book.state.owners.size(), 3u);
    EXPECT_TRUE(std::is_sorted(book.state.owners.begin(), book.state.owners.end()));
    EXPECT_TRUE(book.state.grants.empty());

    set_book_owners(book, {}, t0 + 20);
    EXPECT_TRUE(book.state.owners.empty());
}

TEST(GrantBook, SwitchingNetworkEmptiesTheLists) {
    BookScene scene;
    const std::string grant = grant_token(scene.grant(scene.a, scene.x, 1), scene.a);
    auto state = scene.state({scene.a.public_key()});
    state.grants = {grant};
    state.outbox = {grant};
    auto book = open_book(state, scene.m.public_key(), t0);
    switch_book_network(book, scene.network, t0);
    EXPECT_EQ(book.state.grants.size(), 1u);
    EXPECT_EQ(book.state.outbox.size(), 1u);
    switch_book_network(book, filled_id(0x77), t0);
    EXPECT_EQ(book.state.network, filled_id(0x77));
    EXPECT_TRUE(book.state.grants.empty() && book.state.outbox.empty());
    EXPECT_TRUE(book.valid_grants.empty());
    EXPECT_EQ(book.state.owners, std::vector<Key>{scene.a.public_key()});
}

TEST(GrantBook, RefreshPrunesOutboxAndCarried) {
    BookScene scene;
    Grant carried_grant = scene.grant(scene.a, scene.x, 1);
    carried_grant.targets = Targets::keys({scene.y});
    const std::string carried = grant_token(carried_grant, scene.a);
    Grant expired_grant = scene.grant(scene.a, scene.x, 2);
    expired_grant.expires = t0 + 1;
    Removal ended = scene.removal(scene.a, t0);
    ended.subject = scene.y;
    ended.until = t0 + 1;
    Removal standing = ended;
    standing.until.reset();

    auto state = scene.state({scene.a.public_key()});
    state.carried = {carried, carried + "x"};
    state.outbox = {carried,
                    grant_token(expired_grant, scene.a),
                    removal_token(ended, scene.a),
                    removal_token(standing, scene.a),
                    "not a token",
                    grant_token(scene.grant(scene.s, scene.x, 3), scene.s)};
    const auto book = open_book(state, scene.m.public_key(), t0 + 5);
    // The stranger's grant still parses; only owners matter for grants that count.
    EXPECT_EQ(book.state.outbox,
              (std::vector<std::string>{carried, state.outbox[3], state.outbox[5]}));
    EXPECT_TRUE(book.state.carried.empty());

    // Without a network nothing is carried and nothing else is judged.
    state.network.reset();
    state.outbox = {"not a token"};
    const auto lost = open_book(state, scene.m.public_key(), t0 + 5);
    EXPECT_TRUE(lost.state.carried.empty());
    EXPECT_EQ(lost.state.outbox, state.outbox);
}

TEST(GrantBook, IssuingGrantsAndRemovals) {
    BookScene scene;
    CountingRandom random;
    auto state = scene.state({scene.m.public_key()});
    auto book = open_book(state, scene.m.public_key(), t0);
    GrantFields fields;
    fields.subject = Subject{"Phone", scene.x, std::nullopt};
    fields.targets = Targets::all();
    fields.permissions.screen = true;
    fields.issued = t0;
    fields.issuer = scene.m.public_key();

    auto token = issue_grant(book, scene.m.key, fields, scene.network, random);
    ASSERT_TRUE(token) << refusal_name(token.error());
    EXPECT_TRUE(holds(book.state.outbox, *token));
    EXPECT_TRUE(holds(book.state.grants, *token));
    ASSERT_EQ(book.valid_grants.size(), 1u);
    GrantId first_id;
    for (std::size_t i = 0; i < first_id.size(); ++i)
        first_id[i] = static_cast<std::uint8_t>(i + 1);
    EXPECT_EQ(book.valid_grants[0].id, first_id);

    // A grant that leaves this device out is issued all the same and waits in the outbox.
    fields.targets = Targets::keys({scene.y});
    auto elsewhere = issue_grant(book, scene.m.key, fields, scene.network, random);
    ASSERT_TRUE(elsewhere);
    EXPECT_TRUE(holds(book.state.outbox, *elsewhere));
    EXPECT_FALSE(holds(book.state.grants, *elsewhere));

    // Refusals leave the book as it was.
    const BookState before = clone_book_state(book);
    fields.targets = Targets::all();
    EXPECT_EQ(issue_grant(book, scene.m.key, fields, filled_id(0x77), random).error(),
              RefusalCode::other_network);
    GrantFields bad = fields;
    bad.permissions.control = true;
    bad.permissions.screen = false;
    EXPECT_EQ(issue_grant(book, scene.m.key, bad, scene.network, random).error(),
              RefusalCode::malformed);
    GrantFields foreign = fields;
    foreign.issuer = scene.a.public_key();
    EXPECT_EQ(issue_grant(book, scene.m.key, foreign, scene.network, random).error(),
              RefusalCode::not_an_owner);
    EXPECT_EQ(issue_grant(book, scene.a.key, fields, scene.network, random).error(),
              RefusalCode::not_an_owner);
    GrantFields instant = fields;
    instant.expires = fields.issued;
    EXPECT_EQ(issue_grant(book, scene.m.key, instant, scene.network, random).error(),
              RefusalCode::malformed);
    // Ports padded with white space (which the rule reader ignores) make a token too long.
    GrantFields bulky = fields;
    bulky.subject.network_key = filled_key(0xbb);
    bulky.permissions.private_network = true;
    bulky.ports.assign(32, std::string(200, ' ') + "tcp:22");
    EXPECT_EQ(issue_grant(book, scene.m.key, bulky, scene.network, random).error(),
              RefusalCode::too_large);
    EXPECT_EQ(clone_book_state(book), before);

    // The book's own undelivered token offered back is known.
    EXPECT_EQ(offer_token(book, *elsewhere, t0).kind, OfferOutcome::Kind::known);

    RemovalFields removal;
    removal.issued = t0 + 1;
    removal.issuer = scene.m.public_key();
    EXPECT_EQ(issue_removal(book, scene.m.key, removal, scene.network).error(),
              RefusalCode::malformed);
    removal.grant = book.valid_grants[0].id;
    removal.subject = scene.x;
    EXPECT_EQ(issue_removal(book, scene.m.key, removal, scene.network).error(),
              RefusalCode::malformed);
    EXPECT_EQ(clone_book_state(book), before);
    removal.subject.reset();
    auto removed = issue_removal(book, scene.m.key, removal, scene.network);
    ASSERT_TRUE(removed) << refusal_name(removed.error());
    EXPECT_TRUE(holds(book.state.outbox, *removed));
    EXPECT_TRUE(holds(book.state.removals, *removed));
    EXPECT_TRUE(book.state.grants.empty());
    // The removed grant left the outbox; the one for other devices stays.
    EXPECT_FALSE(holds(book.state.outbox, *token));
    EXPECT_TRUE(holds(book.state.outbox, *elsewhere));

    // A book that is not an owner's, or has no network, issues nothing.
    auto member = open_book(scene.state({scene.a.public_key()}), scene.m.public_key(), t0);
    EXPECT_EQ(issue_grant(member, scene.m.key, fields, scene.network, random).error(),
              RefusalCode::not_an_owner);
    BookState unjoined;
    unjoined.owners = {scene.m.public_key()};
    auto lone = open_book(unjoined, scene.m.public_key(), t0);
    EXPECT_EQ(issue_grant(lone, scene.m.key, fields, scene.network, random).error(),
              RefusalCode::other_network);
}

TEST(GrantBook, MemoChangesNoOutcome) {
    BookScene scene;
    auto state = scene.state({scene.a.public_key()});
    const Grant owner_grant = scene.grant(scene.a, scene.b.public_key(), 1, t0, Role::owner);
    state.grants = {grant_token(scene.grant(scene.b, scene.x, 2), scene.b),
                    grant_token(owner_grant, scene.a),
                    grant_token(scene.grant(scene.a, scene.y, 3, t0 + 1), scene.a),
                    grant_token(scene.grant(scene.s, scene.y, 4), scene.s)};
    Removal r1 = scene.removal(scene.b, t0 + 2);
    r1.subject = scene.y;
    Removal r2 = scene.removal(scene.a, t0 + 3);
    r2.grant = owner_grant.id;
    Removal r3 = scene.removal(scene.b, t0 + 4);
    r3.subject = scene.x;
    state.removals = {removal_token(r3, scene.b), removal_token(r1, scene.b),
                      removal_token(r2, scene.a), "lvr1.garbage.x"};
    const auto with = open_book(state, scene.m.public_key(), t0 + 10, TokenMemoUse::per_refresh);
    const auto without = open_book(state, scene.m.public_key(), t0 + 10, TokenMemoUse::none);
    EXPECT_EQ(with.state, without.state);
    EXPECT_EQ(with.valid_grants, without.valid_grants);
    EXPECT_EQ(with.effective_owners, without.effective_owners);
    EXPECT_EQ(with.removed_grants, without.removed_grants);
    EXPECT_EQ(with.removed_devices, without.removed_devices);
    // r2 only: r3 came after B lost its ownership, and r1, though earlier, was signed under the
    // ownership r2 cancels, so the pass after r2's drops it too.
    EXPECT_EQ(with.state.removals.size(), 1u);
}

}  // namespace
}  // namespace lumenvale::net

namespace lumenvale::net {
namespace {

using namespace testing;

// What two books must agree on, independent of the order lists were filled in.
struct BookSnapshot {
    std::vector<std::string> grants, removals, carried;
    std::vector<Key> effective_owners;
    std::vector<GrantId> valid_grants, removed_grants;
    std::vector<std::pair<Key, GrantTime>> removed_devices;

    friend bool operator==(const BookSnapshot&, const BookSnapshot&) = default;
};

BookSnapshot snapshot_of(const GrantBook& book) {
    BookSnapshot s{book.state.grants,
                   book.state.removals,
                   book.state.carried,
                   book.effective_owners,
                   {},
                   {},
                   {}};
    for (const auto& grant : book.valid_grants) s.valid_grants.push_back(grant.id);
    s.removed_grants.assign(book.removed_grants.begin(), book.removed_grants.end());
    s.removed_devices.assign(book.removed_devices.begin(), book.removed_devices.end());
    for (auto* list : {&s.grants, &s.removals, &s.carried}) std::sort(list->begin(), list->end());
    std::sort(s.valid_grants.begin(), s.valid_grants.end());
    std::sort(s.removed_grants.begin(), s.removed_grants.end());
    std::sort(s.removed_devices.begin(), s.removed_devices.end());
    return s;
}

struct ConvergenceCase {
    const char* name;
    std::vector<std::string> tokens;
    std::size_t expected_grants;
    std::size_t expected_removals;
};

// Every order of the case's tokens, each delivered twice (as a network re-delivers), must give
// the same book: the one that opening all of them at once, then offering each again, gives.
TEST(GrantBook, BooksGivenTheSameTokensInAnyOrderAgree) {
    BookScene scene;
    const Identity c = Identity::make(5);
    const Grant b_owner = scene.grant(scene.a, scene.b.public_key(), 1, t0, Role::owner);
    const Grant c_owner = scene.grant(scene.b, c.public_key(), 2, t0 + 1, Role::owner);
    const Grant x_early = scene.grant(scene.a, scene.x, 3, t0);
    const Grant x_late = scene.grant(scene.a, scene.x, 4, t0 + 20);
    const Grant y_by_a = scene.grant(scene.a, scene.y, 5, t0);
    const Grant x_by_b = scene.grant(scene.b, scene.x, 6, t0 + 2);
    const auto removal = [&](const Identity& by, GrantTime issued, std::optional<GrantId> grant,
                             std::optional<Key> device) {
        Removal r = scene.removal(by, issued);
        r.grant = grant;
        r.subject = device;
        return removal_token(r, by);
    };
    const ConvergenceCase cases[] = {
        {"a removal signed under an ownership that a later removal cancels",
         {grant_token(b_owner, scene.a), grant_token(x_by_b, scene.b), grant_token(y_by_a, scene.a),
          removal(scene.a, t0 + 10, b_owner.id, std::nullopt),
          removal(scene.b, t0 + 5, std::nullopt, scene.y)},
         1,
         1},
        {"an owner chain whose second link signs a removal before the first link is cancelled",
         {grant_token(b_owner, scene.a), grant_token(c_owner, scene.b),
          grant_token(y_by_a, scene.a), removal(c, t0 + 5, std::nullopt, scene.y),
          removal(scene.a, t0 + 10, b_owner.id, std::nullopt)},
         1,
         1},
        {"a device removal between two grants of the device",
         {grant_token(x_early, scene.a), grant_token(x_late, scene.a),
          removal(scene.a, t0 + 10, std::nullopt, scene.x), grant_token(y_by_a, scene.a)},
         2,
         1},
    };
    for (const auto& c : cases) {
        // The reference: all tokens opened at once.
        auto all = scene.state({scene.a.public_key()});
        for (const auto& token : c.tokens) {
            (has_removal_tag(token) ? all.removals : all.grants).push_back(token);
        }
        const GrantTime now = t0 + 100;
        // The reference: all tokens opened at once, then each offered again.
        GrantBook reference = open_book(all, scene.m.public_key(), now);
        for (const auto& token : c.tokens) (void)offer_token(reference, token, now);
        const BookSnapshot expected = snapshot_of(reference);
        EXPECT_EQ(expected.grants.size(), c.expected_grants) << c.name;
        EXPECT_EQ(expected.removals.size(), c.expected_removals) << c.name;
        // Opening the book again changes nothing.
        EXPECT_EQ(snapshot_of(open_book(reference.state, scene.m.public_key(), now)), expected)
            << c.name;

        std::vector<std::size_t> order(c.tokens.size());
        std::iota(order.begin(), order.end(), 0);
        int orders = 0, disagreeing = 0;
        do {
            GrantBook book =
                open_book(scene.state({scene.a.public_key()}), scene.m.public_key(), now);
            for (int round = 0; round < 2; ++round) {
                for (std::size_t i : order) (void)offer_token(book, c.tokens[i], now);
            }
            ++orders;
            if (!(snapshot_of(book) == expected)) {
                if (++disagreeing == 1) {
                    ADD_FAILURE() << c.name << ": order " << ::testing::PrintToString(order)
                                  << " ends with " << book.state.grants.size() << " grants and "
                                  << book.state.removals.size() << " removals";
                }
            }
        } while (std::next_permutation(order.begin(), order.end()));
        EXPECT_EQ(disagreeing, 0) << c.name << ": of " << orders << " orders";
    }
}

}  // namespace
}  // namespace lumenvale::net
