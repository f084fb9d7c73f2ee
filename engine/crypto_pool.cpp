// The crypto workers: a batch's items handed out one at a time to the caller and the workers.
#include "engine/crypto_pool.h"

#include "foundation/crash.h"
#include "foundation/os/sys.h"

#include <algorithm>
#include <chrono>
#include <string>

namespace tv {

namespace {

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// How long a worker watches for a batch before it sleeps, and the caller for the items the
// workers have taken: an item takes a few microseconds, a sleep and a wake-up (two system calls
// and, in a virtual machine, an interrupt between processors, then the wait for the scheduler)
// tens to hundreds of them. A worker woken when the batch is posted would join it late and leave
// the caller to seal most of it alone, so the caller wakes the workers when it starts gathering
// a batch (expect()), and they watch only from then until the batch is posted (at most the long
// watch). After a batch they watch briefly, for a batch that follows at once, and then sleep:
// between batches, and on an idle tunnel, no worker burns a core.
constexpr auto worker_spin_called = std::chrono::microseconds(1000);
// While batches follow each other closely (shared ones, less than this apart on average), the
// workers watch through the gap instead: waking them for every batch would cost the caller a
// system call each time.
constexpr int64_t close_gap_ns = 500000;
constexpr auto caller_spin = std::chrono::microseconds(200);

// Spins until done() or the time is up; true when done.
template <class F> bool spin_until(F done, std::chrono::microseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        for (int i = 0; i < 64; ++i) {
            if (done())
                return true;
            cpu_relax();
        }
        if (std::chrono::steady_clock::now() >= end)
            return done();
    }
}

} // namespace

crypto_pool::crypto_pool(unsigned workers) {
    if (workers > crypto_max_workers)
        workers = crypto_max_workers;
    m_threads.reserve(workers);
    for (unsigned i = 0; i < workers; ++i)
        m_threads.emplace_back([this, lane = i + 1] { worker(lane); });
}

crypto_pool::~crypto_pool() {
    join();
    settle();
    {
        std::lock_guard<std::mutex> g(m_mutex);
        m_stop.store(true);
        m_posted_gen.fetch_add(1); // wakes the watching ones
    }
    m_work.notify_all();
    for (auto& t : m_threads)
        t.join();
}

namespace {

constexpr uint64_t batch_word(uint32_t gen, unsigned n, unsigned next) {
    return uint64_t(gen) << 32 | uint64_t(n) << 16 | next;
}

} // namespace

bool crypto_pool::take_one(uint32_t gen, unsigned first, item_fn fn, void* ctx, unsigned lane) {
    uint64_t v = m_next.load(std::memory_order_relaxed);
    do {
        if (uint32_t(v >> 32) != gen || (v & 0xffff) >= ((v >> 16) & 0xffff))
            return false;
    } while (!m_next.compare_exchange_weak(v, v + 1, std::memory_order_acq_rel,
                                           std::memory_order_relaxed));
    fn(ctx, first + unsigned(v & 0xffff), lane);
    (lane ? m_worker_items : m_caller_items).fetch_add(1, std::memory_order_relaxed);
    // Sequentially consistent with the caller's m_caller_sleeps: either the caller sees the
    // count before it sleeps, or this sees that it sleeps and wakes it under the mutex. The
    // batch's count is read after the item (items may have been added meanwhile): a caller
    // that sleeps added its last ones before it did.
    const uint32_t finished = m_finished.fetch_add(1) + 1;
    const uint64_t now = m_next.load();
    if (uint32_t(now >> 32) == gen && finished == ((now >> 16) & 0xffff) &&
        m_caller_sleeps.load()) {
        std::lock_guard<std::mutex> g(m_mutex);
        m_done.notify_one();
    }
    return true;
}

void crypto_pool::take_items(uint32_t gen, unsigned first, item_fn fn, void* ctx, unsigned lane) {
    while (take_one(gen, first, fn, ctx, lane))
        ;
}

bool crypto_demand::decide(int64_t now_ns, uint64_t waited_ns) {
    if (m_start < 0) {
        m_start = now_ns;
        m_waited0 = waited_ns;
    }
    const int64_t span = now_ns - m_start;
    if (span < window_ns)
        return m_engaged;
    const uint64_t idle = std::min<uint64_t>(waited_ns - m_waited0, uint64_t(span));
    uint64_t alone = uint64_t(span) - idle;
    if (m_engaged)
        alone = alone - std::min(alone, m_run_ns) + m_items * m_item_ns;
    const uint64_t percent = alone * 100 / uint64_t(span);
    // A burst that fills one window is carried by the caller alone; saturation that lasts brings
    // the workers in.
    m_hot = percent >= engage_percent && m_item_ns != 0 ? m_hot + 1 : 0;
    if (m_hot >= engage_windows)
        m_engaged = true;
    else if (percent < release_percent)
        m_engaged = false;
    m_start = now_ns;
    m_waited0 = waited_ns;
    m_items = m_run_ns = 0;
    return m_engaged;
}

void crypto_demand::ran(unsigned n, uint64_t ns, bool alone) {
    m_items += n;
    m_run_ns += ns;
    if (!alone || n == 0)
        return;
    // A batch that took more than twice the estimate was interrupted (or its thread preempted):
    // it counts as twice the estimate.
    const uint64_t per_item = m_item_ns ? std::min(ns / n, 2 * m_item_ns) : ns / n;
    if (m_item_ns == 0)
        m_item_ns = per_item;
    else if (per_item < m_item_ns)
        m_item_ns = (m_item_ns + 3 * per_item) / 4;
    else
        m_item_ns = (15 * m_item_ns + per_item) / 16;
}

void crypto_pool::wake_sleepers() {
    m_wakeups.fetch_add(1, std::memory_order_relaxed);
    m_work.notify_all();
}

void crypto_pool::expect() {
    if (m_threads.empty())
        return;
    if (m_caller_takes) {
        // The demand is decided only by batches worth sharing: after the last of a stream, a
        // trickle of small ones (a ping) leaves it engaged, so it counts only while shared
        // batches keep coming.
        const int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count();
        if (!m_demand.engaged() || now_ns - m_last_shared_ns > crypto_demand::window_ns)
            return;
    }
    m_expecting.store(true, std::memory_order_relaxed);
    // Workers still watching see the batch themselves; only sleeping ones are called.
    if (m_sleepers.load() == 0)
        return;
    {
        std::lock_guard<std::mutex> g(m_mutex);
        ++m_called;
    }
    wake_sleepers();
}

bool crypto_pool::shared_now(int64_t now_ns) {
    m_last_shared_ns = now_ns;
    return !m_caller_takes || m_demand.decide(now_ns, m_waited ? m_waited() : 0);
}

void crypto_pool::run_alone(unsigned n, item_fn fn, void* ctx) {
    for (unsigned i = 0; i < n; ++i)
        fn(ctx, i, 0);
    m_caller_items.fetch_add(n, std::memory_order_relaxed);
}

namespace {

int64_t since_epoch_ns(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

uint64_t ns_since(std::chrono::steady_clock::time_point start) {
    return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count());
}

} // namespace

bool crypto_pool::start(unsigned n, item_fn fn, void* ctx, unsigned& units,
                        std::chrono::steady_clock::time_point& began, bool grows) {
    join();
    m_expecting.store(false, std::memory_order_relaxed);
    if (n == 0)
        return false;
    if (units == 0)
        units = n;
    // A posted group may grow (append()): its first items say nothing of its size.
    if (grows ? m_threads.empty() : alone_at_once(n, units)) {
        run_alone(n, fn, ctx);
        return false;
    }
    began = std::chrono::steady_clock::now();
    if (!shared_now(since_epoch_ns(began))) {
        run_alone(n, fn, ctx);
        m_demand.ran(units, ns_since(began), true);
        return false;
    }
    return true;
}

void crypto_pool::run_all_shared(unsigned n, item_fn fn, void* ctx, unsigned units,
                                 std::chrono::steady_clock::time_point began) {
    // A posted batch carries at most max_batch items; a longer run goes as several.
    for (unsigned first = 0; first < n; first += max_batch)
        run_shared(first, std::min(max_batch, n - first), fn, ctx, since_epoch_ns(began));
    m_demand.ran(units, ns_since(began), false);
}

void crypto_pool::run(unsigned n, item_fn fn, void* ctx, unsigned units) {
    std::chrono::steady_clock::time_point began;
    if (start(n, fn, ctx, units, began))
        run_all_shared(n, fn, ctx, units, began);
}

void crypto_pool::post(unsigned n, item_fn fn, void* ctx, unsigned units, bool grows) {
    std::chrono::steady_clock::time_point began;
    if (!start(n, fn, ctx, units, began, grows))
        return;
    if (n > max_batch) {
        // More than one posted batch carries: run here as run() would.
        run_all_shared(n, fn, ctx, units, began);
        return;
    }
    m_out.gen = post_shared(0, n, fn, ctx, since_epoch_ns(began));
    m_out.n = n;
    m_out.units = units;
    m_out.fn = fn;
    m_out.ctx = ctx;
    m_out.ns = ns_since(began);
}

bool crypto_pool::append(unsigned k, unsigned units) {
    if (m_out.n == 0 || m_out.n + k > max_batch)
        return false;
    // Sequentially consistent with a worker's m_sleepers before it sleeps: either it sees the
    // items, or this sees it sleeping and calls it.
    uint64_t v = m_next.load(std::memory_order_relaxed);
    while (!m_next.compare_exchange_weak(v, v + (uint64_t(k) << 16)))
        ;
    m_out.n += k;
    m_out.units += units ? units : k;
    if (m_sleepers.load() != 0) {
        { std::lock_guard<std::mutex> g(m_mutex); }
        wake_sleepers();
    }
    return true;
}

void crypto_pool::wait_for(const std::atomic<bool>& done) {
    if (m_out.n == 0 || done.load(std::memory_order_acquire))
        return;
    const auto start = std::chrono::steady_clock::now();
    // Meanwhile the caller runs what nobody took yet, whichever items they are: the batch ends
    // no later for it.
    if (m_caller_takes)
        while (!done.load(std::memory_order_acquire) &&
               take_one(m_out.gen, 0, m_out.fn, m_out.ctx, 0))
            ;
    if (!spin_until([&] { return done.load(std::memory_order_acquire); }, caller_spin)) {
        join(); // the worker holding it was preempted: sleep until the batch is done
        return;
    }
    m_out.ns += ns_since(start);
}

void crypto_pool::join() {
    if (m_out.n == 0)
        return;
    const auto start = std::chrono::steady_clock::now();
    finish_shared(m_out.gen, 0, m_out.n, m_out.fn, m_out.ctx);
    m_demand.ran(m_out.units, m_out.ns + ns_since(start), false);
    m_out = {};
}

void crypto_pool::run_shared(unsigned first, unsigned n, item_fn fn, void* ctx, int64_t now_ns) {
    finish_shared(post_shared(first, n, fn, ctx, now_ns), first, n, fn, ctx);
}

uint32_t crypto_pool::post_shared(unsigned first, unsigned n, item_fn fn, void* ctx,
                                  int64_t now_ns) {
    const int64_t gap = std::min(now_ns - m_last_post_ns, 4 * close_gap_ns);
    m_last_post_ns = now_ns;
    m_gap_ns = (3 * m_gap_ns + gap) / 4;
    m_watch_us.store(m_gap_ns < close_gap_ns ? unsigned(std::min(2 * m_gap_ns, close_gap_ns) / 1000)
                                             : 0,
                     std::memory_order_relaxed);
    const uint32_t gen = ++m_gen;
    m_fn.store(fn, std::memory_order_relaxed);
    m_ctx.store(ctx, std::memory_order_relaxed);
    m_first.store(first, std::memory_order_relaxed);
    m_finished.store(0, std::memory_order_relaxed);
    m_next.store(batch_word(gen, n, 0), std::memory_order_release);
    // Sequentially consistent with a worker's m_sleepers before it sleeps: either it sees this
    // batch, or this sees it sleeping and calls it.
    m_posted_gen.store(gen);
    if (m_sleepers.load() != 0) {
        { std::lock_guard<std::mutex> g(m_mutex); }
        wake_sleepers();
    }
    return gen;
}

void crypto_pool::finish_shared(uint32_t gen, unsigned first, unsigned n, item_fn fn, void* ctx) {
    if (m_caller_takes)
        take_items(gen, first, fn, ctx, 0);
    const auto done = [&] { return m_finished.load(std::memory_order_acquire) == n; };
    if (!spin_until(done, caller_spin)) {
        // A worker holding an item was preempted: sleep until it is done.
        std::unique_lock<std::mutex> g(m_mutex);
        m_caller_sleeps.store(true);
        m_done.wait(g, [&] { return m_finished.load() == n; });
        m_caller_sleeps.store(false);
    }
}

void crypto_pool::aside(aside_fn fn, void* ctx, channel ch) {
    settle(ch);
    ++m_aside_jobs;
    // Handed over only to a worker that is awake: while batches follow closely the workers watch
    // through the gaps (m_watch_us); waking one for a job would cost the system call it saves.
    if (!hands_aside() || (!m_aside_always && m_sleepers.load() == workers())) {
        fn(ctx);
        return;
    }
    aside_slot& s = m_aside[ch];
    s.fn.store(fn, std::memory_order_relaxed);
    s.ctx.store(ctx, std::memory_order_relaxed);
    // Sequentially consistent with a worker's m_sleepers: a worker about to sleep sees the job,
    // or this sees it asleep. A job nobody takes is run by settle().
    s.state.store(aside_waiting);
    const unsigned sleepers = m_sleepers.load();
    if (m_aside_always && sleepers != 0) {
        { std::lock_guard<std::mutex> g(m_mutex); }
        wake_sleepers();
    } else if (sleepers == workers()) {
        take_aside(ch, false); // they all went to sleep meanwhile: nobody would take it soon
    }
}

bool crypto_pool::job_waiting() const {
    // Sequentially consistent: a worker's check before it sleeps pairs with aside()'s look at
    // the sleepers.
    for (const aside_slot& s : m_aside)
        if (s.state.load() == aside_waiting)
            return true;
    return false;
}

bool crypto_pool::hands_aside() const {
    return !m_threads.empty() &&
           (m_aside_always ||
            (m_demand.engaged() && m_watch_us.load(std::memory_order_relaxed) != 0));
}

bool crypto_pool::take_aside(channel ch, bool by_worker) {
    aside_slot& s = m_aside[ch];
    uint32_t w = aside_waiting;
    if (!s.state.compare_exchange_strong(w, aside_running, std::memory_order_acq_rel))
        return false;
    if (by_worker)
        m_aside_handed.fetch_add(1, std::memory_order_relaxed);
    const aside_fn fn = s.fn.load(std::memory_order_relaxed);
    void* const ctx = s.ctx.load(std::memory_order_relaxed);
    fn(ctx);
    // Sequentially consistent with the caller's m_aside_settling: either it sees the job done
    // before it sleeps, or this sees it sleeping and wakes it under the mutex.
    s.state.store(aside_idle);
    if (m_aside_settling.load()) {
        std::lock_guard<std::mutex> g(m_mutex);
        m_done.notify_all();
    }
    return true;
}

void crypto_pool::settle(channel ch) {
    aside_slot& s = m_aside[ch];
    if (s.state.load(std::memory_order_acquire) == aside_idle)
        return;
    // No worker has taken it yet: it runs here (unless a test wants every job on a worker).
    if (!m_aside_always && take_aside(ch, false))
        return;
    const auto done = [&] { return s.state.load(std::memory_order_acquire) == aside_idle; };
    if (spin_until(done, caller_spin))
        return;
    // The worker running it was preempted (or the system call blocks): sleep until it is done.
    std::unique_lock<std::mutex> g(m_mutex);
    m_aside_settling.store(true);
    m_done.wait(g, [&] { return s.state.load() == aside_idle; });
    m_aside_settling.store(false);
}

void crypto_pool::settle() {
    for (unsigned ch = 0; ch < aside_channels; ++ch)
        settle(channel(ch));
}

void crypto_pool::worker(unsigned lane) {
    crash_thread_init();
    os::name_thread(("tv-crypto-" + std::to_string(lane)).c_str());
    uint32_t seen = 0, called = 0;
    bool watch_long = false; // woken by expect(): watch while the batch is gathered
    for (;;) {
        // Takes a waiting job of either channel; false when another thread took it first.
        const auto take_job = [&] {
            for (unsigned ch = 0; ch < aside_channels; ++ch)
                if (take_aside(channel(ch), true))
                    return true;
            return false;
        };
        // Items added to the batch this worker took part in (append()) are taken like a new one.
        const auto take_added = [&] {
            if (!items_left(seen))
                return false;
            take_items(seen, m_first.load(std::memory_order_relaxed),
                       m_fn.load(std::memory_order_relaxed), m_ctx.load(std::memory_order_relaxed),
                       lane);
            return true;
        };
        // Whether the watch ended on something to do rather than at its end.
        bool stirred;
        if (watch_long)
            stirred = spin_until(
                [&] {
                    return m_posted_gen.load(std::memory_order_acquire) != seen ||
                           !m_expecting.load(std::memory_order_relaxed) || items_left(seen) ||
                           job_waiting();
                },
                worker_spin_called);
        else
            stirred = spin_until(
                [&] {
                    return m_posted_gen.load(std::memory_order_acquire) != seen ||
                           items_left(seen) || job_waiting();
                },
                std::chrono::microseconds(std::max(m_min_watch_us.load(std::memory_order_relaxed),
                                                   m_watch_us.load(std::memory_order_relaxed))));
        if (take_added())
            continue;
        // A batch first (the caller waits for it), then a job.
        if (m_posted_gen.load(std::memory_order_acquire) == seen && job_waiting() && take_job())
            continue; // then watch on as before
        watch_long = false;
        if (stirred && m_posted_gen.load(std::memory_order_acquire) == seen)
            // Another thread was first to the job or the items that ended the watch: the next
            // batch follows as closely, so watch on for it rather than sleep until it is posted
            // (a wake-up costs the caller a system call, and this worker the batch's start).
            continue;
        if (m_posted_gen.load(std::memory_order_acquire) == seen) {
            std::unique_lock<std::mutex> g(m_mutex);
            if (m_called == called && !job_waiting()) {
                m_sleeps.fetch_add(1, std::memory_order_relaxed);
                m_sleepers.fetch_add(1);
                m_work.wait(g, [&] {
                    return m_stop.load() || m_posted_gen.load() != seen || m_called != called ||
                           items_left(seen) || job_waiting();
                });
                m_sleepers.fetch_sub(1);
            }
            called = m_called;
            if (m_stop.load())
                return;
            if (items_left(seen)) {
                g.unlock();
                take_added();
                continue;
            }
            if (job_waiting()) {
                g.unlock(); // a job's end takes the mutex to wake a settling caller
                take_job();
                continue;
            }
            if (m_posted_gen.load() == seen) {
                // Called for a batch that is being gathered: watch for it.
                watch_long = true;
                continue;
            }
        }
        if (m_stop.load())
            return;
        // The batch's function, context and first item were written before its number: read
        // after it, they belong to it (or to a later batch, whose items take_items then never
        // takes).
        const uint32_t gen = m_posted_gen.load(std::memory_order_acquire);
        seen = gen;
        take_items(gen, m_first.load(std::memory_order_relaxed),
                   m_fn.load(std::memory_order_relaxed), m_ctx.load(std::memory_order_relaxed),
                   lane);
    }
}

} // namespace tv
