// Event loop rounds over real sockets, eventfds and posted work.
#include "foundation/fdl.h"

#include "tests/support/sockets.h"

#include <gtest/gtest.h>

#include <functional>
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

// Runs rounds of a loop (not blocking) until pred holds or 2000 rounds passed (a hang guard).
bool run_until(uint32_t loop, const std::function<bool()>& pred) {
    for (int i = 0; i < 2000 && !pred(); ++i)
        fdl_wait(fdl_max_wait_ms, loop);
    return pred();
}

TEST(fdl, readable_socket_reports_bit_one) {
    auto [a, b] = test::socket_pair();
    recorder r;
    fdl_entry e(&r, 1);
    e.socket = a.get();
    e.interest = fdl_readable;
    ASSERT_EQ(fdl_add(e), 0);
    ASSERT_TRUE(test::send_all(b.get(), "hi"));
    ASSERT_TRUE(run_until(1, [&] { return !r.calls.empty(); }));
    EXPECT_EQ(r.calls.front(), fdl_readable);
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

} // namespace
} // namespace tv
