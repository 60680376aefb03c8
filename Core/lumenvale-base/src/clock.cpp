#include "lumenvale-base/src/clock.h"

namespace lumenvale::base {
namespace {

class SystemClock final : public Clock {
  public:
    MonotonicTime now() const override { return std::chrono::steady_clock::now(); }
    UtcTime utc_now() const override { return std::chrono::system_clock::now(); }
};

}  // namespace

Clock& system_clock() {
    // Never destroyed: detached threads may still read the time while the process exits.
    static SystemClock& clock = *new SystemClock;
    return clock;
}

}  // namespace lumenvale::base
