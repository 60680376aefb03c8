// Time as the peer node counts it: monotonic instants handed in by the node's owner with every
// call, and durations. Arithmetic never overflows: an instant plus a duration that would pass
// the end of the clock is "never" (the largest instant), and the time elapsed since an instant
// that lies in the future is zero.
//
// Pure functions; any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>

#include "lumenvale-base/src/clock.h"

namespace lumenvale::net {

using Time = base::MonotonicTime;
using Duration = std::chrono::nanoseconds;

inline constexpr Time never = Time::max();

// t + d, or `never` when that would not fit (a negative d counts as zero).
constexpr Time later(Time t, Duration d) {
    if (d <= Duration::zero()) return t;
    if (t.time_since_epoch() > Time::max().time_since_epoch() - d) return never;
    return t + d;
}

// now - t, or zero when t lies after now.
constexpr Duration elapsed(Time now, Time t) {
    if (t >= now) return Duration::zero();
    // Both are instants of one clock: the difference of two non-negative counts fits, and of
    // a negative start (a test clock) it saturates.
    const auto a = now.time_since_epoch().count();
    const auto b = t.time_since_epoch().count();
    if (b < 0 && a > std::numeric_limits<Duration::rep>::max() + b) return Duration::max();
    return Duration{a - b};
}

// n * d without overflow: the largest duration when the product does not fit.
constexpr Duration times(Duration d, std::int64_t n) {
    if (d <= Duration::zero() || n <= 0) return Duration::zero();
    if (d.count() > std::numeric_limits<Duration::rep>::max() / n) return Duration::max();
    return d * n;
}

}  // namespace lumenvale::net
