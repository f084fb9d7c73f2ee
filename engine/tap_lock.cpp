// The tap lock: a re-entrant mutex that knows its holder, and the checks built on that.
#include "engine/tap_lock.h"

#include "foundation/fdl.h"
#include "foundation/log.h"

#include <cstdio>
#include <cstdlib>

namespace tv {

namespace {
[[noreturn]] void broken(const char* what, const char* where) {
    log_printf("tap lock: %s in %s\n", what, where);
    std::fprintf(stderr, "tap lock: %s in %s\n", what, where);
    std::abort();
}
} // namespace

// The analysis cannot follow a lock that counts its own depth.
int tap_lock::lock() TV_NO_THREAD_SAFETY_ANALYSIS {
    // Only the outermost hold takes the mutex, since std::mutex must not be locked again by its
    // holder. Relaxed order suffices: a thread can find its own id here only if it stored it
    // itself.
    if (!held_by_me()) {
        m_mutex.lock();
        m_owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
        ++fdl_inner_locks_held; // ranked below the loops' locks
    }
    int d = ++m_depth;
    if (m_watcher)
        m_watcher->on_locked(d);
    return d;
}

int tap_lock::unlock() TV_NO_THREAD_SAFETY_ANALYSIS {
    if (!held_by_me())
        broken("unlocked by a thread that does not hold it", "unlock");
    // Runs while the depth is still 1, so a nested lock and unlock inside the hook goes 1, 2, 1
    // and does not call it again.
    if (m_depth == 1 && m_before_fn)
        m_before_fn(m_before_ctx);
    if (m_watcher)
        m_watcher->on_unlocking(m_depth);
    int d = --m_depth;
    if (d == 0) {
        // The list is taken while the mutex still guards it; its functions run after the unlock,
        // in queued order, and may take the lock again.
        std::vector<std::function<void()>> after;
        if (!m_after.empty())
            after.swap(m_after);
        --fdl_inner_locks_held;
        // Cleared before the mutex is let go, or it could overwrite the next holder's id.
        m_owner.store(std::thread::id(), std::memory_order_relaxed);
        m_mutex.unlock();
        for (auto& fn : after)
            fn();
    }
    // The saved depth, because m_depth may already belong to another thread.
    return d;
}

void tap_lock::after_release(std::function<void()> fn) {
    if (held_by_me())
        m_after.push_back(std::move(fn));
    else
        fn();
}

void tap_lock::set_before_release(void (*fn)(void*), void* ctx) {
    assert_held("tap_lock::set_before_release");
    m_before_fn = fn;
    m_before_ctx = ctx;
}

bool tap_lock::any_held_by_me() { return fdl_inner_locks_held > 0; }

void tap_lock::assert_held(const char* where) const {
    if (!held_by_me())
        broken("not held", where);
}

void tap_lock::assert_not_held(const char* where) const {
    if (held_by_me())
        broken("held", where);
}

void tap_lock::assert_none_held(const char* where) {
    if (any_held_by_me())
        broken("held", where);
}

} // namespace tv
