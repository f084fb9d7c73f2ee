// The crypto workers: a few threads that seal and open the datagrams of one batch beside loop 1.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace tv {

// Most workers a pool runs (with the calling thread, one lane each of an association).
constexpr unsigned crypto_max_workers = 16;

// Whether a batch is worth handing to the workers: only while the calling thread alone would be
// (nearly) saturated. Waking the workers and their watch for the next batch cost about a core
// each, and a packet thread that keeps up alone carries no more with them. Every 10 ms window
// estimates what the caller alone would have been busy: its busy time (the window less its loop's
// waits), and while the workers take part, its time in run() replaced by what the window's items
// cost it alone (learnt from the batches it ran alone, the lower measurements counting more, since
// an interruption only ever makes an item look dearer). That estimate does not drop once the
// workers take part; they join after two saturated windows in a row (a burst is carried alone),
// and with a gap between the two thresholds the pool does not flap at one rate.
// Caller's thread only.
class crypto_demand {
public:
    static constexpr int64_t window_ns = 10000000;
    static constexpr unsigned engage_percent = 85;  // of the window: the workers join
    static constexpr unsigned release_percent = 70; // below this they are left alone again
    static constexpr unsigned engage_windows = 2;   // windows in a row at engage_percent

    // Before a batch: the time and the caller's loop's total wait so far (fdl_waited_ns); true
    // when the batch should be shared.
    bool decide(int64_t now_ns, uint64_t waited_ns);
    // After it: its items, the time the caller spent in run() for it, and whether it ran alone.
    void ran(unsigned n, uint64_t ns, bool alone);
    bool engaged() const { return m_engaged; }
    uint64_t item_ns() const { return m_item_ns; }

private:
    int64_t m_start = -1;   // the window's start
    uint64_t m_waited0 = 0; // the loop's total wait at its start
    uint64_t m_items = 0, m_run_ns = 0;
    uint64_t m_item_ns = 0; // what an item costs the caller alone; 0 = not measured yet
    unsigned m_hot = 0; // windows in a row at engage_percent or more
    bool m_engaged = false;
};

// A fixed set of worker threads that run the items of one batch together with the calling thread
// (loop 1). run() hands out the items one at a time, the caller taking part as lane 0 and worker k
// as lane k (a batch of fewer than 8 items, or any batch while crypto_demand says the caller keeps
// up alone, runs on the caller alone), and returns when every item
// is done, so the batch's buffers and the associations the
// items use are the caller's again; it allocates nothing. Made and destroyed on loop 0 while no
// batch runs; run() from one thread at a time.
class crypto_pool {
public:
    using item_fn = void (*)(void* ctx, unsigned item, unsigned lane);

    // workers: clamped to crypto_max_workers; 0 runs everything on the calling thread.
    explicit crypto_pool(unsigned workers);
    ~crypto_pool();
    crypto_pool(const crypto_pool&) = delete;
    crypto_pool& operator=(const crypto_pool&) = delete;

    unsigned workers() const { return unsigned(m_threads.size()); }
    // Lanes the items may use: the workers and the caller.
    unsigned lanes() const { return workers() + 1; }
    // Runs fn(ctx, i, lane) for every i below n. units: what the items amount to in the
    // smallest unit of work the caller hands out (0: n), for the share threshold and the
    // demand's estimate, when an item carries several.
    void run(unsigned n, item_fn fn, void* ctx, unsigned units = 0);
    // run() in two halves, so that the caller goes on with other work while the workers take the
    // items: post() hands them out and returns at once (the caller takes none), join() takes
    // those still left, on the caller, and returns when every item is done. At most one batch is
    // out: run() and post() join the one before first. While the demand says the caller keeps up
    // alone, or there are no workers, post() runs the items at once, and so does it a batch too
    // small to share, as run() would, unless the batch `grows` (append() may add to it: its
    // first items say nothing of its size). What the items use is the workers' until join(), and
    // a batch out must be joined before whatever it uses may change; the caller's thread only.
    void post(unsigned n, item_fn fn, void* ctx, unsigned units = 0, bool grows = true);
    // Adds k items (numbered on from the batch's; units as for run()) to the batch post()
    // handed out, for the workers to take as they come; what the items use is written before.
    // Without a batch out (post() ran its items at once), or beyond what a batch carries, the
    // items are not added: false, and the caller runs them some other way.
    bool append(unsigned k, unsigned units = 0);
    void join();
    // While a batch is out: returns once `done` is set, by one of its items as its last write (the
    // caller reads what the item wrote after this). Meanwhile the caller takes items nobody has
    // taken yet, so that it may go on with the first items of a batch while the workers run the
    // rest. Without a batch out (its items ran at once), returns at once.
    void wait_for(const std::atomic<bool>& done);
    bool posted() const { return m_out.n != 0; }
    // Whether the workers take part in the batches now (the demand's decision, or always while
    // a test has the caller only wait).
    bool sharing() const { return !m_threads.empty() && (!m_caller_takes || m_demand.engaged()); }
    // A batch is being gathered (the first datagram of a round was staged, a socket read begins):
    // while the workers take part, sleeping ones are woken now, so that they are watching by the
    // time run() posts the batch instead of joining it late. They watch until run() (or
    // expect_end()) is called, at most a millisecond.
    void expect();
    // The batch expect() announced did not come (nothing was read).
    void expect_end() { m_expecting.store(false, std::memory_order_relaxed); }
    // The caller's loop's total wait in nanoseconds (fdl_waited_ns of its loop); without it the
    // caller counts as always busy, and every batch of 8 items or more is shared.
    void set_wait_source(uint64_t (*waited_ns)()) { m_waited = waited_ns; }
    // For tests: the caller only waits, so every item of a batch runs on a worker (whatever the
    // demand).
    void set_caller_takes_items(bool on) { m_caller_takes = on; }
    // Items run by the workers (not by the caller) since construction.
    uint64_t worker_items() const { return m_worker_items.load(std::memory_order_relaxed); }
    // Items run by the caller since construction.
    uint64_t caller_items() const { return m_caller_items.load(std::memory_order_relaxed); }
    // Times the caller woke sleeping workers (a system call each), and times a worker went to
    // sleep, since construction.
    uint64_t wakeups() const { return m_wakeups.load(std::memory_order_relaxed); }
    uint64_t sleeps() const { return m_sleeps.load(std::memory_order_relaxed); }

    // A job beside the batches: a system call of the caller's (a send batch going out, a joined
    // frame written to the adapter) that a worker makes while the caller goes on with its next
    // round. A job is handed over only while the workers take part in the batches (they are
    // awake then, watching); otherwise, or when every worker sleeps, it runs at once on the
    // caller. Each channel is one descriptor's: its jobs run one at a time, and aside() first
    // waits for the channel's job before, so they run in the order they were given; the jobs of
    // the two channels do not wait for each other (a send batch need not wait for the adapter's
    // write before it, nor a write for a send), and may run at once on two workers. The caller's
    // thread only, like run().
    using aside_fn = void (*)(void* ctx);
    enum channel : unsigned { aside_udp = 0, aside_adapter = 1, aside_channels = 2 };
    void aside(aside_fn fn, void* ctx, channel ch = aside_udp);
    // Whether jobs are being handed over now (the workers take part in the batches and watch
    // through the gaps): a caller may gather small calls into one job meanwhile. Caller's thread.
    bool hands_aside() const;
    // Returns when the channel's job handed over last has run (the caller takes it back and runs
    // it itself when no worker has taken it yet); without a channel, every channel's. What a job
    // uses is the caller's again only after this. The caller's thread, or one that keeps the
    // caller out meanwhile (holds its loop's lock).
    void settle(channel ch);
    void settle();
    // Any thread: runs the channel's job handed over if no worker has taken it yet (one that
    // waits for a job's end while the caller may be idle).
    void run_waiting(channel ch) { take_aside(ch, false); }
    // Jobs given and jobs run by a worker since construction.
    uint64_t aside_jobs() const { return m_aside_jobs; }
    uint64_t aside_handed() const { return m_aside_handed.load(std::memory_order_relaxed); }
    // For tests: hand every job to the workers (waking one if need be), whatever the demand, and
    // wait for a worker to run it.
    void set_aside_always(bool on) { m_aside_always = on; }
    // For tests: the least time a worker watches after a batch before it sleeps.
    void set_min_watch(std::chrono::microseconds t) { m_min_watch_us.store(unsigned(t.count())); }

private:
    void worker(unsigned lane);
    // The caller calls the sleeping workers (after a change they wait for).
    void wake_sleepers();
    // Posts items first .. first + n - 1 (n at most max_batch) as one batch and runs it.
    void run_shared(unsigned first, unsigned n, item_fn fn, void* ctx, int64_t now_ns);
    // Posts them without taking any (the batch's number), and waits for such a batch: the caller
    // takes what is left of it, then waits for the items the workers hold.
    uint32_t post_shared(unsigned first, unsigned n, item_fn fn, void* ctx, int64_t now_ns);
    void finish_shared(uint32_t gen, unsigned first, unsigned n, item_fn fn, void* ctx);
    // Runs n items as posted batches of at most max_batch, the caller taking part, and teaches
    // the demand the time since began.
    void run_all_shared(unsigned n, item_fn fn, void* ctx, unsigned units,
                        std::chrono::steady_clock::time_point began);
    // Whether batch gen has items nobody took yet.
    bool items_left(uint32_t gen) const {
        const uint64_t v = m_next.load(std::memory_order_acquire);
        return uint32_t(v >> 32) == gen && (v & 0xffff) < ((v >> 16) & 0xffff);
    }
    // Whether a batch of n items (units) runs on the caller without asking the demand (no
    // workers, or too few items to wake one for).
    bool alone_at_once(unsigned n, unsigned units) const {
        return m_threads.empty() || (m_caller_takes && (n == 1 || units < min_shared_items));
    }
    // Otherwise: whether the workers take part (the demand's decision); the caller's time is
    // taught to the demand either way.
    bool shared_now(int64_t now_ns);
    void run_alone(unsigned n, item_fn fn, void* ctx);
    // The start of run() and post(): joins the batch out, and runs the items on the caller when
    // they are not to be shared (false then); otherwise began is when the batch began.
    bool start(unsigned n, item_fn fn, void* ctx, unsigned& units,
               std::chrono::steady_clock::time_point& began, bool grows = false);
    // Takes and runs one item of batch `gen` (numbered from `first`); false when none was left.
    bool take_one(uint32_t gen, unsigned first, item_fn fn, void* ctx, unsigned lane);
    // Takes and runs items of batch `gen` until none is left.
    void take_items(uint32_t gen, unsigned first, item_fn fn, void* ctx, unsigned lane);
    // Runs the job handed over if nobody has taken it yet (counted when a worker runs it); true
    // when this thread ran it.
    bool take_aside(channel ch, bool by_worker);
    // Whether a job of some channel waits for a taker.
    bool job_waiting() const;

    // The hot path takes no lock: the caller publishes a batch with atomics and a watching worker
    // picks it up the same way, so neither waits in the kernel for the other while both are
    // awake. The mutex and the two condition variables are only for sleeping (a worker between
    // batches, the caller when a worker holding an item was preempted).
    static constexpr unsigned max_batch = 0xffff; // items a posted batch carries (n's 16 bits)
    // Fewer items than this are not worth waking a worker for: the caller runs them alone.
    static constexpr unsigned min_shared_items = 8;
    std::mutex m_mutex;
    std::condition_variable m_work; // a new batch, a call, or the end
    std::condition_variable m_done; // the last item of a batch is done
    // The current batch: its number in the high half, then its item count and the next item in
    // 16 bits each, so that a worker late for one batch never takes an item of the next, and reads
    // a batch's count together with its next item.
    // Each counter the threads write on a cache line of its own.
    alignas(64) std::atomic<uint64_t> m_next{0};
    alignas(64) std::atomic<uint32_t> m_finished{0}; // items of the current batch done
    std::atomic<bool> m_caller_sleeps{false};        // the caller waits on m_done
    uint32_t m_gen = 0;                              // the caller's
    // The batch's function, context and first item, written before its number is posted.
    std::atomic<item_fn> m_fn{nullptr};
    std::atomic<void*> m_ctx{nullptr};
    std::atomic<unsigned> m_first{0};
    alignas(64) std::atomic<uint32_t> m_posted_gen{0}; // what watching workers look at
    std::atomic<unsigned> m_sleepers{0}; // workers waiting on m_work (changed under m_mutex)
    // Set by expect(), cleared when the batch is posted or does not come: a worker woken for a
    // batch watches while it is set.
    std::atomic<bool> m_expecting{false};
    uint32_t m_called = 0; // expect() calls that found a sleeper (guarded by m_mutex)
    int64_t m_last_shared_ns = 0; // the last batch worth sharing (steady clock; the caller's)
    int64_t m_last_post_ns = 0;   // the last batch posted (the caller's)
    int64_t m_gap_ns = INT64_MAX / 8;    // average time between posted batches (the caller's)
    std::atomic<unsigned> m_watch_us{0}; // how long a worker watches after a batch
    std::atomic<unsigned> m_min_watch_us{20}; // and at least this long (µs)
    crypto_demand m_demand; // the caller's
    // The batch post() handed out (n 0: none), and the caller's time in post() and join().
    struct out_batch {
        uint32_t gen = 0;
        unsigned n = 0, units = 0;
        item_fn fn = nullptr;
        void* ctx = nullptr;
        uint64_t ns = 0;
    } m_out;
    uint64_t (*m_waited)(void) = nullptr;
    std::atomic<bool> m_stop{false};
    bool m_caller_takes = true;
    // The job beside the batches: idle, handed over (waiting for a taker) or running.
    enum : uint32_t { aside_idle = 0, aside_waiting = 1, aside_running = 2 };
    struct alignas(64) aside_slot {
        std::atomic<uint32_t> state{aside_idle};
        std::atomic<aside_fn> fn{nullptr};
        std::atomic<void*> ctx{nullptr};
    };
    aside_slot m_aside[aside_channels];
    std::atomic<bool> m_aside_settling{false}; // a thread sleeps until a job is done
    std::atomic<uint64_t> m_aside_handed{0};
    bool m_aside_always = false;
    uint64_t m_aside_jobs = 0; // the caller's
    alignas(64) std::atomic<uint64_t> m_worker_items{0};
    std::atomic<uint64_t> m_caller_items{0}; // written by the caller only
    std::atomic<uint64_t> m_wakeups{0};      // written by the caller only
    std::atomic<uint64_t> m_sleeps{0};
    std::vector<std::thread> m_threads;
};

} // namespace tv
