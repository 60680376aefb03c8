#include "lumenvale-base/src/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace lumenvale::base {
namespace {

class SystemRandom final : public Random {
  public:
    void fill(MutableByteView out) override {
        std::size_t done = 0;
        while (done < out.size()) {
            const ssize_t got = getrandom(out.data() + done, out.size() - done, 0);
            if (got < 0) {
                if (errno == EINTR) continue;
                const int error = errno;
                std::fprintf(stderr, "the system's random generator failed: %s\n",
                             std::strerror(error));
                std::fflush(stderr);
                std::abort();
            }
            done += std::size_t(got);
        }
    }
};

// splitmix64: a small, well-mixed deterministic generator, enough for reproducible tests.
std::uint64_t next_stream_word(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

}  // namespace

Random& system_random() {
    static SystemRandom random;
    return random;
}

void FixedRandom::push(ByteView bytes) {
    std::lock_guard lock(mutex_);
    queue_.insert(queue_.end(), bytes.begin(), bytes.end());
}

std::size_t FixedRandom::queued() const {
    std::lock_guard lock(mutex_);
    return queue_.size() - next_;
}

void FixedRandom::fill(MutableByteView out) {
    std::lock_guard lock(mutex_);
    std::size_t done = 0;
    while (done < out.size() && next_ < queue_.size()) out[done++] = queue_[next_++];
    if (next_ == queue_.size()) {
        queue_.clear();
        next_ = 0;
    }
    while (done < out.size()) {
        std::uint64_t word = next_stream_word(state_);
        for (int i = 0; i < 8 && done < out.size(); ++i, word >>= 8) {
            out[done++] = std::uint8_t(word);
        }
    }
}

}  // namespace lumenvale::base
