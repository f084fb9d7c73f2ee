// Loop 0 inside Qt's event loop: posted work and readiness reach it, passes never nest, the run
// flag ends it, and its pass makes the configuration's deferred save.
#include "ui/loop0_pump.h"

#include "foundation/fdl.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <gtest/gtest.h>

namespace tv {
namespace {

// Runs Qt's event loop until the pump ends.
void run_until_ended(Loop0Pump& pump) {
    QEventLoop loop;
    QObject::connect(&pump, &Loop0Pump::run_ended, &loop, &QEventLoop::quit);
    pump.start();
    loop.exec();
}

TEST(loop0_pump, loop_zero_s_descriptor_alone_brings_posted_work) {
    fdl_init();
    std::atomic<bool> run{true};
    // No timer at all: only the descriptor can start the pass that runs the posted work.
    Loop0Pump pump(run, {}, fdl_descriptor(0), 0);
    bool ran = false;
    fdl_post(0, [&] {
        ran = true;
        run.store(false);
    });
    run_until_ended(pump);
    EXPECT_TRUE(ran);
}

TEST(loop0_pump, the_tick_serves_loop_zero_without_a_descriptor) {
    std::atomic<bool> run{true};
    int passes = 0;
    Loop0Pump pump(
        run,
        [&] {
            if (++passes == 3)
                run.store(false);
        },
        -1, 10);
    run_until_ended(pump);
    EXPECT_EQ(passes, 3);
}

TEST(loop0_pump, a_pass_that_waits_inside_itself_is_never_entered_again) {
    std::atomic<bool> run{true};
    int depth = 0, deepest = 0, passes = 0;
    Loop0Pump* self = nullptr;
    Loop0Pump pump(
        run,
        [&] {
            ++depth;
            deepest = std::max(deepest, depth);
            ++passes;
            if (passes == 1) {
                // A dialog's own event loop inside a handler: the tick keeps asking meanwhile.
                QEventLoop nested;
                const uint64_t start = self->asks();
                while (self->asks() < start + 3 && self->running())
                    nested.processEvents(QEventLoop::WaitForMoreEvents);
            } else {
                run.store(false);
            }
            --depth;
        },
        -1, 10);
    self = &pump;
    run_until_ended(pump);
    EXPECT_EQ(deepest, 1);
    EXPECT_GE(pump.refused(), 3u);
    EXPECT_EQ(passes, 2);
}

TEST(loop0_pump, the_run_flag_ends_it_and_nothing_runs_afterwards) {
    std::atomic<bool> run{true};
    int passes = 0, ended = 0;
    Loop0Pump pump(
        run,
        [&] {
            if (++passes == 2)
                run.store(false);
        },
        -1, 10);
    QObject::connect(&pump, &Loop0Pump::run_ended, [&] { ++ended; });
    run_until_ended(pump);
    EXPECT_EQ(passes, 2);
    EXPECT_EQ(ended, 1);
    EXPECT_FALSE(pump.running());
    pump.pump();
    QCoreApplication::processEvents();
    EXPECT_EQ(passes, 2);
}

TEST(loop0_pump, a_flag_cleared_before_the_start_runs_no_pass) {
    std::atomic<bool> run{false};
    int passes = 0;
    Loop0Pump pump(
        run, [&] { ++passes; }, -1, 10);
    run_until_ended(pump);
    EXPECT_EQ(passes, 0);
}

// With loop 0's own pass the timer comes round only as often as loop 0's periodic entries ask,
// measured again after every pass; a pass of someone else's keeps the tick.
TEST(loop0_pump, an_idle_loop_zero_is_served_as_seldom_as_its_entries_allow) {
    fdl_init();
    struct timed_owner final : fdl_handler {
        int32_t wants_us = -1;
        void on_event(fdl_entry&, uint32_t) override {}
        int32_t wait_period(const fdl_entry&) override { return wants_us; }
    } owner;
    fdl_entry e(&owner, 0);
    e.period = 50000;
    ASSERT_EQ(fdl_add(e), 0);
    std::atomic<bool> run{true};
    Loop0Pump pump(run);
    std::vector<int> intervals;
    QObject::connect(&pump, &Loop0Pump::pass_done, [&] {
        intervals.push_back(pump.interval_ms());
        if (intervals.size() == 1)
            owner.wants_us = 300000;
        else if (intervals.size() == 2)
            owner.wants_us = 0;
        else
            run.store(false);
        fdl_wake(0);
    });
    run_until_ended(pump);
    fdl_remove(e);
    ASSERT_EQ(intervals.size(), 3u);
    EXPECT_EQ(intervals[0], fdl_longest_wait_ms);
    EXPECT_EQ(intervals[1], 300);
    EXPECT_EQ(intervals[2], 10); // never below the tick

    std::atomic<bool> run2{true};
    int passes = 0;
    Loop0Pump other(
        run2,
        [&] {
            if (++passes == 2)
                run2.store(false);
        },
        -1, 10);
    run_until_ended(other);
    EXPECT_EQ(other.interval_ms(), 10);
}

// A configuration that always has something to save.
struct counting_saver final : deferred_saver {
    int saves = 0;
    bool save_requested() override { return true; }
    void save() override { ++saves; }
};

TEST(loop0_pump, its_own_pass_makes_the_deferred_save) {
    fdl_init();
    counting_saver saver;
    fdl_set_saver(&saver);
    std::atomic<bool> run{true};
    Loop0Pump pump(run, {}, fdl_descriptor(0), 0);
    fdl_post(0, [&] { run.store(false); });
    run_until_ended(pump);
    fdl_set_saver(nullptr);
    EXPECT_EQ(saver.saves, 1);
}

} // namespace
} // namespace tv
