#include "lumenvale-net/src/grant_book.h"

#include <algorithm>
#include <unordered_set>

#include "lumenvale-base/src/crypto.h"
#include "lumenvale-net/src/grant_labels.h"

namespace lumenvale::net {
namespace {

bool holds_text(const std::vector<std::string>& list, std::string_view text) {
    return std::find(list.begin(), list.end(), text) != list.end();
}

void sort_unique(std::vector<Key>& keys) {
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
}

TokenContext context_of(const GrantBook& book, std::span<const Key> owners,
                        const RemovedGrants& removed_grants, const RemovedDevices& removed_devices,
                        GrantTime now) {
    return TokenContext{owners, removed_grants, removed_devices, *book.state.network, book.me, now};
}

TokenContext book_context(const GrantBook& book, GrantTime now) {
    return context_of(book, book.effective_owners, book.removed_grants, book.removed_devices, now);
}

// A removal's place in the order removals are applied: by issue time, then by text.
struct PendingRemoval {
    GrantTime issued;
    std::string_view text;
};

void refresh_without_network(GrantBook& book) {
    book.valid_grants.clear();
    book.removed_grants.clear();
    book.removed_devices.clear();
    book.state.carried.clear();
    book.effective_owners = book.state.owners;
    sort_unique(book.effective_owners);
}

// The owner computation over the given grant texts (see `compute_effective_owners`).
std::vector<Key> effective_owners(const GrantBook& book, std::span<const std::string_view> grants,
                                  std::span<const Key> owners, const RemovedGrants& removed_grants,
                                  const RemovedDevices& removed_devices, GrantTime now,
                                  TokenMemo* memo) {
    std::vector<Key> current(owners.begin(), owners.end());
    if (book.state.network) {
        // Each pass may make new owners, whose own owner grants verify in the next pass.
        for (;;) {
            const TokenContext context =
                context_of(book, current, removed_grants, removed_devices, now);
            std::vector<Key> noted;
            for (const auto& text : grants) {
                auto grant = verify_grant(context, text, memo);
                if (!grant || grant->role != Role::owner) continue;
                const Key& subject = grant->subject.device_key;
                if (std::find(current.begin(), current.end(), subject) == current.end() &&
                    std::find(noted.begin(), noted.end(), subject) == noted.end()) {
                    noted.push_back(subject);
                }
            }
            if (noted.empty()) break;
            current.insert(current.end(), noted.begin(), noted.end());
        }
    }
    sort_unique(current);
    return current;
}

// The grant texts that can make owners: with a memo, only those whose body names the owner
// role (a reading that needs no context and no signature), so that the owner computation,
// which runs once per removal, does not walk every member grant each time; without a memo,
// all of them.
std::vector<std::string_view> owner_grant_candidates(const BookState& state, TokenMemo* memo) {
    std::vector<std::string_view> texts;
    for (const auto& text : state.grants) {
        if (memo != nullptr) {
            const TokenReading& reading = memo->reading(text);
            if (!reading.decoded) continue;
            const auto* grant = std::get_if<Grant>(&reading.decoded->record);
            if (grant == nullptr || grant->role != Role::owner) continue;
        }
        texts.push_back(text);
    }
    return texts;
}

// What a refresh decided about one removal text: its verification at its place in the order.
using RemovalVerdict = std::optional<std::expected<Removal, RefusalCode>>;

void refresh_with_network(GrantBook& book, GrantTime now, TokenMemo* memo,
                          std::string_view judged = {}, RemovalVerdict* verdict = nullptr) {
    BookState& state = book.state;
    RemovedGrants removed_grants;
    RemovedDevices removed_devices;
    std::unordered_set<std::string_view> accepted_removals;
    const std::vector<std::string_view> owner_grants = owner_grant_candidates(state, memo);

    // Removals that parse, applied in issue order so that earlier ones can take away the
    // ownership later ones were signed under.
    std::vector<PendingRemoval> pending;
    for (const auto& text : state.removals) {
        auto parsed = parse_token(text, memo);
        if (!parsed) continue;
        if (const auto* removal = std::get_if<Removal>(&*parsed)) {
            pending.push_back({removal->issued, text});
        }
    }
    std::sort(pending.begin(), pending.end(), [](const PendingRemoval& a, const PendingRemoval& b) {
        return a.issued != b.issued ? a.issued < b.issued : a.text < b.text;
    });
    for (const auto& candidate : pending) {
        const auto owners = effective_owners(book, owner_grants, state.owners, removed_grants,
                                             removed_devices, now, memo);
        auto removal = verify_removal(
            context_of(book, owners, removed_grants, removed_devices, now), candidate.text, memo);
        if (verdict != nullptr && candidate.text == judged) *verdict = removal;
        if (!removal) continue;
        if (removal->grant) removed_grants.insert(*removal->grant);
        if (removal->subject) {
            auto [entry, inserted] =
                removed_devices.try_emplace(*removal->subject, removal->issued);
            if (!inserted) entry->second = std::max(entry->second, removal->issued);
        }
        accepted_removals.insert(candidate.text);
    }

    // Decide for every text before the list changes: the accepted set views these strings.
    std::vector<bool> keep;
    keep.reserve(state.removals.size());
    for (const auto& text : state.removals) keep.push_back(accepted_removals.contains(text));
    accepted_removals.clear();
    pending.clear();
    std::vector<std::string> kept_removals;
    for (std::size_t i = 0; i < state.removals.size(); ++i) {
        if (keep[i]) kept_removals.push_back(std::move(state.removals[i]));
    }
    state.removals = std::move(kept_removals);

    auto owners = effective_owners(book, owner_grants, state.owners, removed_grants,
                                   removed_devices, now, memo);
    const TokenContext context = context_of(book, owners, removed_grants, removed_devices, now);

    std::vector<Grant> valid_grants;
    std::erase_if(state.grants, [&](const std::string& text) {
        auto grant = verify_grant(context, text, memo);
        if (!grant) return true;
        valid_grants.push_back(std::move(*grant));
        return false;
    });

    std::erase_if(state.outbox, [&](const std::string& text) {
        auto parsed = parse_token(text, memo);
        if (!parsed) return true;
        if (const auto* removal = std::get_if<Removal>(&*parsed)) {
            return removal->until && now >= *removal->until;
        }
        const Grant& grant = std::get<Grant>(*parsed);
        return (grant.expires && now >= *grant.expires) ||
               is_grant_removed(removed_grants, removed_devices, grant);
    });

    std::erase_if(state.carried, [&](const std::string& text) {
        return holds_text(state.outbox, text) || !verify_carried_grant(context, text, memo);
    });

    book.valid_grants = std::move(valid_grants);
    book.removed_grants = std::move(removed_grants);
    book.removed_devices = std::move(removed_devices);
    book.effective_owners = std::move(owners);
}

std::size_t token_count(const BookState& state) {
    return state.grants.size() + state.removals.size() + state.outbox.size() + state.carried.size();
}

// Refresh passes until one changes nothing. One pass can drop an owner grant (a removal cancels
// it) on which another removal's signer depended; only the next pass, which no longer sees that
// grant, drops that removal too. Stopping after one pass would leave a book that its next
// opening changes, and two books given the same tokens in another order would disagree. Lists
// only shrink, so the passes end; one memo serves them all.
void refresh_until_stable(GrantBook& book, GrantTime now, TokenMemo* memo,
                          std::string_view judged = {}, RemovalVerdict* verdict = nullptr) {
    for (;;) {
        const std::size_t before = token_count(book.state);
        refresh_with_network(book, now, memo, judged, verdict);
        if (token_count(book.state) == before) return;
    }
}

// Why this device may not sign a record naming `issuer` for `network` with `key`, if it may
// not: the key and the issuer must be this device's own, this device an owner, and the
// network the book's.
std::optional<RefusalCode> may_issue(const GrantBook& book, const SigningKey& key,
                                     const Key& issuer, const NetworkId& network) {
    if (key.public_key != book.me || issuer != book.me) return RefusalCode::not_an_owner;
    const auto& owners = book.effective_owners;
    if (!std::binary_search(owners.begin(), owners.end(), book.me)) {
        return RefusalCode::not_an_owner;
    }
    if (book.state.network != network) return RefusalCode::other_network;
    return std::nullopt;
}

}  // namespace

std::string_view offer_outcome_text(OfferOutcome::Kind kind) {
    switch (kind) {
        case OfferOutcome::Kind::grant:
            return "grant";
        case OfferOutcome::Kind::removal:
            return "removal";
        case OfferOutcome::Kind::carried:
            return "carried";
        case OfferOutcome::Kind::known:
            return "known";
        case OfferOutcome::Kind::refused:
            return "";
    }
    return "";
}

GrantBook open_book(BookState state, const Key& me, GrantTime now, TokenMemoUse memo) {
    GrantBook book;
    book.state = std::move(state);
    book.me = me;
    refresh_book(book, now, memo);
    return book;
}

void refresh_book(GrantBook& book, GrantTime now, TokenMemoUse memo_use) {
    if (!book.state.network) {
        refresh_without_network(book);
        return;
    }
    TokenMemo memo;
    refresh_until_stable(book, now, memo_use == TokenMemoUse::per_refresh ? &memo : nullptr);
}

std::vector<Key> compute_effective_owners(const GrantBook& book, std::span<const Key> owners,
                                          const RemovedGrants& removed_grants,
                                          const RemovedDevices& removed_devices, GrantTime now,
                                          TokenMemo* memo) {
    const std::vector<std::string_view> grants(book.state.grants.begin(), book.state.grants.end());
    return effective_owners(book, grants, owners, removed_grants, removed_devices, now, memo);
}

void set_book_owners(GrantBook& book, std::vector<Key> keys, GrantTime now) {
    sort_unique(keys);
    if (keys == book.state.owners) return;
    book.state.owners = std::move(keys);
    refresh_book(book, now);
}

void switch_book_network(GrantBook& book, const NetworkId& network, GrantTime now) {
    if (book.state.network == network) return;
    book.state.network = network;
    book.state.grants.clear();
    book.state.removals.clear();
    book.state.outbox.clear();
    book.state.carried.clear();
    refresh_book(book, now);
}

OfferOutcome accept_token(GrantBook& book, std::string_view text, GrantTime now) {
    if (holds_text(book.state.grants, text) || holds_text(book.state.removals, text)) {
        return {OfferOutcome::Kind::known, {}, {}, {}};
    }
    if (!book.state.network) return OfferOutcome::refused_with(RefusalCode::other_network);
    if (has_removal_tag(text)) {
        // A removal is judged as a refresh judges it, at its place in issue order (with the
        // owners as the earlier removals leave them), so that books given the same tokens in
        // another order agree. The trial book is kept only when the removal holds there.
        GrantBook trial = book;
        trial.state.removals.emplace_back(text);
        RemovalVerdict verdict;
        TokenMemo memo;
        refresh_until_stable(trial, now, &memo, text, &verdict);
        if (!verdict) {
            // It did not even parse: the refusal is the first check that fails.
            auto removal = verify_removal(book_context(book, now), text);
            return OfferOutcome::refused_with(removal ? RefusalCode::malformed : removal.error());
        }
        if (!*verdict) return OfferOutcome::refused_with(verdict->error());
        book = std::move(trial);
        return {OfferOutcome::Kind::removal, {}, std::move(**verdict), {}};
    }
    auto grant = verify_grant(book_context(book, now), text);
    if (!grant) return OfferOutcome::refused_with(grant.error());
    book.state.grants.emplace_back(text);
    refresh_book(book, now);
    return {OfferOutcome::Kind::grant, std::move(*grant), {}, {}};
}

OfferOutcome offer_token(GrantBook& book, std::string_view text, GrantTime now) {
    if ((holds_text(book.state.carried, text) || holds_text(book.state.outbox, text)) &&
        !holds_text(book.state.grants, text) && !holds_text(book.state.removals, text)) {
        return {OfferOutcome::Kind::known, {}, {}, {}};
    }
    if (!book.state.network) {
        // A device told its owners joins their network with the first token one of them sends.
        if (auto parsed = parse_token(text)) {
            const auto& [issuer, network] = std::visit(
                [](const auto& r) {
                    return std::pair<Key, NetworkId>{r.issuer, r.network};
                },
                *parsed);
            const auto& owners = book.state.owners;
            if (std::find(owners.begin(), owners.end(), issuer) != owners.end()) {
                book.state.network = network;
                refresh_book(book, now);
            }
        }
    }
    auto accepted = accept_token(book, text, now);
    if (!accepted.is_refusal(RefusalCode::not_for_this_device)) return accepted;
    if (!book.state.network) return OfferOutcome::refused_with(RefusalCode::other_network);
    auto carried = verify_carried_grant(book_context(book, now), text);
    if (!carried) return OfferOutcome::refused_with(carried.error());
    auto& list = book.state.carried;
    list.emplace_back(text);
    if (list.size() > max_carried_tokens) {
        list.erase(list.begin(),
                   list.begin() + static_cast<std::ptrdiff_t>(list.size() - max_carried_tokens));
    }
    return {OfferOutcome::Kind::carried, std::move(*carried), {}, {}};
}

BookState clone_book_state(const GrantBook& book) {
    return book.state;
}

SigningKey SigningKey::from_seed(base::Secret<32> seed) {
    SigningKey key{std::move(seed), {}};
    key.public_key = base::crypto::ed25519_public_key(key.seed);
    return key;
}

std::expected<std::string, RefusalCode> issue_grant(GrantBook& book, const SigningKey& key,
                                                    const GrantFields& fields,
                                                    const NetworkId& network,
                                                    base::Random& random) {
    Grant grant;
    random.fill(grant.id);
    grant.version = grant_body_version;
    grant.network = network;
    grant.subject = fields.subject;
    grant.targets = fields.targets;
    grant.permissions = fields.permissions;
    grant.ports = fields.ports;
    grant.role = fields.role;
    grant.issued = fields.issued;
    grant.expires = fields.expires;
    grant.issuer = fields.issuer;

    if (auto refusal = may_issue(book, key, grant.issuer, network)) {
        return std::unexpected(*refusal);
    }
    if (auto body = check_grant_body(grant); !body) return std::unexpected(body.error());

    std::string body;
    write_grant_body(grant, body);
    std::string token = sign_token(TokenKind::grant, body, key.seed);
    if (token.size() > max_token_bytes) return std::unexpected(RefusalCode::too_large);

    book.state.outbox.push_back(token);
    const auto accepted = accept_token(book, token, grant.issued);
    if (accepted.kind == OfferOutcome::Kind::refused &&
        accepted.refusal != RefusalCode::not_for_this_device) {
        auto& outbox = book.state.outbox;
        if (auto it = std::find(outbox.rbegin(), outbox.rend(), token); it != outbox.rend()) {
            outbox.erase(std::next(it).base());
        }
        return std::unexpected(accepted.refusal);
    }
    return token;
}

std::expected<std::string, RefusalCode> issue_removal(GrantBook& book, const SigningKey& key,
                                                      const RemovalFields& fields,
                                                      const NetworkId& network) {
    Removal removal;
    removal.version = grant_body_version;
    removal.network = network;
    removal.grant = fields.grant;
    removal.subject = fields.subject;
    removal.issued = fields.issued;
    removal.until = fields.until;
    removal.issuer = fields.issuer;

    if (auto refusal = may_issue(book, key, removal.issuer, network)) {
        return std::unexpected(*refusal);
    }
    if (removal.grant.has_value() == removal.subject.has_value()) {
        return std::unexpected(RefusalCode::malformed);
    }

    std::string body;
    write_removal_body(removal, body);
    std::string token = sign_token(TokenKind::removal, body, key.seed);
    if (token.size() > max_token_bytes) return std::unexpected(RefusalCode::too_large);

    const auto accepted = accept_token(book, token, removal.issued);
    if (accepted.kind == OfferOutcome::Kind::refused) return std::unexpected(accepted.refusal);
    book.state.outbox.push_back(token);
    return token;
}

}  // namespace lumenvale::net
