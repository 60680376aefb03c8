// Randomness, injected: production code draws from the operating system's generator through
// `system_random()`; tests hand a `Random` of their own (`FixedRandom`) that returns chosen
// bytes.
//
// The system generator may be used from any thread. If it fails the program stops: nothing in
// the system can go on safely without it.
#pragma once

#include <cstdint>
#include <mutex>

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

// A test double: hands out the bytes queued with `push`, in order, and after them a
// deterministic stream that depends only on `seed` and on how many stream bytes were drawn.
// Never use it outside tests. Safe to share between threads (draws are serialised).
class FixedRandom final : public Random {
  public:
    explicit FixedRandom(std::uint64_t seed = 0) : state_(seed) {}
    void push(ByteView bytes);
    void fill(MutableByteView out) override;
    // Bytes still queued.
    std::size_t queued() const;

  private:
    mutable std::mutex mutex_;
    Bytes queue_;
    std::size_t next_ = 0;
    std::uint64_t state_;
};

}  // namespace lumenvale::base
