#include "lumenvale-base/src/clock.h"

#include <gtest/gtest.h>

namespace lumenvale::base {
namespace {

using namespace std::chrono_literals;

TEST(ManualClock, MonotonicAndUtcMoveTogetherOnlyWhenAdvanced) {
    ManualClock clock(UtcTime{1'735'786'800s});
    const auto mono = clock.now();
    const auto utc = clock.utc_now();
    EXPECT_EQ(utc, UtcTime{1'735'786'800s});
    EXPECT_EQ(clock.now(), mono);
    clock.advance(1500ms);
    EXPECT_EQ(clock.now() - mono, 1500ms);
    EXPECT_EQ(clock.utc_now() - utc, 1500ms);
}

TEST(SystemClock, TellsTheCurrentTime) {
    Clock& clock = system_clock();
    const auto first = clock.now();
    EXPECT_GE(clock.now(), first);
    // Later than the day this code was written, and not wildly in the future.
    EXPECT_GT(clock.utc_now(), UtcTime{1'700'000'000s});
    EXPECT_LT(clock.utc_now() - std::chrono::system_clock::now(), 5s);
}

}  // namespace
}  // namespace lumenvale::base
