// posix_spawn with standard output on a pipe, read with poll until the child ends or time runs out.
#include "foundation/process_output.h"

#include "foundation/log.h"
#include "foundation/os/spawn.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tv {

namespace {

// Closes a descriptor once.
struct fd_closer {
    int fd = -1;
    ~fd_closer() { reset(); }
    void reset() {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
};

process_result reap(pid_t pid, bool kill_first) {
    if (kill_first) {
        // The child leads its own group: what it started goes with it, and is not left behind
        // holding resources or the output pipe.
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
    }
    int status = 0;
    pid_t r;
    while ((r = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (r < 0)
        return {process_result::signalled, 0};
    if (WIFEXITED(status))
        return {process_result::exited, WEXITSTATUS(status)};
    return {process_result::signalled, WIFSIGNALED(status) ? WTERMSIG(status) : 0};
}

} // namespace

process_result run_process_output(const std::vector<std::string>& argv,
                                  const std::vector<std::string>& extra_env, uint64_t timeout_ms,
                                  size_t max_output, std::string& out) {
    out.clear();
    if (argv.empty())
        return {process_result::not_started, EINVAL};
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return {process_result::not_started, errno};
    fd_closer rd{fds[0]}, wr{fds[1]};
    pid_t pid = -1;
    // A helper whose output is collected leads a process group of its own, so that one that runs
    // out of time is ended together with whatever it started.
    int rc = spawn_program(argv, extra_env, wr.fd, spawn_as::group_lead, pid);
    wr.reset(); // the child holds the only write end now: end of file comes when it is done
    if (rc != 0)
        return {process_result::not_started, rc};
    fd_closer pidfd{static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))};

    using steady = std::chrono::steady_clock;
    const auto deadline = steady::now() + std::chrono::milliseconds(timeout_ms);
    char buf[4096];
    bool child_ended = false;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now());
        if (left.count() <= 0) {
            log_printf("process: %s still running after %llu ms, killed\n", argv[0].c_str(),
                       static_cast<unsigned long long>(timeout_ms));
            reap(pid, true);
            return {process_result::timed_out, 0};
        }
        // The pidfd also ends the wait when the child has gone but a grandchild keeps the pipe.
        pollfd p[2] = {{rd.fd, POLLIN, 0}, {pidfd.fd, POLLIN, 0}};
        int wait_ms = child_ended                 ? 0
                      : left.count() > 0x7FFFFFFF ? 0x7FFFFFFF
                                                  : static_cast<int>(left.count());
        int n = ::poll(p, pidfd.fd >= 0 && !child_ended ? 2 : 1, wait_ms);
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0 && !child_ended)
            continue; // the time is up: the next pass kills the child
        if (n <= 0)
            break; // nothing more in the pipe of an ended child, or poll itself failed
        if (p[0].revents != 0) {
            ssize_t got = ::read(rd.fd, buf, sizeof buf);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                break; // end of file (or a read error): the child closed its output
            if (out.size() + size_t(got) > max_output) {
                out.append(buf, max_output - out.size());
                log_printf("process: %s wrote more than %zu bytes, killed\n", argv[0].c_str(),
                           max_output);
                reap(pid, true);
                return {process_result::timed_out, 0};
            }
            out.append(buf, size_t(got));
            continue;
        }
        if (p[1].revents != 0) {
            // The child ended: take what is already in the pipe, then stop.
            child_ended = true;
            int flags = ::fcntl(rd.fd, F_GETFL);
            ::fcntl(rd.fd, F_SETFL, flags | O_NONBLOCK);
        }
    }
    // The output is closed; the child gets the rest of its time to end.
    if (!child_ended && pidfd.fd >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now());
        pollfd p{pidfd.fd, POLLIN, 0};
        int n;
        while ((n = ::poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0)) < 0 &&
               errno == EINTR) {
        }
        if (n == 0) {
            log_printf("process: %s still running after %llu ms, killed\n", argv[0].c_str(),
                       static_cast<unsigned long long>(timeout_ms));
            reap(pid, true);
            return {process_result::timed_out, 0};
        }
    }
    return reap(pid, false);
}

} // namespace tv
