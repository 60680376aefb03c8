// Two WireGuard sessions keyed to each other from a fixed seed, on a manual clock, before any
// message: the common start of the session benchmarks and the session fuzz target. A pair can
// also start as a copy of another pair's state, or return to one, which costs no public-key
// work: the fuzz target runs every input from a few states made once. Those programs link no
// test-support objects, so this piece is header-only. One thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "lumenvale-base/src/bytes.h"
#include "lumenvale-base/src/clock.h"
#include "lumenvale-base/src/crypto.h"
#include "lumenvale-base/src/random.h"
#include "lumenvale-base/tests/support/fixed_random.h"
#include "lumenvale-net/src/wireguard.h"

namespace lumenvale::net::wireguard::testing {

struct FixedSessionPair {
    explicit FixedSessionPair(std::uint64_t seed) : random(seed) {
        base::Secret<32> a_private = random.secret32();
        base::Secret<32> b_private = random.secret32();
        b_key = b_private.copy();
        const auto a_public = base::crypto::x25519_public_key(a_private);
        const auto b_public = base::crypto::x25519_public_key(b_private);
        const WallAnchor anchor{clock.now(), clock.utc_now()};
        a = std::make_unique<Session>(
            SessionConfig{std::move(a_private), b_public, {}, {}, 256, nullptr, anchor}, random,
            clock.now());
        b = std::make_unique<Session>(
            SessionConfig{std::move(b_private), a_public, {}, {}, 512, nullptr, anchor}, random,
            clock.now());
    }

    // A pair in the state of `from` (the sessions, their gates, the clock's time) whose sessions
    // draw from a stream of their own, given by `seed`.
    FixedSessionPair(const FixedSessionPair& from, std::uint64_t seed)
        : random(seed),
          b_key(from.b_key.copy()),
          a(from.a->copy(random, nullptr)),
          b(from.b->copy(random, nullptr)) {
        clock.advance(from.clock.now() - clock.now());
    }

    // Returns this pair to the state of `from` (sessions, their gates, the clock's time) in the
    // storage it has, its sessions drawing from the start of the stream given by `seed`: what the
    // constructor above makes, without allocating while the same key pairs are present.
    void copy_state_from(const FixedSessionPair& from, std::uint64_t seed) {
        random.reseed(seed);
        b_key = from.b_key.copy();
        clock.advance(from.clock.now() - clock.now());
        a->copy_state_from(*from.a);
        b->copy_state_from(*from.b);
        a->gate().copy_state_from(from.a->gate());
        b->gate().copy_state_from(from.b->gate());
    }

    // One complete handshake started by `a`, ending with the keepalive that confirms it; false
    // when a step does not answer as it should.
    bool handshake() {
        const auto initiation = a->initiate_handshake(clock.now(), true);
        if (!initiation) return false;
        base::Bytes buffer(initiation->view().begin(), initiation->view().end());
        Packet message{buffer, 0, buffer.size()};
        if (!b->decapsulate(clock.now(), {}, message).reply) return false;
        if (!a->decapsulate(clock.now(), {}, message).reply) return false;
        return b->decapsulate(clock.now(), {}, message).kind == ReceiveKind::keepalive;
    }

    base::ManualClock clock;
    base::FixedRandom random;
    base::Secret<32> b_key;  // b's private key, for a gate of b's own
    std::unique_ptr<Session> a, b;
};

}  // namespace lumenvale::net::wireguard::testing
