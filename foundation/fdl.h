// The two event loops: registrations of sockets and waitable descriptors, served one round at a
// time.
#pragma once

#include "foundation/fd.h"

#include <atomic>
#include <cstdint>
#include <functional>

namespace tv {

// Interest and event bits of an fdl_entry.
constexpr uint32_t fdl_readable = 1; // data, an incoming connection, or the peer closed
constexpr uint32_t fdl_writable = 2; // writable, or a non-blocking connect succeeded
constexpr uint32_t fdl_connect_failed =
    4;                             // a non-blocking connect failed (the socket's error != 0)
constexpr uint32_t fdl_extra = 16; // the extra descriptor is readable (an event was set)

constexpr uint32_t fdl_loops = 2;       // loop 0: control plane; loop 1: data plane
constexpr uint32_t fdl_capacity = 1024; // entries per loop; fdl_add refuses more
constexpr int fdl_max_wait_ms = 10;     // the longest a round waits while an entry wants every pass
constexpr int fdl_idle_wait_ms = 100;   // the longest the program's own loop threads ask for
constexpr int fdl_longest_wait_ms = 1000; // no round waits longer, whatever is asked

struct fdl_entry;

// What an fdl_entry calls. on_event runs on the loop's own thread with the loop's lock held;
// bits = the entry's interest AND what happened (0 for a periodic call with nothing to report).
class fdl_handler {
public:
    virtual ~fdl_handler() = default;
    virtual void on_event(fdl_entry& entry, uint32_t bits) = 0;
    // For a periodic entry: how long, in microseconds, the loop may wait before calling it again,
    // asked just before every wait on the thread that waits, under the loop's lock. The default is
    // the entry's period; an owner whose timers are all far off returns more (still no round waits
    // longer than fdl_longest_wait_ms), one with nothing timed returns -1 (the entry then does not
    // bound the wait, though it is still called on every pass).
    virtual int32_t wait_period(const fdl_entry& entry);
};

// One registration with a loop, embedded in the object that registers it; the loop only points to
// it. Set the public fields, then fdl_add. The destructor removes a still-registered entry, so an
// entry never outlives its registration; owners still remove it before their own state goes away.
struct fdl_entry {
    fdl_handler* handler = nullptr; // null: never called
    uint32_t loop = 0;              // 0 or 1
    int socket = -1;                // socket or other descriptor; -1 = none
    uint32_t interest = 0;          // fdl_readable | fdl_writable | fdl_connect_failed | fdl_extra
    // -1 = none. Any other value: called on every dispatch pass, and no round of the loop waits
    // longer than this many microseconds for an event (never less than fdl_max_wait_ms; 0 = as
    // often as that), or than the handler's wait_period for it. An idle loop wakes only as often
    // as its periodic entries need.
    int32_t period = -1;
    int extra = -1; // extra waitable descriptor (e.g. waitable_event::fd()); -1 = none
    // The socket's readiness is taken from the wait as it reported it, without a second check of
    // the descriptor before the handler runs (a system call per pass). For an owner that reads a
    // non-blocking descriptor until it would block: a report an earlier handler of the same pass
    // made stale costs it one read that finds nothing.
    bool trust_wait = false;

    fdl_entry() = default;
    fdl_entry(fdl_handler* h, uint32_t loop_no) : handler(h), loop(loop_no) {}
    ~fdl_entry();
    fdl_entry(const fdl_entry&) = delete;
    fdl_entry& operator=(const fdl_entry&) = delete;

    bool registered() const { return m_slot.load(std::memory_order_relaxed) >= 0; }

    // Loop bookkeeping; written only under the loop's lock. The slot is also read without it, as a
    // first check that the lock then repeats (compaction renumbers slots while other threads may
    // look), hence atomic; relaxed order suffices because of the repeat.
    std::atomic<int32_t> m_slot{-1};
    uint32_t m_loop = 0;
    int m_reg_socket = -1;
    int m_reg_extra = -1;
};

// Creates both loops. Called once at start-up before anything registers; calling it again only
// forgets which threads ran the loops' last rounds.
void fdl_init();

// Loop rules. A loop's lock is re-entrant; its thread holds it through every dispatch pass, so
// handlers and posted work run with it held. Another thread takes it only through fdl_guard.
//
// Whether the calling thread holds the loop's lock.
bool fdl_held(uint32_t loop);
// Whether the calling thread may touch the loop's state: it runs the loop (the thread of the
// loop's latest round; any thread before the first) or holds the loop's lock.
bool fdl_on_loop(uint32_t loop);
// Each aborts, naming the place, when its rule is broken: the caller is on the loop / holds its
// lock / does not hold it. Cheap (a thread-id compare): fit for the packet path.
void fdl_assert_on_loop(uint32_t loop, const char* where);
void fdl_assert_held(uint32_t loop, const char* where);
void fdl_assert_not_held(uint32_t loop, const char* where);

// Locks ranked below the loops' (the engine's tap lock) count their outermost holds here. A loop
// takes such a lock inside its pass, so a thread that holds one must never wait for a loop's lock:
// taking a loop's lock it does not already hold aborts. Changed only by the lock's own code.
inline thread_local int fdl_inner_locks_held = 0;

// Work a loop may leave in flight beyond its pass (a batch of datagrams a crypto worker sends for
// it): fn(ctx) finishes it, and runs each time a thread takes the loop's lock through fdl_guard,
// before the guard's scope begins, so that what the thread then changes (a socket it closes, an
// object it destroys) is no longer in use. Called with the loop's lock held. Any thread; a context
// is registered once.
void fdl_add_settler(uint32_t loop, void (*fn)(void* ctx), void* ctx);
void fdl_remove_settler(uint32_t loop, void* ctx);

// Holds a loop's lock for a scope: the one way to take it outside the loop's own pass. The loop's
// settlers run first.
class fdl_guard {
public:
    explicit fdl_guard(uint32_t loop);
    ~fdl_guard();
    fdl_guard(const fdl_guard&) = delete;
    fdl_guard& operator=(const fdl_guard&) = delete;

private:
    uint32_t m_loop;
};

// Registers the entry with the loop its loop field names and applies its interest. Returns 0, or -1
// when the loop is full (fdl_capacity), the loop number is invalid or the descriptor cannot be
// watched (logged). Adding an entry that is already registered is a modify. Any thread.
int fdl_add(fdl_entry& e);
// Applies the entry's current interest (and socket/extra, if they changed). 0 on success, -1 when
// the descriptor cannot be watched; 0 for an entry that is not registered. Any thread.
int fdl_modify(fdl_entry& e);
// Unregisters the entry; nothing for an entry that is not registered. Once it returns, the entry's
// handler is not called again (from another thread it waits for a running pass to end). Any thread.
void fdl_remove(fdl_entry& e);

// One round of a loop: compact the table, wait for any descriptor of the loop at most
// fdl_round_wait_ms(ms, loop), then run one dispatch pass (every round dispatches, so periodic
// entries run even when nothing else is registered), then the work posted with fdl_post. ms = 0
// makes a round that does not block. Run only by the loop's own thread (a nested call from a
// handler is allowed).
void fdl_wait(int ms, uint32_t loop);
// How long a round of the loop asked for ms would wait at most for an event now: ms, but no longer
// than the shortest wait_period of the loop's periodic entries and never longer than
// fdl_longest_wait_ms. Any thread; the handlers' wait_period runs on it.
int fdl_round_wait_ms(int ms, uint32_t loop);

// Nanoseconds the loop has spent waiting for events since the process started (its rounds'
// waits; what is left of the time it was busy). Any thread.
uint64_t fdl_waited_ns(uint32_t loop);

// Runs fn on the loop's thread at the end of its next round, in posting order, under the loop's
// lock, and wakes the loop. The way every thread hands work to a loop. Any thread.
void fdl_post(uint32_t loop, std::function<void()> fn);
// Ends a running wait of the loop at once. Any thread.
void fdl_wake(uint32_t loop);

// A descriptor that is readable whenever the loop has something to do (a watched descriptor is
// ready, or work was posted), for a toolkit's own event loop to watch; then it runs fdl_wait(0,
// loop).
int fdl_descriptor(uint32_t loop);

// The deferred configuration save run by fdl_gui_round.
class deferred_saver {
public:
    virtual ~deferred_saver() = default;
    // The configuration exists, is loaded and a save is requested.
    virtual bool save_requested() = 0;
    virtual void save() = 0;
};
// Installs the saver (nullptr: none); its first save may come at once, the 2000 ms spacing counts
// from its own saves only. Loop 0's thread.
void fdl_set_saver(deferred_saver* s);

// One round of loop 0 on the user-interface thread: fdl_wait(wait_ms, 0), then the deferred save
// (at most once every 2000 ms, logged "saved\n"). False when fdl_post_quit was posted, else true.
// A toolkit that watches fdl_descriptor(0) itself runs it with wait_ms = 0.
bool fdl_gui_round(int wait_ms = fdl_idle_wait_ms);
// Makes the next fdl_gui_round return false. Any thread.
void fdl_post_quit();

// Listener of the address and route change watcher, called on loop 0.
class netchange_cb {
public:
    virtual ~netchange_cb() = default;
    virtual void on_addr_change() = 0;
    virtual void on_route_change() = 0;
};

// Watches the machine's IPv4 addresses and routes (rtnetlink) on loop 0 and tells its owner, at
// most once each per round, addresses first. Owned by whoever starts it; removes itself when
// destroyed.
class netchange_watcher : public fdl_handler {
public:
    explicit netchange_watcher(netchange_cb* owner) : m_owner(owner) {}
    ~netchange_watcher() override;
    // Opens the notification socket in the calling thread's network namespace and registers it.
    bool start();
    void on_event(fdl_entry& entry, uint32_t bits) override;

private:
    netchange_cb* m_owner;
    unique_fd m_sock;
    fdl_entry m_entry;
};

// Creates the process-wide watcher for the owner (once; never destroyed) and starts it. False when
// the notification socket could not be opened or registered.
bool watch_net_changes(netchange_cb* owner);

} // namespace tv
