#include "lumenvale-base/src/bytes.h"

#include <gtest/gtest.h>

namespace lumenvale::base {
namespace {

TEST(Bytes, EqualConstantTimeComparesSizeAndContent) {
    const Bytes a{1, 2, 3}, b{1, 2, 3}, c{1, 2, 4}, d{1, 2};
    EXPECT_TRUE(equal_constant_time(a, b));
    EXPECT_FALSE(equal_constant_time(a, c));
    EXPECT_FALSE(equal_constant_time(a, d));
    EXPECT_TRUE(equal_constant_time(ByteView{}, ByteView{}));
}

TEST(Bytes, SecretIsWipedWhenMovedFrom) {
    Secret<4> first;
    first.data()[0] = 7;
    Secret<4> second = std::move(first);
    EXPECT_EQ(second.data()[0], 7);
    EXPECT_EQ(first.data()[0], 0);  // NOLINT(bugprone-use-after-move): the wipe is the point
}

}  // namespace
}  // namespace lumenvale::base
