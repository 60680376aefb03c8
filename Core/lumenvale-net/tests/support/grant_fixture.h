// Shared material for the grant-book tests: identities made from fixed seeds, keys and ids
// written as hexadecimal, a fixed clock, and helpers that sign hand-made bodies into tokens.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lumenvale-base/src/bytes.h"
#include "lumenvale-base/src/random.h"
#include "lumenvale-net/src/grant_book.h"
#include "lumenvale-net/src/grant_records.h"
#include "lumenvale-net/src/grant_tokens.h"

namespace lumenvale::net::testing {

// The fixed clock of every scenario.
inline constexpr GrantTime t0 = 1'700'000'000;

// An Ed25519 identity whose seed is 32 bytes of `n`.
struct Identity {
    SigningKey key;
    const Key& public_key() const { return key.public_key; }
    static Identity make(std::uint8_t n);
};

// 32 bytes of `fill` (not a curve point in general: for targets and device keys only).
Key filled_key(std::uint8_t fill);
NetworkId filled_id(std::uint8_t fill);

// Lowercase hexadecimal, without quotes.
std::string hex(base::ByteView bytes);

// Returns bytes in order from a counter, so ids drawn by `issue_grant` are predictable.
class CountingRandom final : public base::Random {
  public:
    void fill(base::MutableByteView out) override;

  private:
    std::uint8_t next_ = 1;
};

// A well-formed grant body: member role, screen only, targets all, issued at t0, no expiry.
Grant sample_grant(const NetworkId& network, const Key& subject, const Key& issuer,
                   std::uint8_t id_fill = 1);
Removal sample_removal(const NetworkId& network, const Key& issuer);

// Tokens over the written body of a record.
std::string grant_token(const Grant& grant, const Identity& signer);
std::string removal_token(const Removal& removal, const Identity& signer);
// A token over any body text, signed with the kind's context (or the other kind's, to test).
std::string token_over(TokenKind tag, std::string_view body, const Identity& signer,
                       TokenKind context);

// base64url without padding, written here from the alphabet so tests do not depend on the
// encoder they check against.
std::string b64url(std::string_view bytes);

}  // namespace lumenvale::net::testing
