// Thread ids and system-call state from /proc.
#include "tests/support/thread_blocked.h"

#include <fstream>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace tv::test {

int this_thread_id() { return int(::syscall(SYS_gettid)); }

bool blocked_on_futex(int tid) {
    // The first field of the syscall file is the number of the call the thread is in.
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long nr = -1;
    return (f >> nr) && nr == SYS_futex;
}

void wait_until_blocked(const std::atomic<int>& tid, const std::atomic<bool>& finished) {
    while (!finished.load() && (tid.load() == 0 || !blocked_on_futex(tid.load())))
        std::this_thread::yield();
}

} // namespace tv::test
