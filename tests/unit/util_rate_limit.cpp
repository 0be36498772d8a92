// Events per key and window: the limit, the next window, the bound on followed keys.
#include <gtest/gtest.h>

#include "util/rate_limit.hpp"

namespace tessaly::util {
namespace util_rate_limit_test {
namespace {

TEST(RateLimiter, CountsEachKeyInItsOwnWindowAndStartsAfreshWhenItEnds) {
    RateLimiter limiter(3, 60, 100);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(limiter.allow("10.0.0.7", 1000 + i)) << i;
    EXPECT_FALSE(limiter.allow("10.0.0.7", 1010));
    EXPECT_FALSE(limiter.allow("10.0.0.7", 1059)); // refusals count nothing, the window still runs
    EXPECT_TRUE(limiter.allow("10.0.0.9", 1010));  // another key has its own count
    EXPECT_TRUE(limiter.allow("10.0.0.7", 1060));  // a window after the first one
    EXPECT_TRUE(limiter.allow("10.0.0.7", 1061));
    EXPECT_TRUE(limiter.allow("10.0.0.7", 1062));
    EXPECT_FALSE(limiter.allow("10.0.0.7", 1063));
    // a clock that steps back ends the window rather than holding a key refused until it catches up
    EXPECT_TRUE(limiter.allow("10.0.0.7", 500));
}

TEST(RateLimiter, FollowsABoundedNumberOfKeysWithoutGivingABusyOneAFreshWindow) {
    RateLimiter limiter(1, 60, 2);
    EXPECT_TRUE(limiter.allow("a", 100));
    EXPECT_TRUE(limiter.allow("b", 100));
    EXPECT_FALSE(limiter.allow("c", 130)); // both followed keys are within their windows
    EXPECT_FALSE(limiter.allow("a", 130)); // and "a" did not lose its count to the newcomer
    EXPECT_TRUE(limiter.allow("c", 160));  // the windows ended: room for another key
    EXPECT_FALSE(limiter.allow("c", 161));
}

} // namespace
} // namespace util_rate_limit_test
} // namespace tessaly::util
