// Waits until another thread of this process sleeps in the kernel on a lock (a futex wait), so a
// test can tell "it is waiting for the lock" from "it has not got there yet" without sleeping.
#pragma once

#include <atomic>

namespace tv::test {

// The calling thread's kernel id, for blocked_on_futex.
int this_thread_id();

// True when thread tid sleeps inside the system call numbered call (SYS_openat, SYS_write, ...).
bool asleep_in_call(int tid, long call);
// True when thread tid is inside the futex system call.
bool blocked_on_futex(int tid);

// Waits, with no limit of its own, until the thread whose id lands in tid is blocked on a futex or
// says it got past the point where it should have blocked (finished).
void wait_until_blocked(const std::atomic<int>& tid, const std::atomic<bool>& finished);

} // namespace tv::test
