// Thread ids and system-call state from /proc.
#include "tests/support/thread_blocked.h"

#include <fstream>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace tv::test {

int this_thread_id() { return int(::syscall(SYS_gettid)); }

bool asleep_in_call(int tid, long call) {
    // The syscall file holds "running" while the thread runs, else the number of the call it
    // sleeps in and its arguments.
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long nr = -1;
    return (f >> nr) && nr == call;
}

bool blocked_on_futex(int tid) { return asleep_in_call(tid, SYS_futex); }

void wait_until_blocked(const std::atomic<int>& tid, const std::atomic<bool>& finished) {
    while (!finished.load() && (tid.load() == 0 || !blocked_on_futex(tid.load())))
        std::this_thread::yield();
}

} // namespace tv::test
