// The two event loops: the entry table, its compaction, the dispatch pass and posted work.
#include "foundation/fdl.h"

#include "foundation/clock.h"
#include "foundation/log.h"
#include "foundation/os/poller.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace tv {

namespace {

[[noreturn]] void broken(uint32_t loop, const char* what, const char* where) {
    log_printf("fdl: loop %u: %s in %s\n", loop, what, where);
    std::fprintf(stderr, "fdl: loop %u: %s in %s\n", loop, what, where);
    std::abort();
}

// A loop's re-entrant lock that knows its holder, for the loop rules' checks.
class loop_lock {
public:
    explicit loop_lock(uint32_t loop) : m_loop(loop) {}
    void lock() {
        if (held_by_me()) {
            ++m_depth;
            return;
        }
        // The loop may be waiting for the inner lock this thread holds.
        if (fdl_inner_locks_held > 0)
            broken(m_loop, "lock taken under the tap lock", "fdl");
        m_mutex.lock();
        m_owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
        m_depth = 1;
    }
    void unlock() {
        if (--m_depth == 0) {
            m_owner.store(std::thread::id(), std::memory_order_relaxed);
            m_mutex.unlock();
        }
    }
    bool held_by_me() const {
        return m_owner.load(std::memory_order_relaxed) == std::this_thread::get_id();
    }

private:
    std::mutex m_mutex;
    std::atomic<std::thread::id> m_owner{};
    int m_depth = 0; // changed only by the holder
    uint32_t m_loop;
};

// One loop: the table of entry pointers, the descriptors watched for them, the posted work.
struct loop_state {
    explicit loop_state(uint32_t n) : lock(n) {}
    loop_lock lock;
    // The thread of the latest round (see fdl_on_loop).
    std::atomic<std::thread::id> runner{};
    std::array<fdl_entry*, fdl_capacity> slots{};
    uint32_t count = 0; // slots in use, including empty ones not yet compacted
    int depth = 0;      // dispatch passes running (nested rounds); compaction waits for 0
    os::poller poller;
    std::atomic<uint64_t> waited_ns{0}; // see fdl_waited_ns
    // Descriptor -> the entries that watch it (as socket or as extra descriptor).
    std::unordered_map<int, std::vector<fdl_entry*>> watchers;

    std::mutex post_lock;
    std::vector<std::function<void()>> posted;

    std::vector<std::pair<void (*)(void*), void*>> settlers; // under lock
};

std::array<loop_state, fdl_loops>& loops() {
    static_assert(fdl_loops == 2);
    // Never destroyed: entries of static objects may still be removed during exit.
    static auto* l = new std::array<loop_state, fdl_loops>{loop_state(0), loop_state(1)};
    return *l;
}

loop_state* find_loop(uint32_t n) { return n < fdl_loops ? &loops()[n] : nullptr; }

uint32_t socket_want(uint32_t interest) {
    return ((interest & fdl_readable) ? os::ready_in : 0u) |
           ((interest & (fdl_writable | fdl_connect_failed)) ? os::ready_out : 0u);
}

// Sets the epoll interest of one descriptor to the union of what its entries want.
bool sync_fd(loop_state& L, int fd) {
    auto it = L.watchers.find(fd);
    uint32_t want = 0;
    if (it != L.watchers.end()) {
        for (fdl_entry* e : it->second) {
            if (e->m_reg_socket == fd)
                want |= socket_want(e->interest);
            if (e->m_reg_extra == fd)
                want |= os::ready_in;
        }
        if (it->second.empty())
            L.watchers.erase(it);
    }
    return L.poller.watch(fd, want);
}

void watch_fd(loop_state& L, int fd, fdl_entry* e) {
    auto& v = L.watchers[fd];
    if (std::find(v.begin(), v.end(), e) == v.end())
        v.push_back(e);
}

void unwatch_fd(loop_state& L, int fd, fdl_entry* e) {
    auto it = L.watchers.find(fd);
    if (it == L.watchers.end())
        return;
    auto& v = it->second;
    v.erase(std::remove(v.begin(), v.end(), e), v.end());
    sync_fd(L, fd);
}

// Fills empty slots with the last counted entries. Only outside a dispatch pass, so that a pass
// (or a nested one) never sees entries move under it.
void compact(loop_state& L) {
    uint32_t i = 0;
    while (i < L.count) {
        if (L.slots[i] != nullptr) {
            ++i;
            continue;
        }
        --L.count;
        L.slots[i] = L.slots[L.count];
        L.slots[L.count] = nullptr;
        if (L.slots[i] != nullptr)
            L.slots[i]->m_slot.store(static_cast<int32_t>(i), std::memory_order_relaxed);
    }
}

// Brings the descriptors the loop watches for the entry in line with its fields.
int apply(loop_state& L, fdl_entry& e) {
    bool ok = true;
    if (e.m_reg_socket != e.socket) {
        int old = e.m_reg_socket;
        e.m_reg_socket = e.socket;
        if (old >= 0)
            unwatch_fd(L, old, &e);
        if (e.socket >= 0)
            watch_fd(L, e.socket, &e);
    }
    if (e.m_reg_extra != e.extra) {
        int old = e.m_reg_extra;
        e.m_reg_extra = e.extra;
        if (old >= 0)
            unwatch_fd(L, old, &e);
        if (e.extra >= 0)
            watch_fd(L, e.extra, &e);
    }
    if (e.m_reg_socket >= 0)
        ok = sync_fd(L, e.m_reg_socket) && ok;
    if (e.m_reg_extra >= 0 && e.m_reg_extra != e.m_reg_socket)
        ok = sync_fd(L, e.m_reg_extra) && ok;
    if (!ok) {
        log_printf("fdl: cannot watch descriptor %d/%d on loop %u\n", e.m_reg_socket, e.m_reg_extra,
                   e.m_loop);
        return -1;
    }
    return 0;
}

// The wait's report of descriptor fd, if it has one.
const os::ready_fd* reported(const std::vector<os::ready_fd>& ready, int fd) {
    auto it = std::lower_bound(ready.begin(), ready.end(), fd,
                               [](const os::ready_fd& r, int v) { return r.fd < v; });
    return it != ready.end() && it->fd == fd ? &*it : nullptr;
}

// What happened on the entry's descriptors, checked now (the wait's report may be stale) unless
// the entry takes the report as it is.
uint32_t what_happened(const fdl_entry& e, const std::vector<os::ready_fd>& ready) {
    uint32_t happened = 0;
    int s = e.m_reg_socket;
    uint32_t want = socket_want(e.interest);
    const os::ready_fd* rs = s >= 0 && want != 0 ? reported(ready, s) : nullptr;
    if (rs) {
        uint32_t r = e.trust_wait ? rs->flags & (want | os::ready_err | os::ready_hup)
                                  : os::ready_now(s, want);
        // A failed connect shows as POLLERR while the socket's error is pending. The error is not
        // read here: reading SO_ERROR clears it, and the socket's owner reports it.
        if ((e.interest & fdl_connect_failed) && (r & os::ready_err)) {
            happened = fdl_connect_failed;
        } else {
            if (r & (os::ready_in | os::ready_hup | os::ready_err))
                happened |= fdl_readable;
            if (r & os::ready_out)
                happened |= fdl_writable;
        }
    }
    int x = e.m_reg_extra;
    if (x >= 0 && reported(ready, x) && (os::ready_now(x, os::ready_in) & os::ready_in))
        happened |= fdl_extra;
    return happened;
}

void run_posted(loop_state& L) {
    std::vector<std::function<void()>> work;
    {
        std::lock_guard<std::mutex> g(L.post_lock);
        work.swap(L.posted);
    }
    for (auto& fn : work)
        fn();
}

std::atomic<bool> g_quit{false};
// The installed saver and the earliest time of its next save. Both belong to the installation: a
// saver installed later (another configuration, or a test after another) owes nothing to the
// spacing of the one before.
deferred_saver* g_saver = nullptr;
uint64_t g_next_save_ms = 0;

} // namespace

int32_t fdl_handler::wait_period(const fdl_entry& entry) { return entry.period; }

fdl_entry::~fdl_entry() {
    if (registered())
        fdl_remove(*this);
}

void fdl_init() {
    // A fresh start: no round has run yet, so the thread that starts the loops is on them. (Tests
    // start the loops again in one process, on threads of their own.)
    for (loop_state& L : loops())
        L.runner.store(std::thread::id(), std::memory_order_relaxed);
}

bool fdl_held(uint32_t loop) {
    loop_state* L = find_loop(loop);
    return L != nullptr && L->lock.held_by_me();
}

bool fdl_on_loop(uint32_t loop) {
    loop_state* L = find_loop(loop);
    if (L == nullptr)
        return false;
    const std::thread::id runner = L->runner.load(std::memory_order_relaxed);
    return runner == std::thread::id() || runner == std::this_thread::get_id() ||
           L->lock.held_by_me();
}

void fdl_assert_on_loop(uint32_t loop, const char* where) {
    if (!fdl_on_loop(loop))
        broken(loop, "called from another thread", where);
}

void fdl_assert_held(uint32_t loop, const char* where) {
    if (!fdl_held(loop))
        broken(loop, "lock not held", where);
}

void fdl_assert_not_held(uint32_t loop, const char* where) {
    if (fdl_held(loop))
        broken(loop, "lock held", where);
}

fdl_guard::fdl_guard(uint32_t loop) : m_loop(loop) {
    if (loop_state* L = find_loop(loop)) {
        L->lock.lock();
        for (auto& [fn, ctx] : L->settlers)
            fn(ctx);
    }
}

void fdl_add_settler(uint32_t loop, void (*fn)(void*), void* ctx) {
    if (loop_state* L = find_loop(loop)) {
        std::lock_guard<loop_lock> g(L->lock);
        L->settlers.emplace_back(fn, ctx);
    }
}

void fdl_remove_settler(uint32_t loop, void* ctx) {
    if (loop_state* L = find_loop(loop)) {
        std::lock_guard<loop_lock> g(L->lock);
        std::erase_if(L->settlers, [ctx](const auto& s) { return s.second == ctx; });
    }
}

fdl_guard::~fdl_guard() {
    if (loop_state* L = find_loop(m_loop))
        L->lock.unlock();
}

int fdl_add(fdl_entry& e) {
    loop_state* L = find_loop(e.loop);
    if (L == nullptr) {
        log_printf("fdl: no loop %u\n", e.loop);
        return -1;
    }
    std::lock_guard<loop_lock> g(L->lock);
    if (e.registered()) {
        if (e.m_loop == e.loop)
            return fdl_modify(e);
        fdl_remove(e); // moved to the other loop
    }
    if (L->count == fdl_capacity && L->depth == 0)
        compact(*L);
    if (L->count == fdl_capacity) {
        log_printf("fdl: loop %u is full (%u entries)\n", e.loop, fdl_capacity);
        return -1;
    }
    L->slots[L->count] = &e;
    e.m_slot.store(static_cast<int32_t>(L->count), std::memory_order_relaxed);
    e.m_loop = e.loop;
    e.m_reg_socket = -1;
    e.m_reg_extra = -1;
    ++L->count;
    return apply(*L, e);
}

int fdl_modify(fdl_entry& e) {
    if (!e.registered())
        return 0;
    loop_state& L = loops()[e.m_loop];
    std::lock_guard<loop_lock> g(L.lock);
    if (!e.registered())
        return 0;
    return apply(L, e);
}

void fdl_remove(fdl_entry& e) {
    if (!e.registered())
        return;
    loop_state& L = loops()[e.m_loop];
    std::lock_guard<loop_lock> g(L.lock);
    if (!e.registered())
        return;
    L.slots[static_cast<uint32_t>(e.m_slot.load(std::memory_order_relaxed))] = nullptr;
    e.m_slot.store(-1, std::memory_order_relaxed);
    int s = e.m_reg_socket, x = e.m_reg_extra;
    e.m_reg_socket = e.m_reg_extra = -1;
    if (s >= 0)
        unwatch_fd(L, s, &e);
    if (x >= 0)
        unwatch_fd(L, x, &e);
}

namespace {

// The round's longest wait (see fdl_round_wait_ms); under the loop's lock.
int round_wait_ms(const loop_state& L, int ms) {
    int cap = std::clamp(ms, 0, fdl_longest_wait_ms);
    for (uint32_t i = 0; i < L.count && cap > 0; ++i) {
        const fdl_entry* e = L.slots[i];
        if (e == nullptr || e->period < 0)
            continue;
        const int32_t us = e->handler != nullptr ? e->handler->wait_period(*e) : e->period;
        if (us >= 0)
            cap = std::min(cap, std::max(fdl_max_wait_ms, int(us / 1000)));
    }
    return cap;
}

} // namespace

int fdl_round_wait_ms(int ms, uint32_t loop) {
    loop_state* L = find_loop(loop);
    if (L == nullptr)
        return 0;
    std::lock_guard<loop_lock> g(L->lock);
    return round_wait_ms(*L, ms);
}

void fdl_wait(int ms, uint32_t loop) {
    loop_state* L = find_loop(loop);
    if (L == nullptr)
        return;
    L->runner.store(std::this_thread::get_id(), std::memory_order_relaxed);
    int wait_ms;
    {
        std::lock_guard<loop_lock> g(L->lock);
        if (L->depth == 0)
            compact(*L);
        wait_ms = round_wait_ms(*L, ms);
    }
    std::vector<os::ready_fd> ready;
    const auto before = std::chrono::steady_clock::now();
    L->poller.wait(wait_ms, ready);
    L->waited_ns.fetch_add(uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now() - before)
                                        .count()),
                           std::memory_order_relaxed);
    std::sort(ready.begin(), ready.end(),
              [](const os::ready_fd& a, const os::ready_fd& b) { return a.fd < b.fd; });

    std::lock_guard<loop_lock> g(L->lock);
    ++L->depth;
    // Entries added during the pass lie behind this count and are served next round.
    const uint32_t n = L->count;
    for (uint32_t i = 0; i < n; ++i) {
        fdl_entry* e = L->slots[i];
        if (e == nullptr)
            continue;
        uint32_t happened = what_happened(*e, ready);
        if (e->handler != nullptr && (happened != 0 || e->period != -1))
            e->handler->on_event(*e, e->interest & happened); // e may be gone after this
    }
    --L->depth;
    run_posted(*L);
}

uint64_t fdl_waited_ns(uint32_t loop) {
    loop_state* L = find_loop(loop);
    return L != nullptr ? L->waited_ns.load(std::memory_order_relaxed) : 0;
}

void fdl_post(uint32_t loop, std::function<void()> fn) {
    loop_state* L = find_loop(loop);
    if (L == nullptr)
        return;
    {
        std::lock_guard<std::mutex> g(L->post_lock);
        L->posted.push_back(std::move(fn));
    }
    L->poller.wake();
}

void fdl_wake(uint32_t loop) {
    if (loop_state* L = find_loop(loop))
        L->poller.wake();
}

int fdl_descriptor(uint32_t loop) {
    loop_state* L = find_loop(loop);
    return L != nullptr ? L->poller.fd() : -1;
}

void fdl_set_saver(deferred_saver* s) {
    g_saver = s;
    g_next_save_ms = 0;
}

void fdl_post_quit() {
    g_quit.store(true);
    fdl_wake(0);
}

bool fdl_gui_round(int wait_ms) {
    fdl_wait(wait_ms, 0);
    if (g_quit.exchange(false))
        return false;
    if (g_saver != nullptr && g_saver->save_requested() && clock_ms() >= g_next_save_ms) {
        log_printf("saved\n");
        g_saver->save();
        g_next_save_ms = clock_ms() + 2000;
    }
    return true;
}

} // namespace tv
