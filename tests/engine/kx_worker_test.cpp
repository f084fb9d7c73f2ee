// The key worker: jobs run in posting order, except one that somebody now waits for.
#include "engine/kx_worker.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace tv {
namespace {

struct recorder {
    std::mutex lock;
    std::condition_variable cv;
    std::vector<std::string> ran, done;
    int wakes = 0;

    void wait_wakes(int n) {
        std::unique_lock<std::mutex> g(lock);
        cv.wait(g, [&] { return wakes >= n; });
    }
};

// The first job holds the worker while the others queue behind it; hurrying one of them puts it
// at the head, and a ticket that already runs, is at the head already or is unknown changes
// nothing. The done parts follow the order the jobs ran in.
TEST(kx_worker, a_hurried_job_runs_before_those_queued_ahead_of_it) {
    recorder r;
    std::promise<void> started, release;
    std::shared_future<void> go = release.get_future().share();
    kx_worker w([&] {
        std::lock_guard<std::mutex> g(r.lock);
        ++r.wakes;
        r.cv.notify_all();
    });
    auto job = [&](const std::string& name) {
        return w.post(
            [&r, name] {
                std::lock_guard<std::mutex> g(r.lock);
                r.ran.push_back(name);
            },
            [&r, name] { r.done.push_back(name); });
    };
    uint64_t first = w.post(
        [&] {
            started.set_value();
            go.wait();
            std::lock_guard<std::mutex> g(r.lock);
            r.ran.push_back("first");
        },
        [&] { r.done.push_back("first"); });
    started.get_future().wait();
    uint64_t a = job("a");
    job("b");
    uint64_t c = job("c");
    uint64_t d = job("d");
    EXPECT_TRUE(first < a && a < c && c < d);
    w.hurry(first); // running
    w.hurry(a);     // at the head already
    w.hurry(d + 1); // never posted
    w.hurry(c);
    release.set_value();
    r.wait_wakes(5);
    EXPECT_TRUE(w.run_done());
    const std::vector<std::string> order{"first", "c", "a", "b", "d"};
    EXPECT_EQ(r.ran, order);
    EXPECT_EQ(r.done, order);
    EXPECT_FALSE(w.run_done());
}

} // namespace
} // namespace tv
