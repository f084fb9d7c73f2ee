// The tap lock: re-entrant for its holder, its held state seen per thread, and the checks that
// abort when the lock rules are broken.
#include "engine/tap_lock.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

namespace tv {
namespace {

// lock() and unlock() return the depth after the call, so 1, 2, 1, 0 traces two nested holds.
TEST(tap_lock, is_reentrant_and_knows_its_holder) {
    tap_lock l;
    EXPECT_FALSE(l.held_by_me());
    EXPECT_FALSE(tap_lock::any_held_by_me());
    EXPECT_EQ(l.lock(), 1);
    EXPECT_EQ(l.lock(), 2);
    EXPECT_TRUE(l.held_by_me());
    // Both start as true, so the false expected below can come only from the thread having run.
    // The join comes before they are read.
    bool held_elsewhere = true, any_elsewhere = true;
    std::thread([&] {
        held_elsewhere = l.held_by_me();
        any_elsewhere = tap_lock::any_held_by_me();
    }).join();
    EXPECT_FALSE(held_elsewhere);
    EXPECT_FALSE(any_elsewhere);
    EXPECT_EQ(l.unlock(), 1);
    EXPECT_TRUE(l.held_by_me()); // the inner unlock keeps it
    EXPECT_TRUE(tap_lock::any_held_by_me());
    EXPECT_EQ(l.unlock(), 0);
    EXPECT_FALSE(l.held_by_me());
    EXPECT_FALSE(tap_lock::any_held_by_me());
    {
        // The guards go in reverse order: the inner one takes the depth from 2 to 1, the outer one
        // frees the lock.
        tap_lock::guard g(l);
        tap_lock::guard inner(l);
        EXPECT_TRUE(l.held_by_me());
    }
    EXPECT_FALSE(l.held_by_me());
}

TEST(tap_lock_death, broken_rules_abort_naming_the_place) {
    // This style runs the test binary anew for each death check instead of continuing in a forked
    // copy, which suits a test that starts threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        const char* name;
        std::function<void(tap_lock&)> act;
        const char* message;
    } cases[] = {
        {"required but free", [](tap_lock& l) { l.assert_held("needs_it"); },
         "tap lock: not held in needs_it"},
        {"forbidden but held",
         [](tap_lock& l) {
             tap_lock::guard g(l);
             l.assert_not_held("waits_for_loop_1");
         },
         "tap lock: held in waits_for_loop_1"},
        {"another tap lock held",
         [](tap_lock&) {
             // The lock held here is not the one passed in: assert_none_held() has to notice any
             // tap lock of the calling thread.
             tap_lock other;
             tap_lock::guard g(other);
             tap_lock::assert_none_held("closes_a_socket");
         },
         "tap lock: held in closes_a_socket"},
        {"unlocked without holding it", [](tap_lock& l) { l.unlock(); },
         "tap lock: unlocked by a thread that does not hold it"},
        {"unlocked by another thread",
         [](tap_lock& l) {
             l.lock();
             std::thread([&] { l.unlock(); }).join();
         },
         "tap lock: unlocked by a thread that does not hold it"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tap_lock l;
        // The call runs in a child process, so a lock taken there does not stay held in this one.
        EXPECT_DEATH(c.act(l), c.message);
    }
    // The allowed forms pass.
    tap_lock l;
    // These two checks must come before the guard, which makes both conditions false.
    l.assert_not_held("free");
    tap_lock::assert_none_held("free");
    tap_lock::guard g(l);
    l.assert_held("held");
}

} // namespace
} // namespace tv
