// One refresh of a grant book holding 200 grants and 100 removals, with the per-refresh memo of
// token readings and signature results, and without it (every verification parses the token and
// checks its signature again), beside the reference: the 300 signature checks alone, which no
// refresh can avoid. The book has a chain of owners (A configures, A makes B1..B4 owners), so the
// owner computation takes two passes per removal.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "lumenvale-base/src/crypto.h"
#include "lumenvale-net/src/grant_book.h"

namespace {

using namespace lumenvale;
using namespace lumenvale::net;

constexpr GrantTime t0 = 1'700'000'000;
constexpr int grant_count = 200;
constexpr int removal_count = 100;
constexpr int extra_owners = 4;

SigningKey identity(std::uint8_t n) {
    base::Secret<32> seed;
    std::fill(seed.span().begin(), seed.span().end(), n);
    return SigningKey::from_seed(std::move(seed));
}

std::string sign(TokenKind kind, const std::string& body, const SigningKey& key) {
    return sign_token(kind, body, key.seed);
}

struct Fixture {
    NetworkId network{};
    Key me{};
    BookState state;

    Fixture() {
        network.fill(0x4e);
        me.fill(0x4d);
        const SigningKey a = identity(1);
        std::vector<SigningKey> owners;
        for (int i = 0; i < extra_owners; ++i) owners.push_back(identity(10 + i));
        state.network = network;
        state.owners = {a.public_key};

        int id = 0;
        const auto grant = [&](const SigningKey& issuer, const Key& subject, Role role) {
            Grant g;
            g.network = network;
            g.id[0] = static_cast<std::uint8_t>(id);
            g.id[1] = static_cast<std::uint8_t>(id >> 8);
            ++id;
            g.subject = Subject{"Device " + std::to_string(id), subject, std::nullopt};
            g.targets = Targets::all();
            g.permissions.screen = true;
            g.role = role;
            g.issued = t0 + static_cast<GrantTime>(id);
            g.issuer = issuer.public_key;
            std::string body;
            write_grant_body(g, body);
            return sign(TokenKind::grant, body, issuer);
        };
        // The owner grants come last in the list, so each pass of the owner computation meets
        // grants by B1..B4 before it knows them as owners.
        std::vector<std::string> owner_grants;
        for (const auto& owner : owners)
            owner_grants.push_back(grant(a, owner.public_key, Role::owner));
        for (int i = 0; i < grant_count - extra_owners; ++i) {
            Key subject{};
            subject.fill(static_cast<std::uint8_t>(i));
            subject[31] = 0x77;
            const SigningKey& issuer =
                i % 2 == 0 ? a : owners[static_cast<std::size_t>(i) % owners.size()];
            state.grants.push_back(grant(issuer, subject, Role::member));
        }
        state.grants.insert(state.grants.end(), owner_grants.begin(), owner_grants.end());

        // Removals of devices that hold no grant, so the book keeps all 200 grants.
        for (int i = 0; i < removal_count; ++i) {
            Removal r;
            r.network = network;
            Key subject{};
            subject.fill(static_cast<std::uint8_t>(i));
            subject[31] = 0x99;
            r.subject = subject;
            r.issued = t0 + 1000 + static_cast<GrantTime>(i);
            const SigningKey& issuer =
                i % 2 == 0 ? a : owners[static_cast<std::size_t>(i) % owners.size()];
            r.issuer = issuer.public_key;
            std::string body;
            write_removal_body(r, body);
            state.removals.push_back(sign(TokenKind::removal, body, issuer));
        }
    }
};

const Fixture& fixture() {
    static const Fixture f;
    return f;
}

void refresh(benchmark::State& bench, TokenMemoUse memo) {
    const Fixture& f = fixture();
    for (auto _ : bench) {
        GrantBook book = open_book(f.state, f.me, t0 + 5000, memo);
        if (book.valid_grants.size() != grant_count ||
            book.state.removals.size() != removal_count) {
            bench.SkipWithError("the book lost tokens");
            break;
        }
        benchmark::DoNotOptimize(book);
    }
}

void BM_RefreshWithMemo(benchmark::State& bench) {
    refresh(bench, TokenMemoUse::per_refresh);
}
void BM_RefreshWithoutMemo(benchmark::State& bench) {
    refresh(bench, TokenMemoUse::none);
}

// The reference: one Ed25519 check per token, on readings made beforehand.
void BM_SignatureChecksOnly(benchmark::State& bench) {
    const Fixture& f = fixture();
    TokenMemo memo;
    std::vector<const TokenReading*> readings;
    for (const auto* list : {&f.state.grants, &f.state.removals}) {
        for (const auto& text : *list) readings.push_back(&memo.reading(text));
    }
    for (auto _ : bench) {
        for (const TokenReading* reading : readings) {
            if (!token_signature_holds(*reading)) return bench.SkipWithError("bad signature");
        }
    }
}

BENCHMARK(BM_SignatureChecksOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RefreshWithMemo)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RefreshWithoutMemo)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
