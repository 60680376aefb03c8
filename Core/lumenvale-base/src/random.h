// Randomness, injected: production code draws from the operating system's generator through
// `system_random()`; tests hand a `Random` of their own that returns chosen bytes (FixedRandom,
// in the base package's test support).
//
// The system generator may be used from any thread. If it fails the program stops: nothing in
// the system can go on safely without it.
#pragma once

#include <cstdint>

#include "lumenvale-base/src/bytes.h"

namespace lumenvale::base {

class Random {
  public:
    virtual ~Random() = default;
    // Fills `out` with random bytes.
    virtual void fill(MutableByteView out) = 0;

    ByteArray<32> draw32() {
        ByteArray<32> bytes;
        fill(bytes);
        return bytes;
    }
    Secret<32> secret32() {
        Secret<32> secret;
        fill(secret.span());
        return secret;
    }
};

// The operating system's generator (getrandom).
Random& system_random();

}  // namespace lumenvale::base
