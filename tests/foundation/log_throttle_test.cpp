// The limit of the per-packet log lines: lines per window, the count of those held back, a clock
// that a test moves back, and one throttle shared by two threads.
#include "foundation/log_throttle.h"

#include "tests/support/test_clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace tv::test {
namespace {

TEST(log_throttle, lines_per_window_and_the_count_held_back) {
    struct step {
        uint64_t at; // ms after the row's start
        bool write;
        uint32_t held; // reported with a line that is written
    };
    const struct {
        const char* name;
        uint32_t per_window;
        std::vector<step> steps;
    } rows[] = {
        {"one a second",
         1,
         {{0, true, 0},
          {1, false, 0},
          {999, false, 0},
          {1000, true, 2},
          {1999, false, 0},
          {5000, true, 1},
          {5001, false, 0}}},
        {"four a second",
         4,
         {{0, true, 0},
          {0, true, 0},
          {10, true, 0},
          {10, true, 0},
          {10, false, 0},
          {999, false, 0},
          {1010, true, 2},
          {1010, true, 0}}},
        // Installing an earlier clock (a test does) opens a window at once instead of staying
        // silent until the new clock reaches the old window's end.
        {"a clock moved back", 1, {{100000, true, 0}, {100001, false, 0}, {50, true, 1}}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        log_throttle t(r.per_window);
        const uint64_t start = 7000000;
        for (size_t i = 0; i < r.steps.size(); ++i) {
            SCOPED_TRACE(i);
            const step& s = r.steps[i];
            log_throttle::verdict v = t.allow(start + s.at);
            EXPECT_EQ(bool(v), s.write);
            EXPECT_EQ(v.held, s.held);
        }
    }
}

// Loop 0 and loop 1 may write the same kind of line: no line is let through twice, none is lost
// from the count.
TEST(log_throttle, two_threads_share_one_throttle_without_losing_a_line) {
    test_clock clk{5000000};
    log_throttle t;
    constexpr uint64_t per_thread = 500000;
    std::atomic<uint64_t> written{0}, reported{0};
    auto hammer = [&] {
        for (uint64_t i = 0; i < per_thread; ++i)
            if (auto v = t.allow(clock_ms())) {
                ++written;
                reported += v.held;
            }
    };
    std::thread a(hammer), b(hammer);
    a.join();
    b.join();
    clk.advance(log_throttle::window_ms);
    auto last = t.allow(clock_ms());
    ASSERT_TRUE(last);
    EXPECT_EQ(written.load(), 1u);
    EXPECT_EQ(written + reported + last.held, 2 * per_thread);
}

} // namespace
} // namespace tv::test
