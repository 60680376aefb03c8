#include "grant_fixture.h"

#include "lumenvale-base/src/crypto.h"
#include "lumenvale-net/src/grant_labels.h"

namespace lumenvale::net::testing {

Identity Identity::make(std::uint8_t n) {
    base::Secret<32> seed;
    std::fill(seed.span().begin(), seed.span().end(), n);
    return Identity{SigningKey::from_seed(std::move(seed))};
}

Key filled_key(std::uint8_t fill) {
    Key key;
    key.fill(fill);
    return key;
}

NetworkId filled_id(std::uint8_t fill) {
    NetworkId id;
    id.fill(fill);
    return id;
}

std::string hex(base::ByteView bytes) {
    constexpr std::string_view digits = "0123456789abcdef";
    std::string out;
    for (const auto b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

void CountingRandom::fill(base::MutableByteView out) {
    for (auto& b : out) b = next_++;
}

Grant sample_grant(const NetworkId& network, const Key& subject, const Key& issuer,
                   std::uint8_t id_fill) {
    Grant grant;
    grant.network = network;
    grant.id = filled_id(id_fill);
    grant.subject = Subject{"Pixel", subject, std::nullopt};
    grant.targets = Targets::all();
    grant.permissions.screen = true;
    grant.role = Role::member;
    grant.issued = t0;
    grant.issuer = issuer;
    return grant;
}

Removal sample_removal(const NetworkId& network, const Key& issuer) {
    Removal removal;
    removal.network = network;
    removal.issued = t0;
    removal.issuer = issuer;
    return removal;
}

std::string token_over(TokenKind tag, std::string_view body, const Identity& signer,
                       TokenKind context) {
    const std::string_view context_bytes =
        context == TokenKind::grant ? grant_signing_context : removal_signing_context;
    std::string message(context_bytes);
    message += body;
    const auto signature = base::crypto::ed25519_sign(signer.key.seed, base::as_bytes(message));
    std::string token(tag == TokenKind::grant ? grant_token_tag : removal_token_tag);
    token += '.';
    token += b64url(body);
    token += '.';
    token += b64url(base::as_text(signature));
    return token;
}

std::string grant_token(const Grant& grant, const Identity& signer) {
    std::string body;
    write_grant_body(grant, body);
    return token_over(TokenKind::grant, body, signer, TokenKind::grant);
}

std::string removal_token(const Removal& removal, const Identity& signer) {
    std::string body;
    write_removal_body(removal, body);
    return token_over(TokenKind::removal, body, signer, TokenKind::removal);
}

std::string b64url(std::string_view bytes) {
    constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::size_t i = 0;
    const auto at = [&](std::size_t k) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k]));
    };
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
        for (int s = 18; s >= 0; s -= 6) out += alphabet[(v >> s) & 63];
    }
    if (bytes.size() - i == 1) {
        const std::uint32_t v = at(i) << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
    } else if (bytes.size() - i == 2) {
        const std::uint32_t v = at(i) << 16 | at(i + 1) << 8;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
    }
    return out;
}

}  // namespace lumenvale::net::testing
