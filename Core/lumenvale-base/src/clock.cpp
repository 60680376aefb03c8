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
    static SystemClock clock;
    return clock;
}

}  // namespace lumenvale::base
