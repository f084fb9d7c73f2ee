// The key worker: jobs run in posting order, early ones before the others, except those somebody
// now waits for.
#include "engine/kx_worker.h"

#include <gtest/gtest.h>

#include <cctype>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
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
    // The worker's wake-up: counts the finished jobs.
    std::function<void()> waker() {
        return [this] {
            std::lock_guard<std::mutex> g(lock);
            ++wakes;
            cv.notify_all();
        };
    }
    // Posts a job that records its name when it runs and when its done part runs.
    uint64_t post(kx_worker& w, const std::string& name, bool early = false) {
        return w.post(
            [this, name] {
                std::lock_guard<std::mutex> g(lock);
                ran.push_back(name);
            },
            [this, name] { done.push_back(name); }, early);
    }
};

// A job that holds the worker until let_go(), so that the jobs posted meanwhile queue behind it;
// it records its name, if it has one, when it goes on.
struct holder {
    std::promise<void> started, release;
    std::shared_future<void> go = release.get_future().share();

    uint64_t post(kx_worker& w, recorder& r, const std::string& name = {}) {
        return w.post(
            [this, &r, name] {
                started.set_value();
                go.wait();
                if (!name.empty()) {
                    std::lock_guard<std::mutex> g(r.lock);
                    r.ran.push_back(name);
                }
            },
            [&r, name] {
                if (!name.empty())
                    r.done.push_back(name);
            });
    }
    void wait_started() { started.get_future().wait(); }
    void let_go() { release.set_value(); }
};

// The first job holds the worker while jobs a to e queue behind it; the hurries of each row then
// give the order they run in. A hurried job goes ahead of every job nobody waits for but behind
// those hurried before it, so that a job awaited early is not overtaken again and again; a
// ticket that runs already, was hurried already or is unknown changes nothing. The done parts
// follow the order the jobs ran in.
TEST(kx_worker, hurried_jobs_run_first_in_the_order_they_were_hurried) {
    struct row {
        const char* name;
        std::string hurry; // job letters; '0' the running first job, 'x' a ticket never given
        std::vector<std::string> order;
    };
    const row rows[] = {
        {"none", "", {"first", "a", "b", "c", "d", "e"}},
        {"one", "c", {"first", "c", "a", "b", "d", "e"}},
        {"the head itself", "a", {"first", "a", "b", "c", "d", "e"}},
        {"the running job and an unknown ticket", "0x", {"first", "a", "b", "c", "d", "e"}},
        {"several keep their order", "dbe", {"first", "d", "b", "e", "a", "c"}},
        {"the head, then another", "ac", {"first", "a", "c", "b", "d", "e"}},
        {"a second hurry of the same job", "dbde", {"first", "d", "b", "e", "a", "c"}},
    };
    for (const row& t : rows) {
        SCOPED_TRACE(t.name);
        recorder r;
        holder h;
        kx_worker w(r.waker());
        const uint64_t first = h.post(w, r, "first");
        h.wait_started();
        std::vector<uint64_t> tickets;
        for (std::string name : {"a", "b", "c", "d", "e"})
            tickets.push_back(r.post(w, name));
        for (char c : t.hurry)
            w.hurry(c == '0' ? first : c == 'x' ? tickets.back() + 1 : tickets[size_t(c - 'a')]);
        h.let_go();
        r.wait_wakes(6);
        EXPECT_TRUE(w.run_done());
        EXPECT_EQ(r.ran, t.order);
        EXPECT_EQ(r.done, t.order);
        EXPECT_FALSE(w.run_done());
    }
}

// A job hurried after the hurried ones before it have run goes to the head again: the count of
// hurried jobs drops as they are taken.
TEST(kx_worker, a_job_hurried_after_the_earlier_ones_ran_goes_first) {
    recorder r;
    holder h1, h2;
    kx_worker w(r.waker());
    h1.post(w, r);
    h1.wait_started();
    const uint64_t hold = h2.post(w, r, "hold");
    r.post(w, "a");
    const uint64_t b = r.post(w, "b");
    w.hurry(hold);
    h1.let_go();
    h2.wait_started(); // the hurried one runs: none is left hurried
    w.hurry(b);
    h2.let_go();
    r.wait_wakes(4);
    EXPECT_TRUE(w.run_done());
    const std::vector<std::string> order{"hold", "b", "a"};
    EXPECT_EQ(r.ran, order);
}

// Early jobs go behind the early ones posted before them and ahead of the others, but never ahead
// of a hurried job; a hurried early job leaves them, and the ones behind it keep their place.
// Upper-case letters are early jobs, in the order of posting; '+' hurries the next letter's job
// (posted before) at that point.
TEST(kx_worker, early_jobs_go_before_the_others_and_behind_the_hurried_ones) {
    struct row {
        const char* name;
        std::string script; // job letters posted in this order; "+x" hurries job x
        std::string order;
    };
    const row rows[] = {
        {"late, then early", "abCD", "CDab"},
        {"mixed", "aBcDe", "BDace"},
        {"a hurried late job stays ahead of later early ones", "ab+bCD", "bCDa"},
        {"an early job hurried ahead of an earlier one", "aBC+C", "CBa"},
        {"a hurried early job and one posted after it", "aBC+CD", "CBDa"},
        {"hurried late, then early", "aBc+c", "cBa"},
    };
    for (const row& t : rows) {
        SCOPED_TRACE(t.name);
        recorder r;
        holder h;
        kx_worker w(r.waker());
        h.post(w, r);
        h.wait_started();
        std::map<char, uint64_t> tickets;
        for (size_t i = 0; i < t.script.size(); ++i) {
            const char c = t.script[i];
            if (c == '+') {
                w.hurry(tickets.at(t.script[++i]));
                continue;
            }
            const bool early = std::isupper(static_cast<unsigned char>(c)) != 0;
            tickets[c] = r.post(w, std::string(1, c), early);
        }
        h.let_go();
        r.wait_wakes(int(tickets.size()) + 1);
        std::string ran;
        for (const std::string& n : r.ran)
            ran += n;
        EXPECT_EQ(ran, t.order);
    }
}

} // namespace
} // namespace tv
