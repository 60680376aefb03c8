// Grant and removal tokens: one line of ASCII text, "<tag>.<body>.<signature>", where the tag
// names the kind ("lvg1" grant, "lvr1" removal), the body is the base64url text of the record's
// JSON and the signature the base64url text of the issuer's Ed25519 signature over the kind's
// signing context followed by the body bytes.
//
// The verifiers check a token offline against a `TokenContext` in one fixed order, and the
// first failing check decides the refusal: size, form, version, record, owner, signature,
// network, body rules, target, expiry, removal. A stranger's token is therefore refused as not an
// owner's before its signature is looked at, and a damaged token as malformed before anything.
//
// Parsing and checking a signature dominate the cost of a verification and depend only on the
// text, so a `TokenMemo` keeps both per text for callers that verify the same tokens many times
// (one refresh of a grant book). Everything else is checked afresh on every call.
//
// Plain functions of their arguments; a `TokenMemo` belongs to one thread at a time.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "lumenvale-base/src/bytes.h"
#include "lumenvale-net/src/grant_records.h"
#include "lumenvale-net/src/grant_refusal.h"

namespace lumenvale::net {

enum class TokenKind : std::uint8_t { grant, removal };

// What the book gives a verifier to check a token against.
struct TokenContext {
    std::span<const Key> owners;  // accepted issuers (the book's effective owners)
    const RemovedGrants& removed_grants;
    const RemovedDevices& removed_devices;
    NetworkId network{};
    Key me{};  // this device's own key
    GrantTime now = 0;
};

// A token whose form, version, record and signature (against its own issuer) passed.
using ParsedToken = std::variant<Grant, Removal>;

// The reading of one token text, without any context: the kind its tag names, and either the
// decoded token or the code of the first form check that failed.
struct TokenReading {
    std::optional<TokenKind> tag;
    struct Decoded {
        std::string body;  // the signed JSON bytes
        base::ByteArray<64> signature{};
        ParsedToken record;
    };
    std::expected<Decoded, RefusalCode> decoded;
    // Whether the signature holds under the token's own issuer; computed on first need.
    std::optional<bool> signature_holds;
};

// Whether a decoded reading's signature holds under the token's own issuer, with its tag's
// signing context: one Ed25519 verification, not kept anywhere.
bool token_signature_holds(const TokenReading& reading);

// Readings of token texts, each text read and its signature checked at most once.
class TokenMemo {
  public:
    TokenReading& reading(std::string_view text);
    std::size_t size() const { return readings_.size(); }

  private:
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const {
            return std::hash<std::string_view>{}(text);
        }
    };
    std::unordered_map<std::string, TokenReading, TextHash, std::equal_to<>> readings_;
    TokenReading too_large_{std::nullopt, std::unexpected(RefusalCode::too_large), std::nullopt};
};

// Verifiers. With a memo, reading and signature results are taken from it (and added to it).
std::expected<Grant, RefusalCode> verify_grant(const TokenContext& context, std::string_view text,
                                               TokenMemo* memo = nullptr);
// A grant for other devices only, which this device keeps and passes on.
std::expected<Grant, RefusalCode> verify_carried_grant(const TokenContext& context,
                                                       std::string_view text,
                                                       TokenMemo* memo = nullptr);
std::expected<Removal, RefusalCode> verify_removal(const TokenContext& context,
                                                   std::string_view text,
                                                   TokenMemo* memo = nullptr);
// Form, version, signature against the token's own issuer and body rules only. A text that
// begins "lvr1." is read as a removal, any other as a grant.
std::expected<ParsedToken, RefusalCode> parse_token(std::string_view text,
                                                    TokenMemo* memo = nullptr);

// The issuer's key when the bytes are a valid compressed curve point.
std::optional<Key> parse_issuer_key(const Key& issuer);

// Expiry (at or after "expires"), then removal of the grant's id, then removal of its device.
std::expected<void, RefusalCode> check_grant_in_force(const RemovedGrants& removed_grants,
                                                      const RemovedDevices& removed_devices,
                                                      GrantTime now, const Grant& grant);

// Whether the text begins with a removal tag and its dot.
bool has_removal_tag(std::string_view text);

// The token text of a signed body: "<tag>.<base64url body>.<base64url signature>". The
// signature covers the kind's signing context followed by the body.
std::string sign_token(TokenKind kind, std::string_view body, const base::Secret<32>& seed);

}  // namespace lumenvale::net
