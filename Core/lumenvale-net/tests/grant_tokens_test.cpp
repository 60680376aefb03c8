#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lumenvale-base/src/crypto.h"
#include "lumenvale-base/src/json.h"
#include "lumenvale-net/src/grant_labels.h"
#include "lumenvale-net/src/grant_tokens.h"
#include "support/grant_fixture.h"

namespace lumenvale::net {
namespace {

using namespace testing;
namespace json = base::json;

// An owner A of network N, this device M, a stranger S.
struct TokenScene {
    Identity owner = Identity::make(1);
    Identity stranger = Identity::make(2);
    Key me = filled_key(0x4d);
    NetworkId network = filled_id(0x4e);
    GrantTime now = t0 + 10;
    std::vector<Key> owners{owner.public_key()};
    RemovedGrants removed_grants;
    RemovedDevices removed_devices;

    TokenContext context() const {
        return TokenContext{owners, removed_grants, removed_devices, network, me, now};
    }
    Grant grant() const { return sample_grant(network, me, owner.public_key()); }
    std::string token() const { return grant_token(grant(), owner); }
};

struct Parts {
    std::string tag, body, signature;
};

Parts split(const std::string& token) {
    const auto a = token.find('.');
    const auto b = token.find('.', a + 1);
    return {token.substr(0, a), token.substr(a + 1, b - a - 1), token.substr(b + 1)};
}

std::string join(const Parts& p) {
    return p.tag + "." + p.body + "." + p.signature;
}

// A token with a body of the owner's choosing, signed correctly.
std::string signed_body(const TokenScene& scene, std::string_view body) {
    return token_over(TokenKind::grant, body, scene.owner, TokenKind::grant);
}

// The sample grant's body with members replaced (or removed when the value is empty).
std::string body_with(
    const TokenScene& scene,
    std::initializer_list<std::pair<std::string_view, std::string_view>> changes) {
    std::string text;
    write_grant_body(scene.grant(), text);
    auto body = *json::parse(text);
    for (const auto& [name, value] : changes) {
        if (value.empty()) {
            body.as_object().erase(name);
        } else {
            body.as_object().insert_or_assign(std::string(name), *json::parse(value));
        }
    }
    return json::write(body);
}

std::string body_with(const TokenScene& scene, std::string_view name, std::string_view value) {
    return body_with(scene, {{name, value}});
}

// The signature bytes of a token made by `signer` over `body` with the grant context.
std::string signature_bytes(const TokenScene& scene, std::string_view body) {
    std::string message(grant_signing_context);
    message += body;
    const auto sig = base::crypto::ed25519_sign(scene.owner.key.seed, base::as_bytes(message));
    return std::string(base::as_text(sig));
}

// Adds the group order L to the scalar half of a signature (little-endian), giving an S that is
// not reduced but is the same number modulo L.
std::string with_unreduced_s(std::string signature) {
    static constexpr std::uint8_t order[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58,
                                               0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
                                               0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                               0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
    unsigned carry = 0;
    for (int i = 0; i < 32; ++i) {
        const unsigned sum = static_cast<unsigned char>(signature[32 + i]) + order[i] + carry;
        signature[32 + i] = static_cast<char>(sum & 0xff);
        carry = sum >> 8;
    }
    return signature;
}

struct TamperCase {
    std::string name;
    std::string text;
    std::optional<RefusalCode> refusal;  // none: accepted
};

TEST(GrantToken, TamperedTokensInRefusalOrder) {
    TokenScene scene;
    const std::string good = scene.token();
    const Parts parts = split(good);
    std::string body;
    write_grant_body(scene.grant(), body);
    const std::string signature = signature_bytes(scene, body);

    // A token of exactly 8192 bytes: pad a port rule with white space, which the rule reader
    // ignores, until the text has the size.
    std::string largest;
    for (std::size_t pad = 5000; pad < 7000 && largest.size() != max_token_bytes; ++pad) {
        Grant grant = scene.grant();
        grant.permissions.private_network = true;
        grant.subject.network_key = filled_key(0xbb);
        grant.ports = {std::string(pad, ' ') + "tcp:22"};
        largest = grant_token(grant, scene.owner);
    }
    ASSERT_EQ(largest.size(), max_token_bytes);

    // The signature's last base64url character carries 4 unused bits; set one of them.
    Parts trailing = parts;
    {
        constexpr std::string_view alphabet =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
        char& last = trailing.signature.back();
        last = alphabet[alphabet.find(last) | 1];
    }
    // "+" and "/" are the standard alphabet's 62 and 63; this alphabet refuses them.
    Parts plus = parts, slash = parts;
    plus.body[3] = '+';
    slash.body[3] = '/';
    Parts padded = parts;
    padded.signature += "==";
    Parts changed = parts;
    changed.body = b64url(body_with(scene, "issued", std::to_string(t0 + 1)));

    Grant other_network = scene.grant();
    other_network.network = filled_id(0x99);
    Grant other_network_bad_body = other_network;
    other_network_bad_body.subject.name.clear();
    Grant bad_body = scene.grant();
    bad_body.permissions.control = true;
    bad_body.permissions.screen = false;
    Grant bad_body_elsewhere = bad_body;
    bad_body_elsewhere.targets = Targets::keys({filled_key(0x01)});
    Grant elsewhere = scene.grant();
    elsewhere.targets = Targets::keys({filled_key(0x01), filled_key(0x02)});
    Grant listed = scene.grant();
    listed.targets = Targets::keys({filled_key(0x01), scene.me});
    Grant expiring_now = scene.grant();
    expiring_now.expires = scene.now;
    Grant elsewhere_expired = elsewhere;
    elsewhere_expired.expires = scene.now;
    Grant expiring_later = scene.grant();
    expiring_later.expires = scene.now + 1;
    Grant stranger_grant = sample_grant(scene.network, scene.me, scene.stranger.public_key());
    // The identity point: a valid encoding of a point of small order.
    Key small_order{};
    small_order[0] = 1;
    Grant small_order_grant = sample_grant(scene.network, scene.me, small_order);
    scene.owners.push_back(small_order);

    const TamperCase cases[] = {
        {"the good token", good, std::nullopt},
        {"8192 bytes", largest, std::nullopt},
        {"8193 bytes", largest + "A", RefusalCode::too_large},
        {"8193 bytes of garbage", std::string(8193, '.'), RefusalCode::too_large},
        {"a tag and two dots", "lvg1..", RefusalCode::malformed},
        {"two parts", parts.tag + "." + parts.body, RefusalCode::malformed},
        {"four parts", good + ".AAAA", RefusalCode::malformed},
        {"a dot in front", "." + good, RefusalCode::malformed},
        {"a three-byte tag", "lvg." + parts.body + "." + parts.signature, RefusalCode::malformed},
        {"a five-byte tag", "lvg1x." + parts.body + "." + parts.signature, RefusalCode::malformed},
        {"an upper-case tag", "LVG1." + parts.body + "." + parts.signature, RefusalCode::malformed},
        {"a removal tag", "lvr1." + parts.body + "." + parts.signature, RefusalCode::malformed},
        {"padding on the signature", join(padded), RefusalCode::malformed},
        {"a plus in the body", join(plus), RefusalCode::malformed},
        {"a slash in the body", join(slash), RefusalCode::malformed},
        {"non-zero trailing bits", join(trailing), RefusalCode::malformed},
        {"a 63-byte signature",
         parts.tag + "." + parts.body + "." + b64url(signature.substr(0, 63)),
         RefusalCode::malformed},
        {"a 65-byte signature", parts.tag + "." + parts.body + "." + b64url(signature + "x"),
         RefusalCode::malformed},
        {"a body that is not JSON", signed_body(scene, "{\"v\":1,"), RefusalCode::malformed},
        {"a body that is an array", signed_body(scene, "[1]"), RefusalCode::malformed},
        {"v of 2", signed_body(scene, body_with(scene, "v", "2")), RefusalCode::unknown_version},
        {"v of 300", signed_body(scene, body_with(scene, "v", "300")),
         RefusalCode::unknown_version},
        {"v of \"1\"", signed_body(scene, body_with(scene, "v", "\"1\"")), RefusalCode::malformed},
        {"v of 1.5", signed_body(scene, body_with(scene, "v", "1.5")), RefusalCode::malformed},
        {"v of 1.0", signed_body(scene, body_with(scene, "v", "1.0")), RefusalCode::malformed},
        {"v of -1", signed_body(scene, body_with(scene, "v", "-1")), RefusalCode::malformed},
        {"no v", signed_body(scene, body_with(scene, "v", "")), RefusalCode::malformed},
        {"v of 2 with a broken record",
         signed_body(scene, body_with(scene, {{"v", "2"}, {"targets", "7"}})),
         RefusalCode::unknown_version},
        {"an unknown member", signed_body(scene, body_with(scene, "note", "\"x\"")),
         RefusalCode::malformed},
        {"a stranger's token", grant_token(stranger_grant, scene.stranger),
         RefusalCode::not_an_owner},
        {"a stranger's token with a bad signature", grant_token(stranger_grant, scene.owner),
         RefusalCode::not_an_owner},
        {"one changed body byte", join(changed), RefusalCode::bad_signature},
        {"signed with the removal context",
         token_over(TokenKind::grant, body, scene.owner, TokenKind::removal),
         RefusalCode::bad_signature},
        {"a non-reduced S",
         parts.tag + "." + parts.body + "." + b64url(with_unreduced_s(signature)),
         RefusalCode::bad_signature},
        {"a small-order issuer", grant_token(small_order_grant, scene.owner),
         RefusalCode::bad_signature},
        {"another network with a bad signature", grant_token(other_network, scene.stranger),
         RefusalCode::bad_signature},
        {"another network", grant_token(other_network, scene.owner), RefusalCode::other_network},
        {"another network and a bad body", grant_token(other_network_bad_body, scene.owner),
         RefusalCode::other_network},
        {"control without screen", grant_token(bad_body, scene.owner), RefusalCode::malformed},
        {"a bad body for other devices", grant_token(bad_body_elsewhere, scene.owner),
         RefusalCode::malformed},
        {"for other devices", grant_token(elsewhere, scene.owner),
         RefusalCode::not_for_this_device},
        {"for other devices and expired", grant_token(elsewhere_expired, scene.owner),
         RefusalCode::not_for_this_device},
        {"a list that holds this device", grant_token(listed, scene.owner), std::nullopt},
        {"expires now", grant_token(expiring_now, scene.owner), RefusalCode::expired},
        {"expires a second from now", grant_token(expiring_later, scene.owner), std::nullopt},
    };
    for (const auto& c : cases) {
        const auto result = verify_grant(scene.context(), c.text);
        if (c.refusal) {
            ASSERT_FALSE(result) << c.name;
            EXPECT_EQ(refusal_name(result.error()), refusal_name(*c.refusal)) << c.name;
        } else {
            EXPECT_TRUE(result) << c.name << ": " << refusal_name(result.error());
        }
        // The memo gives the same verdicts.
        TokenMemo memo;
        const auto memoised = verify_grant(scene.context(), c.text, &memo);
        EXPECT_EQ(memoised.has_value(), result.has_value()) << c.name;
        const auto again = verify_grant(scene.context(), c.text, &memo);
        EXPECT_EQ(again.has_value(), result.has_value()) << c.name;
        if (!result) {
            EXPECT_EQ(again.error(), result.error()) << c.name;
        }
    }
}

TEST(GrantToken, RemovedAndExpiredGrantsInOrder) {
    TokenScene scene;
    Grant grant = scene.grant();
    grant.id = filled_id(0x77);
    const std::string text = grant_token(grant, scene.owner);
    ASSERT_TRUE(verify_grant(scene.context(), text));

    scene.removed_devices[scene.me] = grant.issued - 1;
    EXPECT_TRUE(verify_grant(scene.context(), text));
    scene.removed_devices[scene.me] = grant.issued;
    EXPECT_EQ(verify_grant(scene.context(), text).error(), RefusalCode::removed);
    scene.removed_devices.clear();
    scene.removed_grants.insert(grant.id);
    EXPECT_EQ(verify_grant(scene.context(), text).error(), RefusalCode::removed);

    // Expiry is checked before removal.
    grant.expires = scene.now;
    EXPECT_EQ(verify_grant(scene.context(), grant_token(grant, scene.owner)).error(),
              RefusalCode::expired);
}

TEST(GrantToken, CarriedGrantsAreForOtherDevicesOnly) {
    TokenScene scene;
    Grant grant = scene.grant();
    EXPECT_EQ(verify_carried_grant(scene.context(), grant_token(grant, scene.owner)).error(),
              RefusalCode::malformed);
    grant.targets = Targets::keys({filled_key(1), scene.me});
    EXPECT_EQ(verify_carried_grant(scene.context(), grant_token(grant, scene.owner)).error(),
              RefusalCode::malformed);
    grant.targets = Targets::keys({filled_key(1), filled_key(2)});
    EXPECT_TRUE(verify_carried_grant(scene.context(), grant_token(grant, scene.owner)));
    grant.expires = scene.now;
    EXPECT_EQ(verify_carried_grant(scene.context(), grant_token(grant, scene.owner)).error(),
              RefusalCode::expired);
    // A carried grant from a stranger is not an owner's.
    grant = sample_grant(scene.network, filled_key(9), scene.stranger.public_key());
    grant.targets = Targets::keys({filled_key(1)});
    EXPECT_EQ(verify_carried_grant(scene.context(), grant_token(grant, scene.stranger)).error(),
              RefusalCode::not_an_owner);
}

TEST(RemovalToken, VerificationTable) {
    TokenScene scene;
    Removal by_grant = sample_removal(scene.network, scene.owner.public_key());
    by_grant.grant = filled_id(3);
    Removal by_device = sample_removal(scene.network, scene.owner.public_key());
    by_device.subject = filled_key(3);
    Removal both = by_grant;
    both.subject = filled_key(3);
    Removal neither = sample_removal(scene.network, scene.owner.public_key());
    Removal until_now = by_device;
    until_now.until = scene.now;
    Removal until_later = by_device;
    until_later.until = scene.now + 1;
    Removal strangers = by_grant;
    strangers.issuer = scene.stranger.public_key();
    Removal other_network = by_grant;
    other_network.network = filled_id(0x99);
    std::string body;
    write_removal_body(by_grant, body);
    std::string grant_body;
    write_grant_body(scene.grant(), grant_body);

    const TamperCase cases[] = {
        {"by grant", removal_token(by_grant, scene.owner), std::nullopt},
        {"by device", removal_token(by_device, scene.owner), std::nullopt},
        {"naming both", removal_token(both, scene.owner), RefusalCode::malformed},
        {"naming neither", removal_token(neither, scene.owner), RefusalCode::malformed},
        {"until now", removal_token(until_now, scene.owner), RefusalCode::expired},
        {"until a second from now", removal_token(until_later, scene.owner), std::nullopt},
        {"another network", removal_token(other_network, scene.owner), RefusalCode::other_network},
        {"a stranger's", removal_token(strangers, scene.stranger), RefusalCode::not_an_owner},
        {"an owner's signed by a stranger", removal_token(by_grant, scene.stranger),
         RefusalCode::bad_signature},
        {"signed with the grant context",
         token_over(TokenKind::removal, body, scene.owner, TokenKind::grant),
         RefusalCode::bad_signature},
        {"a grant token", scene.token(), RefusalCode::malformed},
        {"a grant body under the removal tag",
         token_over(TokenKind::removal, grant_body, scene.owner, TokenKind::removal),
         RefusalCode::malformed},
    };
    for (const auto& c : cases) {
        const auto result = verify_removal(scene.context(), c.text);
        if (c.refusal) {
            ASSERT_FALSE(result) << c.name;
            EXPECT_EQ(refusal_name(result.error()), refusal_name(*c.refusal)) << c.name;
        } else {
            EXPECT_TRUE(result) << c.name << ": " << refusal_name(result.error());
        }
    }
    // Removal tables are not consulted for removals.
    scene.removed_grants.insert(filled_id(3));
    EXPECT_TRUE(verify_removal(scene.context(), removal_token(by_grant, scene.owner)));
}

TEST(ParseToken, ChecksFormSignatureAndBodyWithoutAContext) {
    TokenScene scene;
    // A stranger's self-signed grant parses: no owner list is consulted.
    Grant grant = sample_grant(filled_id(0x99), scene.me, scene.stranger.public_key());
    auto parsed = parse_token(grant_token(grant, scene.stranger));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(std::get<Grant>(*parsed), grant);
    // Signed by someone other than its issuer.
    EXPECT_EQ(parse_token(grant_token(grant, scene.owner)).error(), RefusalCode::bad_signature);
    // Expired and for other devices: still parses.
    grant.expires = t0 + 1;
    grant.targets = Targets::keys({filled_key(1)});
    EXPECT_TRUE(parse_token(grant_token(grant, scene.stranger)));
    // Body rules apply.
    grant.subject.name.clear();
    EXPECT_EQ(parse_token(grant_token(grant, scene.stranger)).error(), RefusalCode::malformed);

    Removal removal = sample_removal(filled_id(0x99), scene.stranger.public_key());
    removal.subject = filled_key(1);
    removal.until = 1;  // long past: parse_token checks no time
    auto parsed_removal = parse_token(removal_token(removal, scene.stranger));
    ASSERT_TRUE(parsed_removal);
    EXPECT_EQ(std::get<Removal>(*parsed_removal), removal);
    removal.grant = filled_id(1);
    EXPECT_EQ(parse_token(removal_token(removal, scene.stranger)).error(), RefusalCode::malformed);

    EXPECT_EQ(parse_token("lvr1").error(), RefusalCode::malformed);
    EXPECT_EQ(parse_token("lvr1.").error(), RefusalCode::malformed);
    EXPECT_EQ(parse_token(std::string(8193, 'x')).error(), RefusalCode::too_large);
}

TEST(ParseIssuerKey, RefusesBytesThatAreNoPoint) {
    Key not_a_point{};
    not_a_point.fill(0xff);  // y >= p does not decode
    EXPECT_FALSE(parse_issuer_key(not_a_point));
    EXPECT_TRUE(parse_issuer_key(Identity::make(1).public_key()));
}

TEST(RefusalTexts, NamesAndMessages) {
    EXPECT_EQ(refusal_message(RefusalCode::unknown_version).size(), 36u);
    EXPECT_EQ(refusal_message(RefusalCode::not_an_owner).size(), 38u);
    EXPECT_EQ(refusal_message(RefusalCode::malformed), refusal_name(RefusalCode::malformed));
    EXPECT_EQ(refusal_message(RefusalCode::expired), refusal_name(RefusalCode::expired));
    EXPECT_EQ(refusal_name(RefusalCode::not_for_this_device), "notForThisDevice");
    EXPECT_EQ(refusal_message(RefusalCode::bad_signature), "signature doesn't match");
    EXPECT_EQ(refusal_from_number(8), RefusalCode::removed);
    EXPECT_FALSE(refusal_from_number(9));
}

TEST(SigningContexts, HaveTheirWidthsAndDiffer) {
    EXPECT_EQ(grant_signing_context.size(), 19u);
    EXPECT_EQ(removal_signing_context.size(), 21u);
    for (auto context : {grant_signing_context, removal_signing_context}) {
        EXPECT_EQ(context.back(), '\0');
        for (std::size_t i = 0; i + 1 < context.size(); ++i) {
            EXPECT_TRUE(context[i] >= 0x20 && context[i] < 0x7f);
        }
    }
}

}  // namespace
}  // namespace lumenvale::net
