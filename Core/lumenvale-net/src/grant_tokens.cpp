#include "lumenvale-net/src/grant_tokens.h"

#include <algorithm>

#include "lumenvale-base/src/base64.h"
#include "lumenvale-base/src/crypto.h"
#include "lumenvale-base/src/json.h"
#include "lumenvale-net/src/grant_labels.h"

namespace lumenvale::net {

namespace json = base::json;
namespace crypto = base::crypto;

namespace {

constexpr std::size_t tag_bytes = 4;
constexpr std::size_t signature_bytes = 64;

std::string_view tag_of(TokenKind kind) {
    return kind == TokenKind::grant ? grant_token_tag : removal_token_tag;
}
std::string_view signing_context_of(TokenKind kind) {
    return kind == TokenKind::grant ? grant_signing_context : removal_signing_context;
}

const Key& issuer_of(const ParsedToken& record) {
    return std::visit([](const auto& r) -> const Key& { return r.issuer; }, record);
}
const NetworkId& network_of(const ParsedToken& record) {
    return std::visit([](const auto& r) -> const NetworkId& { return r.network; }, record);
}

// Steps shared by every verifier: size, three parts, tag, both base64url parts, signature size,
// JSON, version, typed record. The first failing step decides.
TokenReading read_token(std::string_view text) {
    TokenReading reading{std::nullopt, std::unexpected(RefusalCode::malformed), std::nullopt};
    if (text.size() > max_token_bytes) {
        reading.decoded = std::unexpected(RefusalCode::too_large);
        return reading;
    }
    const std::size_t first_dot = text.find(token_separator);
    if (first_dot == std::string_view::npos) return reading;
    const std::size_t second_dot = text.find(token_separator, first_dot + 1);
    if (second_dot == std::string_view::npos ||
        text.find(token_separator, second_dot + 1) != std::string_view::npos) {
        return reading;
    }
    const std::string_view tag = text.substr(0, first_dot);
    if (tag.size() != tag_bytes) return reading;
    if (tag == grant_token_tag) {
        reading.tag = TokenKind::grant;
    } else if (tag == removal_token_tag) {
        reading.tag = TokenKind::removal;
    } else {
        return reading;
    }

    auto body = base::base64url_decode(text.substr(first_dot + 1, second_dot - first_dot - 1));
    if (!body) return reading;
    auto signature = base::base64url_decode(text.substr(second_dot + 1));
    if (!signature || signature->size() != signature_bytes) return reading;

    std::string body_text(base::as_text(*body));
    auto value = json::parse(body_text);
    if (!value) return reading;

    const json::Value* version = find_version_member(*value);
    if (version == nullptr || !version->is_number() || !version->as_number().is_unsigned()) {
        return reading;
    }
    if (version->as_number().as_unsigned() != grant_body_version) {
        reading.decoded = std::unexpected(RefusalCode::unknown_version);
        return reading;
    }

    std::optional<ParsedToken> record;
    if (*reading.tag == TokenKind::grant) {
        if (auto grant = read_grant_body(*value)) record.emplace(std::move(*grant));
    } else {
        if (auto removal = read_removal_body(*value)) record.emplace(std::move(*removal));
    }
    if (!record) return reading;

    TokenReading::Decoded decoded{std::move(body_text), {}, std::move(*record)};
    std::copy(signature->begin(), signature->end(), decoded.signature.begin());
    reading.decoded = std::move(decoded);
    return reading;
}

// Whether the signature holds, computed once per reading.
bool check_signature(TokenReading& reading) {
    if (!reading.signature_holds) reading.signature_holds = token_signature_holds(reading);
    return *reading.signature_holds;
}

// The reading of a text, from the memo when there is one, otherwise into `scratch`.
TokenReading& reading_of(std::string_view text, TokenMemo* memo,
                         std::optional<TokenReading>& scratch) {
    if (memo != nullptr) return memo->reading(text);
    scratch.emplace(read_token(text));
    return *scratch;
}

// Steps 1 to 13 for a token of the expected kind: form through network.
std::expected<const ParsedToken*, RefusalCode> verify_common(const TokenContext& context,
                                                             TokenReading& reading,
                                                             TokenKind expected) {
    if (!reading.decoded && reading.decoded.error() == RefusalCode::too_large) {
        return std::unexpected(RefusalCode::too_large);
    }
    if (reading.tag != expected) return std::unexpected(RefusalCode::malformed);
    if (!reading.decoded) return std::unexpected(reading.decoded.error());
    const ParsedToken& record = reading.decoded->record;
    const Key& issuer = issuer_of(record);
    if (std::find(context.owners.begin(), context.owners.end(), issuer) == context.owners.end()) {
        return std::unexpected(RefusalCode::not_an_owner);
    }
    if (!check_signature(reading)) return std::unexpected(RefusalCode::bad_signature);
    if (network_of(record) != context.network) return std::unexpected(RefusalCode::other_network);
    return &record;
}

std::expected<void, RefusalCode> check_removal_body(const Removal& removal) {
    if (removal.version != grant_body_version ||
        removal.grant.has_value() == removal.subject.has_value()) {
        return std::unexpected(RefusalCode::malformed);
    }
    return {};
}

}  // namespace

bool token_signature_holds(const TokenReading& reading) {
    if (!reading.decoded || !reading.tag) return false;
    const auto& decoded = *reading.decoded;
    const auto issuer = parse_issuer_key(issuer_of(decoded.record));
    if (!issuer) return false;
    // The signed message is built once per check.
    const std::string_view context = signing_context_of(*reading.tag);
    std::string message;
    message.reserve(context.size() + decoded.body.size());
    message += context;
    message += decoded.body;
    return crypto::ed25519_verify_strict(*issuer, base::as_bytes(message), decoded.signature);
}

TokenReading& TokenMemo::reading(std::string_view text) {
    // Oversized texts are refused before any work and are not worth keeping a copy of.
    if (text.size() > max_token_bytes) {
        too_large_ = read_token(text);
        return too_large_;
    }
    auto found = readings_.find(text);
    if (found == readings_.end()) {
        found = readings_.emplace(std::string(text), read_token(text)).first;
    }
    return found->second;
}

std::expected<Grant, RefusalCode> verify_grant(const TokenContext& context, std::string_view text,
                                               TokenMemo* memo) {
    std::optional<TokenReading> scratch;
    auto record = verify_common(context, reading_of(text, memo, scratch), TokenKind::grant);
    if (!record) return std::unexpected(record.error());
    const Grant& grant = std::get<Grant>(**record);
    if (auto body = check_grant_body(grant); !body) return std::unexpected(body.error());
    if (!grant.targets.is_all() && !grant.targets.lists(context.me)) {
        return std::unexpected(RefusalCode::not_for_this_device);
    }
    if (auto in_force = check_grant_in_force(context.removed_grants, context.removed_devices,
                                             context.now, grant);
        !in_force) {
        return std::unexpected(in_force.error());
    }
    return grant;
}

std::expected<Grant, RefusalCode> verify_carried_grant(const TokenContext& context,
                                                       std::string_view text, TokenMemo* memo) {
    std::optional<TokenReading> scratch;
    auto record = verify_common(context, reading_of(text, memo, scratch), TokenKind::grant);
    if (!record) return std::unexpected(record.error());
    const Grant& grant = std::get<Grant>(**record);
    if (auto body = check_grant_body(grant); !body) return std::unexpected(body.error());
    // Carried grants are for other devices only: "all" would include this one.
    if (grant.targets.is_all() || grant.targets.lists(context.me)) {
        return std::unexpected(RefusalCode::malformed);
    }
    if (auto in_force = check_grant_in_force(context.removed_grants, context.removed_devices,
                                             context.now, grant);
        !in_force) {
        return std::unexpected(in_force.error());
    }
    return grant;
}

std::expected<Removal, RefusalCode> verify_removal(const TokenContext& context,
                                                   std::string_view text, TokenMemo* memo) {
    std::optional<TokenReading> scratch;
    auto record = verify_common(context, reading_of(text, memo, scratch), TokenKind::removal);
    if (!record) return std::unexpected(record.error());
    const Removal& removal = std::get<Removal>(**record);
    if (auto body = check_removal_body(removal); !body) return std::unexpected(body.error());
    if (removal.until && *removal.until <= context.now) {
        return std::unexpected(RefusalCode::expired);
    }
    return removal;
}

std::expected<ParsedToken, RefusalCode> parse_token(std::string_view text, TokenMemo* memo) {
    std::optional<TokenReading> scratch;
    TokenReading& reading = reading_of(text, memo, scratch);
    if (!reading.decoded && reading.decoded.error() == RefusalCode::too_large) {
        return std::unexpected(RefusalCode::too_large);
    }
    const TokenKind kind = has_removal_tag(text) ? TokenKind::removal : TokenKind::grant;
    if (reading.tag != kind) return std::unexpected(RefusalCode::malformed);
    if (!reading.decoded) return std::unexpected(reading.decoded.error());
    if (!check_signature(reading)) return std::unexpected(RefusalCode::bad_signature);
    const ParsedToken& record = reading.decoded->record;
    if (const auto* grant = std::get_if<Grant>(&record)) {
        if (auto body = check_grant_body(*grant); !body) return std::unexpected(body.error());
    } else if (auto body = check_removal_body(std::get<Removal>(record)); !body) {
        return std::unexpected(body.error());
    }
    return record;
}

std::optional<Key> parse_issuer_key(const Key& issuer) {
    if (!crypto::ed25519_is_valid_point(issuer)) return std::nullopt;
    return issuer;
}

std::expected<void, RefusalCode> check_grant_in_force(const RemovedGrants& removed_grants,
                                                      const RemovedDevices& removed_devices,
                                                      GrantTime now, const Grant& grant) {
    if (grant.expires && now >= *grant.expires) return std::unexpected(RefusalCode::expired);
    if (is_grant_removed(removed_grants, removed_devices, grant)) {
        return std::unexpected(RefusalCode::removed);
    }
    return {};
}

bool has_removal_tag(std::string_view text) {
    return text.size() > tag_bytes && text.starts_with(removal_token_tag) &&
           text[tag_bytes] == token_separator;
}

std::string sign_token(TokenKind kind, std::string_view body, const base::Secret<32>& seed) {
    const std::string_view context = signing_context_of(kind);
    std::string message;
    message.reserve(context.size() + body.size());
    message += context;
    message += body;
    const auto signature = crypto::ed25519_sign(seed, base::as_bytes(message));

    std::string token(tag_of(kind));
    token += token_separator;
    token += base::base64url_encode(base::as_bytes(body));
    token += token_separator;
    token += base::base64url_encode(signature);
    return token;
}

}  // namespace lumenvale::net
