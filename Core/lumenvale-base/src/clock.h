// Time, injected: every timing rule is written against `Clock` so that tests drive it with a
// `ManualClock`; only the programs' entries use `system_clock()`.
//
// `SystemClock` may be used from any thread; a `ManualClock` is safe to read from several
// threads while one test thread advances it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace lumenvale::base {

using MonotonicTime = std::chrono::steady_clock::time_point;
using UtcTime = std::chrono::system_clock::time_point;

class Clock {
  public:
    virtual ~Clock() = default;
    virtual MonotonicTime now() const = 0;
    virtual UtcTime utc_now() const = 0;
};

Clock& system_clock();

// A clock that moves only when told: monotonic and UTC time advance together.
class ManualClock final : public Clock {
  public:
    // `utc_now()` answers `utc_start` until the clock is advanced.
    explicit ManualClock(UtcTime utc_start = UtcTime{std::chrono::seconds{1'700'000'000}})
        : utc_offset_(utc_start.time_since_epoch() - initial_elapsed) {}

    MonotonicTime now() const override { return MonotonicTime{since_start()}; }
    UtcTime utc_now() const override {
        return UtcTime{std::chrono::duration_cast<UtcTime::duration>(utc_offset_ + since_start())};
    }
    void advance(std::chrono::nanoseconds by) { elapsed_ns_ += by.count(); }

  private:
    std::chrono::nanoseconds since_start() const {
        return std::chrono::nanoseconds{elapsed_ns_.load()};
    }

    // Monotonic time starts one hour in, so code that subtracts intervals from "now" never goes
    // below zero.
    static constexpr std::chrono::nanoseconds initial_elapsed = std::chrono::hours{1};

    std::chrono::nanoseconds utc_offset_;
    std::atomic<std::int64_t> elapsed_ns_{initial_elapsed.count()};
};

}  // namespace lumenvale::base
