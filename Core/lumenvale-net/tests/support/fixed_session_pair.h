// Two WireGuard sessions keyed to each other from a fixed seed, on a manual clock, before any
// message: the common start of the session benchmarks and the session fuzz target. Those
// programs link no test-support objects, so this piece is header-only.
// One thread at a time.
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
        a = std::make_unique<Session>(
            SessionConfig{std::move(a_private), b_public, {}, {}, 256, nullptr}, clock, random);
        b = std::make_unique<Session>(
            SessionConfig{std::move(b_private), a_public, {}, {}, 512, nullptr}, clock, random);
    }

    // One complete handshake started by `a`, ending with the keepalive that confirms it; false
    // when a step does not answer as it should.
    bool handshake() {
        base::Bytes one(256), two(256);
        TunnelResult initiation = a->initiate_handshake(one, true);
        TunnelResult response = b->decapsulate({}, initiation.packet, two);
        if (response.answer != TunnelAnswer::write_to_network) return false;
        TunnelResult keepalive = a->decapsulate({}, response.packet, one);
        if (keepalive.answer != TunnelAnswer::write_to_network) return false;
        return b->decapsulate({}, keepalive.packet, two).answer == TunnelAnswer::done;
    }

    base::ManualClock clock;
    base::FixedRandom random;
    base::Secret<32> b_key;  // b's private key, for the responder's peek
    std::unique_ptr<Session> a, b;
};

}  // namespace lumenvale::net::wireguard::testing
