// A `Random` for tests: it hands out the bytes queued with `push`, in order, and after them a
// deterministic stream that depends only on `seed` and on how many stream bytes were drawn.
// Header-only, so benchmarks and fuzz targets (which link no test support) can use it too.
// Safe to share between threads (draws are serialised).
#pragma once

#include <cstdint>
#include <mutex>

#include "lumenvale-base/src/bytes.h"
#include "lumenvale-base/src/random.h"

namespace lumenvale::base {

class FixedRandom final : public Random {
  public:
    explicit FixedRandom(std::uint64_t seed = 0) : state_(seed) {}

    void push(ByteView bytes) {
        std::lock_guard lock(mutex_);
        queue_.insert(queue_.end(), bytes.begin(), bytes.end());
    }

    void fill(MutableByteView out) override {
        std::lock_guard lock(mutex_);
        std::size_t done = 0;
        while (done < out.size() && next_ < queue_.size()) out[done++] = queue_[next_++];
        if (next_ == queue_.size()) {
            queue_.clear();
            next_ = 0;
        }
        while (done < out.size()) {
            std::uint64_t word = next_stream_word();
            for (int i = 0; i < 8 && done < out.size(); ++i, word >>= 8) {
                out[done++] = std::uint8_t(word);
            }
        }
    }

    // Starts the stream anew from `seed` and drops the queued bytes.
    void reseed(std::uint64_t seed) {
        std::lock_guard lock(mutex_);
        queue_.clear();
        next_ = 0;
        state_ = seed;
    }

    // Bytes still queued.
    std::size_t queued() const {
        std::lock_guard lock(mutex_);
        return queue_.size() - next_;
    }

  private:
    // splitmix64: a small, well-mixed deterministic generator, enough for reproducible tests.
    std::uint64_t next_stream_word() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }

    mutable std::mutex mutex_;
    Bytes queue_;
    std::size_t next_ = 0;
    std::uint64_t state_;
};

}  // namespace lumenvale::base
