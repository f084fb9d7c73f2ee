// The thread beside loop 0 that computes the peer key exchanges' Diffie-Hellman.
#pragma once

#include "foundation/mutex.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <thread>
#include <utility>

namespace tv {

// One thread that runs jobs in posting order, those posted early before the others; each job's
// done part is handed back to the owner's loop, which runs it when it takes the finished jobs. A
// 2048-bit exponentiation takes milliseconds, and a client joining a large network gets one per
// peer at once: on loop 0 they would hold up every other peer's datagrams and acknowledgements. The
// thread starts with the first job. The owner posts and takes on its loop; the destructor waits for
// a running job and drops the rest unrun, done parts included.
class kx_worker {
public:
    // wake: called on the worker's thread after each finished job (it wakes the owner's loop).
    explicit kx_worker(std::function<void()> wake) : m_wake(std::move(wake)) {}
    ~kx_worker();
    kx_worker(const kx_worker&) = delete;
    kx_worker& operator=(const kx_worker&) = delete;

    // Returns the job's ticket (from 1 up). An early job goes behind the early jobs posted before
    // it, ahead of the others: a job that somebody else will ask for (and, once asking, repeat
    // the question until it is done) before a job only the owner waits for.
    uint64_t post(std::function<void()> work, std::function<void()> done, bool early = false);
    // Moves the job with this ticket ahead of every job nobody waits for, if it has not started:
    // someone is waiting for it now, while the jobs before it were computed ahead. Jobs hurried
    // earlier stay ahead of it (their peers have waited longer and repeat their message while
    // they wait). Nothing for a job that runs or ran, or was hurried already.
    void hurry(uint64_t ticket);
    // Runs the done parts of the jobs finished so far, in order; false when there were none.
    bool run_done();

private:
    void main();

    std::function<void()> m_wake;
    mutex m_lock;
    std::condition_variable m_cv;
    struct job {
        uint64_t ticket;
        std::function<void()> work, done;
    };
    std::deque<job> m_queue TV_GUARDED_BY(m_lock);
    // the first jobs of m_queue, in the order they were hurried
    size_t m_hurried TV_GUARDED_BY(m_lock) = 0;
    size_t m_early TV_GUARDED_BY(m_lock) = 0; // the early jobs behind those, in posting order
    uint64_t m_tickets TV_GUARDED_BY(m_lock) = 0;
    std::deque<std::function<void()>> m_done TV_GUARDED_BY(m_lock);
    bool m_stop TV_GUARDED_BY(m_lock) = false;
    std::thread m_thread; // the owner's: started by its first post, joined when it goes
};

} // namespace tv
