// The leaky bucket: unlimited rate, the first packet, refusal and draining.
#include "engine/rate_limit.h"

#include <gtest/gtest.h>

namespace tv {
namespace {

TEST(rate_limit, zero_rate_lets_everything_through) {
    uint32_t rate = 0;
    rate_limiter l(&rate);
    for (int i = 0; i < 1000; ++i)
        EXPECT_TRUE(l.allow(65535, 5));
    EXPECT_EQ(l.level_bits(), 0u);
}

TEST(rate_limit, bucket_fills_refuses_and_drains) {
    uint32_t rate = 80000;
    rate_limiter l(&rate);
    uint64_t t = 1000;
    EXPECT_TRUE(l.allow(1500, t));
    EXPECT_EQ(l.level_bits(), 12000u);
    int passed = 1;
    while (l.allow(1500, t))
        ++passed;
    EXPECT_EQ(passed, 6); // 6 x 12000 = 72000; a seventh would pass 80000
    EXPECT_EQ(l.level_bits(), 72000u);
    EXPECT_TRUE(l.allow(0, t)); // an empty packet always passes
    t += 150;                   // 150 ms at 80000 bit/s drains 12000 bits
    EXPECT_TRUE(l.allow(1, t));
    EXPECT_EQ(l.level_bits(), 72000u - 12000u + 8u);
}

TEST(rate_limit, empty_bucket_admits_one_oversized_packet) {
    uint32_t rate = 1000;
    rate_limiter l(&rate);
    EXPECT_TRUE(l.allow(60000, 10));
    EXPECT_FALSE(l.allow(1, 10));
    EXPECT_TRUE(l.allow(1, 10 + 480001)); // 480000 bits drain in 480 s
}

TEST(rate_limit, long_idle_and_clock_jumps_do_not_overflow) {
    uint32_t rate = 0xFFFFFFFFu;
    rate_limiter l(&rate);
    EXPECT_TRUE(l.allow(1500, 1));
    EXPECT_TRUE(l.allow(1500, uint64_t(1) << 62));
    EXPECT_EQ(l.level_bits(), 12000u);
}

} // namespace
} // namespace tv
