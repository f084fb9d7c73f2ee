// The tap lock: a re-entrant mutex that knows its holder, and the checks built on that.
#include "engine/tap_lock.h"

#include "foundation/log.h"

#include <cstdio>
#include <cstdlib>

namespace tv {

namespace {
// Tap locks the calling thread holds, counted once per outermost lock.
thread_local int t_held = 0;

[[noreturn]] void broken(const char* what, const char* where) {
    log_printf("tap lock: %s in %s\n", what, where);
    std::fprintf(stderr, "tap lock: %s in %s\n", what, where);
    std::abort();
}
} // namespace

int tap_lock::lock() {
    if (!held_by_me()) {
        m_mutex.lock();
        m_owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
        ++t_held;
    }
    int d = ++m_depth;
    if (m_watcher)
        m_watcher->on_locked(d);
    return d;
}

int tap_lock::unlock() {
    if (!held_by_me())
        broken("unlocked by a thread that does not hold it", "unlock");
    if (m_watcher)
        m_watcher->on_unlocking(m_depth);
    int d = --m_depth;
    if (d == 0) {
        --t_held;
        m_owner.store(std::thread::id(), std::memory_order_relaxed);
        m_mutex.unlock();
    }
    return d;
}

bool tap_lock::any_held_by_me() { return t_held > 0; }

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
