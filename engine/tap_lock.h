// The tap lock: the one lock of the engine's packet tables, shared by loop 0 and loop 1.
#pragma once

#include "foundation/thread_annotations.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tv {

// Guards what loop 1 reads for every packet and loop 0 changes: the adapter's peer and route
// tables, every peer record's associations, relay MAC, address and state, the datagram path's SPI
// index and options, the session's rate copies. Owned by the session (beside the tables it
// guards) and lent to the adapter, so that the packet path locks whether or not there is an
// adapter. Re-entrant for the thread that holds it.
//
// Order: a loop's own lock, then the tap lock. Loop 1 holds its loop lock through a pass and takes
// the tap lock inside it, so a thread that holds the tap lock never waits for loop 1 (its lock,
// fdl_remove of a loop-1 entry, closing the shared UDP socket); assert_not_held says so where it
// matters. A broken rule aborts with the place named.
class TV_CAPABILITY("tap lock") tap_lock {
public:
    // A test's window onto the lock: called by the holding thread after every lock and before
    // every unlock, with the depth it has then (1 = outermost).
    class watcher {
    public:
        virtual ~watcher() = default;
        virtual void on_locked(int depth) = 0;
        virtual void on_unlocking(int depth) = 0;
    };

    // Each returns the calling thread's depth after the call.
    int lock() TV_ACQUIRE();
    int unlock() TV_RELEASE();

    bool held_by_me() const {
        return m_owner.load(std::memory_order_relaxed) == std::this_thread::get_id();
    }
    // Whether the calling thread holds any tap lock (there is one per session).
    static bool any_held_by_me();
    // Abort when the calling thread does not hold this lock / holds it / holds any tap lock.
    void assert_held(const char* where) const TV_ASSERT_CAPABILITY(this);
    void assert_not_held(const char* where) const;
    static void assert_none_held(const char* where);

    void set_watcher(watcher* w) { m_watcher = w; }

    // Runs fn on the calling thread once its outermost hold ends, after the lock is let go; at
    // once when the thread does not hold it. For what must not run under the lock, such as the
    // listeners' events: a listener may write to another process, or wait for loop 1.
    void after_release(std::function<void()> fn);

    // fn(ctx) runs on the holding thread before each outermost release, the lock still held:
    // work the holder left running beside it with what the lock guards (datagrams the crypto
    // workers seal with a peer's associations) ends before another thread may change that. Set
    // and cleared by a thread that holds the lock; it runs on every thread's release, so it
    // must cost next to nothing when there is no such work.
    void set_before_release(void (*fn)(void* ctx), void* ctx);

    // Holds the lock for a scope.
    class TV_SCOPED_CAPABILITY guard {
    public:
        explicit guard(tap_lock& l) TV_ACQUIRE(l) : m_lock(l) { m_lock.lock(); }
        ~guard() TV_RELEASE() { m_lock.unlock(); }
        guard(const guard&) = delete;
        guard& operator=(const guard&) = delete;

    private:
        tap_lock& m_lock;
    };

private:
    std::mutex m_mutex;
    std::atomic<std::thread::id> m_owner{};
    int m_depth = 0; // changed only by the owner
    watcher* m_watcher = nullptr;
    std::vector<std::function<void()>> m_after; // changed only by the owner
    void (*m_before_fn)(void*) = nullptr;       // read and changed by the holder only
    void* m_before_ctx = nullptr;
};

} // namespace tv
