// Forked copies of the test process.
#include "tests/support/forked.h"

#include <chrono>
#include <csignal>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tv::test {

namespace {

// Runs a function in a forked copy of the test and reports how the copy ended, by exit code or by
// signal. The killing variants poll a condition in the parent, then send SIGKILL and reap the
// child.
forked_end ended(int status) {
    forked_end e;
    if (WIFSIGNALED(status))
        e.signal = WTERMSIG(status);
    else
        e.exit_code = WEXITSTATUS(status);
    return e;
}

forked_end reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    return ended(status);
}

} // namespace

// Only the low 8 bits of fn's result survive, so 256 reads as 0.
forked_end run_forked(const std::function<int()>& fn) {
    pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(fn());
    return pid < 0 ? forked_end{} : reap(pid);
}

forked_end run_forked_and_kill_when(const std::function<void()>& fn,
                                    const std::function<bool()>& ready) {
    pid_t pid = ::fork();
    if (pid == 0) {
        fn();
        ::_exit(0);
    }
    if (pid < 0)
        return {};
    for (;;) {
        // ready runs in the parent, so it must watch something both processes share, such as a
        // file.
        if (ready()) {
            ::kill(pid, SIGKILL);
            return reap(pid);
        }
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid)
            return ended(status);
        ::usleep(100);
    }
}

forked_end run_forked_and_kill(const std::function<void()>& fn, unsigned delay_us) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(delay_us);
    return run_forked_and_kill_when(fn, [end] { return std::chrono::steady_clock::now() >= end; });
}

void limit_file_size(size_t bytes) {
    ::signal(SIGXFSZ, SIG_IGN);
    // With the signal ignored, writes past the limit fail with EFBIG. Lowering the hard limit too
    // means an unprivileged process cannot raise it again.
    rlimit lim{bytes, bytes};
    ::setrlimit(RLIMIT_FSIZE, &lim);
}

} // namespace tv::test
