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

}  // namespace

Random& system_random() {
    static SystemRandom random;
    return random;
}

}  // namespace lumenvale::base
