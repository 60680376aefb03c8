// The grant book: one device's record of the signed grants and removals of its private network.
//
// Its stored part (`BookState`: network, configured owners and four lists of token texts)
// travels with every request and comes back in every answer; everything else is re-derived by
// `refresh_book` from the token lists and the caller's clock, so expiry, removals and changes of
// ownership take effect at the next opening without stored bookkeeping:
//
//   - effective owners: the configured owners plus the subjects of valid owner grants, resolved
//     through chains of owner grants of any length;
//   - removal tables: the grants and devices named by valid removals, taken in the order of
//     their issue time so that a removal signed by an owner whose ownership an earlier removal
//     cancelled no longer counts;
//   - valid grants: the grant tokens for this device that verify under those owners and tables.
//
// A refresh repeats until a pass changes nothing, so that opening a book twice gives the book
// once opened, and books given the same tokens in any order (each offered again as a network
// re-delivers) agree. A removal offered to the book is judged as the refresh judges it: at its
// place in issue order, with the owners the earlier removals leave.
//
// The book never reads a clock or does input or output; every operation takes "now" (Unix
// seconds). One refresh verifies the same tokens many times (once per removal and pass of the
// owner computation, which looks only at grants whose body names the owner role); it keeps each
// token's reading and signature result in a `TokenMemo` for the length of the refresh.
//
// A `GrantBook` is a plain value used by one thread at a time.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lumenvale-base/src/bytes.h"
#include "lumenvale-base/src/random.h"
#include "lumenvale-net/src/grant_records.h"
#include "lumenvale-net/src/grant_refusal.h"
#include "lumenvale-net/src/grant_tokens.h"
#include "lumenvale-net/src/grants_file.h"

namespace lumenvale::net {

struct GrantBook {
    BookState state;
    Key me{};
    // Computed by every refresh.
    std::vector<Grant> valid_grants;
    std::vector<Key> effective_owners;  // ascending, without duplicates
    RemovedGrants removed_grants;
    RemovedDevices removed_devices;
};

// Whether a refresh keeps token readings and signature results for its duration. Only a
// benchmark turns it off, to measure what it saves.
enum class TokenMemoUse : std::uint8_t { per_refresh, none };

struct OfferOutcome {
    enum class Kind : std::uint8_t { grant, removal, carried, known, refused };
    Kind kind = Kind::known;
    std::optional<Grant> grant;                    // grant and carried
    std::optional<Removal> removal;                // removal
    RefusalCode refusal = RefusalCode::malformed;  // refused

    static OfferOutcome refused_with(RefusalCode code) { return {Kind::refused, {}, {}, code}; }
    bool is_refusal(RefusalCode code) const { return kind == Kind::refused && refusal == code; }
};

// "grant", "removal", "carried", "known"; empty for a refusal.
std::string_view offer_outcome_text(OfferOutcome::Kind kind);

GrantBook open_book(BookState state, const Key& me, GrantTime now,
                    TokenMemoUse memo = TokenMemoUse::per_refresh);
void refresh_book(GrantBook& book, GrantTime now, TokenMemoUse memo = TokenMemoUse::per_refresh);
std::vector<Key> compute_effective_owners(const GrantBook& book, std::span<const Key> owners,
                                          const RemovedGrants& removed_grants,
                                          const RemovedDevices& removed_devices, GrantTime now,
                                          TokenMemo* memo = nullptr);
// Replaces the configured owners (sorted, without duplicates); no refresh when they are the same.
void set_book_owners(GrantBook& book, std::vector<Key> keys, GrantTime now);
// Moves the book to another network, emptying its four token lists.
void switch_book_network(GrantBook& book, const NetworkId& network, GrantTime now);
// A token meant for this book: grant, removal, known or a refusal.
OfferOutcome accept_token(GrantBook& book, std::string_view text, GrantTime now);
// A token from another device: also carries grants for other devices, and lets a book without a
// network adopt the network of a token signed by one of its configured owners.
OfferOutcome offer_token(GrantBook& book, std::string_view text, GrantTime now);
BookState clone_book_state(const GrantBook& book);

// ---- issuing

// This device's Ed25519 signing key.
struct SigningKey {
    base::Secret<32> seed;
    Key public_key{};

    static SigningKey from_seed(base::Secret<32> seed);
};

struct GrantFields {
    Subject subject;
    Targets targets;
    Permissions permissions;
    std::vector<std::string> ports;
    Role role = Role::member;
    GrantTime issued = 0;
    std::optional<GrantTime> expires;
    Key issuer{};
};

struct RemovalFields {
    std::optional<GrantId> grant;
    std::optional<Key> subject;
    GrantTime issued = 0;
    std::optional<GrantTime> until;
    Key issuer{};
};

// Signs a new grant with a fresh random id, puts it in the outbox and offers it to the book at
// its issue time. A grant that leaves this device out is still issued.
std::expected<std::string, RefusalCode> issue_grant(GrantBook& book, const SigningKey& key,
                                                    const GrantFields& fields,
                                                    const NetworkId& network,
                                                    base::Random& random = base::system_random());
// Signs a new removal, offers it to the book at its issue time and, when accepted, puts it in
// the outbox.
std::expected<std::string, RefusalCode> issue_removal(GrantBook& book, const SigningKey& key,
                                                      const RemovalFields& fields,
                                                      const NetworkId& network);

}  // namespace lumenvale::net
