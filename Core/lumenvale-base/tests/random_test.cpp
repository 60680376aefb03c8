#include "lumenvale-base/src/random.h"

#include <gtest/gtest.h>

#include "lumenvale-base/tests/support/fixed_random.h"

namespace lumenvale::base {
namespace {

TEST(FixedRandom, HandsOutQueuedBytesThenASeededStream) {
    FixedRandom random(7);
    random.push(Bytes{1, 2, 3});
    random.push(Bytes{4});
    Bytes first(2), second(6);
    random.fill(first);
    random.fill(second);
    EXPECT_EQ(first, (Bytes{1, 2}));
    EXPECT_EQ(second[0], 3);
    EXPECT_EQ(second[1], 4);
    EXPECT_EQ(random.queued(), 0u);

    // After the queue, the stream depends only on the seed and the bytes drawn from it.
    FixedRandom same(7), other(8);
    const auto a = same.draw32();
    const auto b = other.draw32();
    EXPECT_NE(a, b);
    EXPECT_TRUE(std::equal(second.begin() + 2, second.end(), a.begin()));
    FixedRandom again(7);
    EXPECT_EQ(again.draw32(), a);
}

TEST(SystemRandom, DrawsDifferEveryTime) {
    // 256 bits from the generator repeat with probability 2^-256; equal draws mean a broken
    // source (for example an all-zero buffer).
    const auto a = system_random().draw32();
    const auto b = system_random().draw32();
    EXPECT_NE(a, b);
    EXPECT_NE(a, ByteArray<32>{});
    Bytes large(100000);
    system_random().fill(large);  // larger than one getrandom call may return
    EXPECT_NE(Bytes(large.end() - 32, large.end()), Bytes(32, 0));
}

}  // namespace
}  // namespace lumenvale::base
