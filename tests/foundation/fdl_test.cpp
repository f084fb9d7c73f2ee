// Event loop rounds over real sockets, eventfds and posted work.
#include "foundation/fdl.h"

#include "foundation/log.h"
#include "tests/support/netns.h"
#include "tests/support/sockets.h"
#include "tests/support/test_clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace tv {
namespace {

// Records every call; optionally runs an action inside the handler.
struct recorder : fdl_handler {
    std::vector<uint32_t> calls;
    std::function<void(fdl_entry&, uint32_t)> action;
    void on_event(fdl_entry& e, uint32_t bits) override {
        calls.push_back(bits);
        if (action)
            action(e, bits);
    }
};

// Runs rounds of a loop until pred holds; gives up after 2000 rounds so a fault cannot hang.
bool run_until(uint32_t loop, const std::function<bool()>& pred) {
    for (int i = 0; i < 2000 && !pred(); ++i)
        fdl_wait(fdl_max_wait_ms, loop);
    return pred();
}

// Rounds that do not block: readiness made before them is seen by the first.
void quick_rounds(uint32_t loop, int n) {
    for (int i = 0; i < n; ++i)
        fdl_wait(0, loop);
}

// Each row: what the peer did to a socket pair, the interest, and the bits of the first call
// (none = the handler is never called).
struct socket_row {
    const char* name;
    std::function<void(int self, int peer)> setup;
    uint32_t interest;
    bool called;
    uint32_t bits;
};

TEST(fdl, socket_readiness_is_reported_through_the_interest) {
    auto send_hi = [](int, int peer) { test::send_all(peer, "hi"); };
    auto nothing = [](int, int) {};
    auto peer_closes = [](int, int peer) { test::shutdown_write(peer); };
    auto fill = [](int self, int) { test::fill_send_buffer(self); };
    const socket_row rows[] = {
        {"data, reading wanted", send_hi, fdl_readable, true, fdl_readable},
        {"data, both wanted", send_hi, fdl_readable | fdl_writable, true,
         fdl_readable | fdl_writable},
        {"data, only writing wanted", send_hi, fdl_writable, true, fdl_writable},
        {"idle, writing wanted", nothing, fdl_writable, true, fdl_writable},
        {"peer closed, reading wanted", peer_closes, fdl_readable, true, fdl_readable},
        {"idle, reading wanted", nothing, fdl_readable, false, 0},
        {"send buffer full, writing wanted", fill, fdl_writable, false, 0},
        {"data, nothing wanted", send_hi, 0, false, 0},
        {"peer closed, nothing wanted", peer_closes, 0, false, 0},
    };
    // An entry that takes the wait's report as it is (the packet descriptors) sees the same.
    for (bool trust : {false, true})
        for (const socket_row& row : rows) {
            SCOPED_TRACE(testing::Message() << row.name << (trust ? ", report trusted" : ""));
            auto [self, peer] = test::socket_pair();
            row.setup(self.get(), peer.get());
            recorder r;
            fdl_entry e(&r, 1);
            e.socket = self.get();
            e.interest = row.interest;
            e.trust_wait = trust;
            ASSERT_EQ(fdl_add(e), 0);
            quick_rounds(1, 3);
            ASSERT_EQ(!r.calls.empty(), row.called);
            if (row.called) {
                EXPECT_EQ(r.calls.front(), row.bits);
            }
        }
}

TEST(fdl, nonblocking_connect_reports_success_and_refusal) {
    uint16_t port = 0;
    unique_fd listener = test::tcp_listener(port);
    ASSERT_TRUE(listener);
    struct row {
        const char* name;
        uint16_t port;
        uint32_t expect;
    } rows[] = {
        {"accepted", port, fdl_writable},
        {"refused", test::closed_tcp_port(), fdl_connect_failed},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.name);
        unique_fd s = test::connect_nonblocking(c.port);
        recorder r;
        fdl_entry e(&r, 1);
        e.socket = s.get();
        e.interest = fdl_readable | fdl_writable | fdl_connect_failed;
        ASSERT_EQ(fdl_add(e), 0);
        ASSERT_TRUE(run_until(1, [&] { return !r.calls.empty(); }));
        EXPECT_EQ(r.calls.front(), c.expect);
    }
}

TEST(fdl, entry_removed_by_another_handler_is_not_called_in_that_pass) {
    recorder first, second;
    fdl_entry e1(&first, 1), e2(&second, 1);
    e1.period = 0;
    e2.period = 0;
    bool removed = false;
    ASSERT_EQ(fdl_add(e1), 0);
    ASSERT_EQ(fdl_add(e2), 0);
    // Whichever entry runs first removes the other.
    first.action = [&](fdl_entry&, uint32_t) {
        if (!removed) {
            removed = true;
            fdl_remove(e2);
        }
    };
    second.action = [&](fdl_entry&, uint32_t) {
        if (!removed) {
            removed = true;
            fdl_remove(e1);
        }
    };
    fdl_wait(0, 1);
    EXPECT_EQ(first.calls.size() + second.calls.size(), 1u);
    fdl_wait(0, 1);
    EXPECT_EQ(first.calls.size() + second.calls.size(), 2u);
}

TEST(fdl, entry_added_during_a_pass_is_served_from_the_next_round) {
    recorder adder, added;
    fdl_entry a(&adder, 1), b(&added, 1);
    a.period = 0;
    b.period = 0;
    adder.action = [&](fdl_entry&, uint32_t) { fdl_add(b); };
    ASSERT_EQ(fdl_add(a), 0);
    fdl_wait(0, 1);
    EXPECT_TRUE(added.calls.empty());
    fdl_wait(0, 1);
    EXPECT_EQ(added.calls.size(), 1u);
}

TEST(fdl, adding_twice_registers_once) {
    recorder r;
    fdl_entry e(&r, 1);
    e.period = 0;
    ASSERT_EQ(fdl_add(e), 0);
    ASSERT_EQ(fdl_add(e), 0);
    fdl_wait(0, 1);
    EXPECT_EQ(r.calls.size(), 1u);
    fdl_remove(e);
    quick_rounds(1, 2);
    EXPECT_EQ(r.calls.size(), 1u);
}

TEST(fdl, periodic_entry_runs_every_round_with_nothing_else_registered) {
    recorder r;
    fdl_entry e(&r, 1);
    e.period = 0;
    ASSERT_EQ(fdl_add(e), 0);
    for (int i = 0; i < 3; ++i)
        fdl_wait(100, 1);
    EXPECT_EQ(r.calls, (std::vector<uint32_t>{0, 0, 0}));
}

// An idle loop comes round only as often as its periodic entries need: a round waits for the
// caller's time, cut to the shortest period registered (never below fdl_max_wait_ms), and never
// beyond fdl_longest_wait_ms.
TEST(fdl, a_round_waits_as_long_as_the_periodic_entries_allow) {
    const struct {
        const char* what;
        std::vector<int32_t> periods; // of the entries registered (microseconds; -1 = none)
        int asked_ms;
        int waits_ms;
    } rows[] = {
        {"nothing registered", {}, 100, 100},
        {"only event entries", {-1, -1}, 100, 100},
        {"a long wait is capped", {-1}, 60000, fdl_longest_wait_ms},
        {"an entry for every pass", {-1, 0}, 100, fdl_max_wait_ms},
        {"a 50 ms entry", {50000}, 100, 50},
        {"the shortest period counts", {250000, 50000, 100000}, 1000, 50},
        {"a period below the floor", {2000}, 100, fdl_max_wait_ms},
        {"the caller's time is shorter", {250000}, 100, 100},
        {"a round that does not block", {50000}, 0, 0},
    };
    quick_rounds(1, 1); // compacts what earlier tests left
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<std::unique_ptr<fdl_entry>> es;
        recorder r;
        for (int32_t period : row.periods) {
            es.push_back(std::make_unique<fdl_entry>(&r, 1));
            es.back()->period = period;
            ASSERT_EQ(fdl_add(*es.back()), 0);
        }
        EXPECT_EQ(fdl_round_wait_ms(row.asked_ms, 1), row.waits_ms);
        for (auto& e : es)
            fdl_remove(*e);
        quick_rounds(1, 1);
        EXPECT_EQ(fdl_round_wait_ms(row.asked_ms, 1), std::min(row.asked_ms, fdl_longest_wait_ms));
    }
}

// An owner whose timers are far off, or who has none, lets the loop sleep longer than the entry's
// period; the answer is asked before every wait, so a timer set later counts at once.
struct timed_owner : recorder {
    int32_t wants_us = 0;
    int asked = 0;
    int32_t wait_period(const fdl_entry&) override {
        ++asked;
        return wants_us;
    }
};

TEST(fdl, a_round_waits_as_long_as_the_owners_of_periodic_entries_allow) {
    const struct {
        const char* what;
        int32_t period, wants_us;
        int asked_ms, waits_ms;
    } rows[] = {
        {"timers far off", 50000, 400000, 1000, 400},
        {"no timer at all", 50000, -1, 1000, 1000},
        {"beyond the longest wait", 50000, 30000000, 60000, fdl_longest_wait_ms},
        {"a timer due now", 50000, 0, 1000, fdl_max_wait_ms},
        {"shorter than the period", 50000, 20000, 1000, 20},
        {"the caller's time is shorter", 50000, 400000, 100, 100},
    };
    quick_rounds(1, 1);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        timed_owner owner;
        owner.wants_us = row.wants_us;
        fdl_entry e(&owner, 1);
        e.period = row.period;
        ASSERT_EQ(fdl_add(e), 0);
        EXPECT_EQ(fdl_round_wait_ms(row.asked_ms, 1), row.waits_ms);
        EXPECT_GT(owner.asked, 0);
        // Still called on every pass, whatever it asked for.
        quick_rounds(1, 2);
        EXPECT_EQ(owner.calls.size(), 2u);
        // A timer set since the last round shortens the next one.
        owner.wants_us = 30000;
        EXPECT_EQ(fdl_round_wait_ms(row.asked_ms, 1), std::min(row.asked_ms, 30));
        fdl_remove(e);
        quick_rounds(1, 1);
    }
}

TEST(fdl, a_full_table_of_sockets_is_served_in_one_round_and_the_next_add_is_refused) {
    if (!test::ensure_fd_limit(2 * fdl_capacity + 64))
        GTEST_SKIP() << "needs " << 2 * fdl_capacity + 64 << " open descriptors";
    quick_rounds(1, 1); // compacts what earlier tests left
    struct slot {
        recorder r;
        fdl_entry e;
        unique_fd self, peer;
    };
    std::vector<std::unique_ptr<slot>> slots;
    for (uint32_t i = 0; i < fdl_capacity; ++i) {
        auto s = std::make_unique<slot>();
        auto [a, b] = test::socket_pair();
        s->self = std::move(a);
        s->peer = std::move(b);
        s->e.handler = &s->r;
        s->e.loop = 1;
        s->e.socket = s->self.get();
        s->e.interest = fdl_readable;
        ASSERT_EQ(fdl_add(s->e), 0) << i;
        ASSERT_TRUE(test::send_all(s->peer.get(), "x"));
        slots.push_back(std::move(s));
    }
    recorder extra_r;
    fdl_entry one_too_many(&extra_r, 1);
    one_too_many.period = 0;
    EXPECT_EQ(fdl_add(one_too_many), -1);
    EXPECT_FALSE(one_too_many.registered());

    fdl_wait(0, 1);
    size_t served = 0;
    for (auto& s : slots)
        served += s->r.calls == std::vector<uint32_t>{fdl_readable};
    EXPECT_EQ(served, fdl_capacity);
    EXPECT_TRUE(extra_r.calls.empty());

    // Room again once one entry left.
    fdl_remove(slots.back()->e);
    EXPECT_EQ(fdl_add(one_too_many), 0);
}

TEST(fdl, nested_round_does_not_move_entries_under_the_outer_pass) {
    quick_rounds(1, 1);
    recorder x, a, c, d;
    fdl_entry ex(&x, 1), ea(&a, 1), ec(&c, 1), ed(&d, 1);
    for (fdl_entry* e : {&ex, &ea, &ec, &ed}) {
        e->period = 0;
        ASSERT_EQ(fdl_add(*e), 0);
    }
    bool nested = false;
    std::vector<const char*> outer;
    // A removes X (already served in this pass, so its slot lies before A), then runs a nested
    // round, as a handler waiting for an answer does.
    a.action = [&](fdl_entry&, uint32_t) {
        if (nested)
            return;
        fdl_remove(ex);
        nested = true;
        fdl_wait(0, 1);
        nested = false;
    };
    c.action = [&](fdl_entry&, uint32_t) {
        if (!nested)
            outer.push_back("c");
    };
    d.action = [&](fdl_entry&, uint32_t) {
        if (!nested)
            outer.push_back("d");
    };
    fdl_wait(0, 1);
    EXPECT_EQ(outer, (std::vector<const char*>{"c", "d"}));
    EXPECT_EQ(c.calls.size(), 2u); // once nested, once in the outer pass
    EXPECT_EQ(d.calls.size(), 2u);
}

TEST(fdl, socket_without_interest_does_not_keep_the_loop_awake) {
    auto [self, peer] = test::socket_pair();
    test::shutdown_write(peer.get()); // EOF and hang-up stay pending for good
    recorder r;
    fdl_entry e(&r, 1);
    e.socket = self.get();
    e.interest = fdl_readable;
    ASSERT_EQ(fdl_add(e), 0);
    quick_rounds(1, 1);
    EXPECT_TRUE(test::readable_now(fdl_descriptor(1))); // control: the EOF is seen

    e.interest = 0; // reading paused
    ASSERT_EQ(fdl_modify(e), 0);
    quick_rounds(1, 1);
    EXPECT_FALSE(test::readable_now(fdl_descriptor(1)));
    size_t calls = r.calls.size();
    quick_rounds(1, 3);
    EXPECT_EQ(r.calls.size(), calls);
}

TEST(fdl, extra_descriptor_reports_bit_sixteen_while_set) {
    waitable_event ev;
    recorder r;
    fdl_entry e(&r, 1);
    e.extra = ev.fd();
    e.interest = fdl_extra;
    ASSERT_EQ(fdl_add(e), 0);
    quick_rounds(1, 2);
    EXPECT_TRUE(r.calls.empty());
    ev.set();
    quick_rounds(1, 2);
    EXPECT_EQ(r.calls, (std::vector<uint32_t>{fdl_extra, fdl_extra}));
    ev.reset();
    quick_rounds(1, 2);
    EXPECT_EQ(r.calls.size(), 2u);
}

TEST(fdl, descriptor_number_reused_by_a_new_entry_keeps_being_served) {
    auto [a1, b1] = test::socket_pair();
    recorder old_r, new_r;
    fdl_entry old_e(&old_r, 1);
    old_e.socket = a1.get();
    old_e.interest = fdl_readable;
    ASSERT_EQ(fdl_add(old_e), 0);
    int number = a1.get();
    a1.reset(); // closed before its entry was removed
    b1.reset();
    auto [a2, b2] = test::socket_pair();
    if (a2.get() != number && b2.get() != number)
        GTEST_SKIP() << "the kernel did not reuse descriptor " << number;
    int self = a2.get() == number ? a2.get() : b2.get();
    int peer = a2.get() == number ? b2.get() : a2.get();
    fdl_entry new_e(&new_r, 1);
    new_e.socket = self;
    new_e.interest = fdl_readable;
    ASSERT_EQ(fdl_add(new_e), 0);
    fdl_remove(old_e);
    ASSERT_TRUE(test::send_all(peer, "x"));
    quick_rounds(1, 2);
    EXPECT_FALSE(new_r.calls.empty());
}

// Which loop a thread is on and which loop lock it holds: handlers hold their loop's lock, the
// thread that runs a loop is on it, and another thread is on it only while it holds the guard.
TEST(fdl, loop_rules_follow_the_running_thread_and_the_guard) {
    fdl_init();
    recorder h;
    bool held_in_handler = false, other_held_in_handler = true;
    h.action = [&](fdl_entry&, uint32_t) {
        held_in_handler = fdl_held(1);
        other_held_in_handler = fdl_held(0);
    };
    fdl_entry e(&h, 1);
    e.period = 0;
    ASSERT_EQ(fdl_add(e), 0);
    std::thread runner([] { fdl_wait(0, 1); });
    runner.join();
    EXPECT_TRUE(held_in_handler);
    EXPECT_FALSE(other_held_in_handler);
    EXPECT_FALSE(fdl_held(1));
    EXPECT_FALSE(fdl_on_loop(1)); // loop 1 last ran on the other thread
    {
        fdl_guard outer(1);
        fdl_guard inner(1); // re-entrant
        EXPECT_TRUE(fdl_held(1));
        EXPECT_TRUE(fdl_on_loop(1));
    }
    EXPECT_FALSE(fdl_held(1));
    quick_rounds(1, 1);
    EXPECT_TRUE(fdl_on_loop(1));
    fdl_remove(e);
}

TEST(fdl, a_guard_runs_the_loops_settlers_with_the_lock_held_until_they_are_removed) {
    fdl_init();
    struct settler {
        int runs = 0;
        bool held = false;
        static void run(void* self) {
            auto* me = static_cast<settler*>(self);
            ++me->runs;
            me->held = fdl_held(1);
        }
    } a, b;
    fdl_add_settler(1, &settler::run, &a);
    fdl_add_settler(1, &settler::run, &b);
    std::thread other([] { fdl_guard g(1); });
    other.join();
    EXPECT_EQ(a.runs, 1);
    EXPECT_EQ(b.runs, 1);
    EXPECT_TRUE(a.held);
    { fdl_guard g0(0); } // another loop's guard leaves them alone
    fdl_remove_settler(1, &a);
    { fdl_guard g(1); }
    EXPECT_EQ(a.runs, 1);
    EXPECT_EQ(b.runs, 2);
    fdl_remove_settler(1, &b);
    { fdl_guard g(1); }
    EXPECT_EQ(b.runs, 2);
}

TEST(fdl, broken_loop_rules_abort_naming_the_place) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    fdl_init();
    EXPECT_DEATH(fdl_assert_held(1, "the test"), "loop 1: lock not held in the test");
    EXPECT_DEATH(
        {
            fdl_guard g(0);
            fdl_assert_not_held(0, "the test");
        },
        "loop 0: lock held in the test");
    quick_rounds(0, 1);
    EXPECT_DEATH(std::thread([] { fdl_assert_on_loop(0, "the test"); }).join(),
                 "loop 0: called from another thread in the test");
    // A thread under a lock that ranks below the loops' must not wait for a loop's lock; one it
    // holds already is taken again without waiting.
    EXPECT_DEATH(
        {
            ++fdl_inner_locks_held;
            fdl_guard g(1);
        },
        "loop 1: lock taken under the tap lock in fdl");
    {
        fdl_guard g(1);
        ++fdl_inner_locks_held;
        fdl_guard again(1);
        EXPECT_TRUE(fdl_held(1));
        --fdl_inner_locks_held;
    }
}

TEST(fdl, handler_is_never_called_after_remove_returns_on_another_thread) {
    std::atomic<bool> stop{false};
    std::thread loop([&] {
        while (!stop)
            fdl_wait(1, 1);
    });
    struct guarded : fdl_handler {
        std::atomic<bool> removed{false};
        std::atomic<int> late{0};
        void on_event(fdl_entry&, uint32_t) override {
            if (removed)
                ++late;
        }
    } h;
    for (int i = 0; i < 300; ++i) {
        fdl_entry e(&h, 1);
        e.period = 0;
        h.removed = false;
        fdl_add(e);
        std::this_thread::yield();
        fdl_remove(e);
        h.removed = true;
    }
    stop = true;
    loop.join();
    EXPECT_EQ(h.late.load(), 0);
}

// Entries leave from the front while the loop thread runs: its passes compact the table and
// renumber the entries behind, which this thread is checking and removing at the same time. A
// removed entry is never called again; the ones left keep being served after being moved.
TEST(fdl, removing_entries_while_the_loop_compacts_them_keeps_the_table_right) {
    struct counted : fdl_handler {
        std::atomic<bool> removed{false};
        std::atomic<int> calls{0}, late{0};
        void on_event(fdl_entry&, uint32_t) override {
            if (removed)
                ++late;
            ++calls;
            calls.notify_all();
        }
    };
    // Waits until h is called once more.
    auto wait_served_again = [](counted& h) { h.calls.wait(h.calls.load()); };
    constexpr int n = 24;
    std::atomic<bool> stop{false};
    std::thread loop([&] {
        while (!stop)
            fdl_wait(0, 1);
    });
    for (int round = 0; round < 40; ++round) {
        std::vector<std::unique_ptr<counted>> hs;
        std::vector<std::unique_ptr<fdl_entry>> es;
        for (int i = 0; i < n; ++i) {
            hs.push_back(std::make_unique<counted>());
            es.push_back(std::make_unique<fdl_entry>(hs.back().get(), 1));
            es.back()->period = 0;
            ASSERT_EQ(fdl_add(*es.back()), 0);
        }
        wait_served_again(*hs.back());
        for (int i = 0; i < n; ++i) {
            if (i % 2 == 0) {
                fdl_remove(*es[i]);
            } else {
                es[i].reset(); // the destructor removes a registered entry
            }
            hs[i]->removed = true;
            EXPECT_FALSE(es[i] && es[i]->registered());
            if (i + 1 < n) {
                EXPECT_TRUE(es[i + 1]->registered());
            }
            if (i == n / 2)
                wait_served_again(*hs.back());
        }
        for (auto& h : hs)
            EXPECT_EQ(h->late.load(), 0);
    }
    stop = true;
    loop.join();
}

TEST(fdl, posted_work_runs_on_the_loop_thread_in_order) {
    std::vector<int> seen;
    std::thread::id ran_on;
    std::thread poster([&] {
        fdl_post(1, [&] { seen.push_back(1); });
        fdl_post(1, [&] {
            seen.push_back(2);
            ran_on = std::this_thread::get_id();
        });
    });
    poster.join();
    fdl_wait(fdl_max_wait_ms, 1);
    EXPECT_EQ(seen, (std::vector<int>{1, 2}));
    EXPECT_EQ(ran_on, std::this_thread::get_id());
}

struct counting_saver : deferred_saver {
    bool wanted = false;
    int saves = 0;
    bool save_requested() override { return wanted; }
    void save() override {
        ++saves;
        wanted = false;
    }
};

TEST(fdl, gui_round_saves_at_most_every_two_seconds_and_only_when_asked) {
    test::test_clock clock;
    counting_saver s;
    fdl_set_saver(&s);
    EXPECT_TRUE(fdl_gui_round());
    EXPECT_EQ(s.saves, 0);
    s.wanted = true;
    EXPECT_TRUE(fdl_gui_round());
    EXPECT_EQ(s.saves, 1);
    EXPECT_NE(log_history().find("saved\n"), std::string::npos);
    s.wanted = true;
    clock.advance(1999);
    fdl_gui_round();
    EXPECT_EQ(s.saves, 1);
    clock.advance(1);
    fdl_gui_round();
    EXPECT_EQ(s.saves, 2);
    fdl_set_saver(nullptr);
}

// The spacing belongs to the installed saver: one installed later (a test after another in the
// same process) saves at once, even at a time before the end of the earlier one's spacing.
TEST(fdl, a_newly_installed_saver_owes_nothing_to_the_spacing_of_the_one_before) {
    test::test_clock clock;
    counting_saver first, second;
    fdl_set_saver(&first);
    first.wanted = true;
    EXPECT_TRUE(fdl_gui_round());
    EXPECT_EQ(first.saves, 1);
    clock.advance(1000);
    fdl_set_saver(&second);
    second.wanted = true;
    EXPECT_TRUE(fdl_gui_round());
    EXPECT_EQ(second.saves, 1);
    // A clock that starts lower than the last one did (a test clock after the system's).
    fdl_set_saver(&first);
    clock.set(1);
    first.wanted = true;
    EXPECT_TRUE(fdl_gui_round());
    EXPECT_EQ(first.saves, 2);
    fdl_set_saver(nullptr);
}

TEST(fdl, gui_round_reports_a_quit_request_once) {
    fdl_post_quit();
    EXPECT_FALSE(fdl_gui_round());
    EXPECT_TRUE(fdl_gui_round());
}

// The change watcher, in a namespace of its own so that the test sees only its own changes.
TEST(netchange, reports_address_and_route_added) {
    if (!test::running_as_root())
        GTEST_SKIP() << "needs root to create a network namespace";
    test::netns ns;
    ASSERT_TRUE(ns.ok());
    struct counts : netchange_cb {
        int addr = 0, route = 0;
        void on_addr_change() override { ++addr; }
        void on_route_change() override { ++route; }
    } cb;
    netchange_watcher w(&cb);
    bool started = false;
    ASSERT_TRUE(ns.run_inside([&] { started = w.start(); }));
    ASSERT_TRUE(started);
    quick_rounds(0, 2);
    EXPECT_EQ(cb.addr + cb.route, 0);

    ASSERT_TRUE(ns.ip({"addr", "add", "10.9.9.9/24", "dev", "lo"}));
    EXPECT_TRUE(run_until(0, [&] { return cb.addr > 0; }));
    int routes_before = cb.route;
    ASSERT_TRUE(ns.ip({"route", "add", "10.8.0.0/16", "dev", "lo"}));
    EXPECT_TRUE(run_until(0, [&] { return cb.route > routes_before; }));
}

} // namespace
} // namespace tv
