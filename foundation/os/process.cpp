// posix_spawn and a pidfd wait with a time limit.
#include "foundation/process.h"

#include "foundation/log.h"
#include "foundation/os/spawn.h"

#include <cerrno>
#include <csignal>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tv {

// Runs a child program and reaps it once: m_pid is positive while a child is held and becomes -1
// when it is collected, so a later kill cannot hit a reused pid. After start, wait_result does the
// timed wait, wait narrows its answer to a normal exit, and ended asks without blocking.
// Destroying the object kills and reaps a child still held.
child_process::~child_process() {
    if (m_pid > 0) {
        int code;
        kill();
        // The signal alone would leave a zombie. If the child is not gone yet, the zero limit
        // leads wait_result to its blocking waitpid after SIGKILL.
        wait(0, code);
    }
}

bool child_process::start(const std::vector<std::string>& argv,
                          const std::vector<std::string>& extra_env) {
    // Starting over a held child would lose the pid needed to reap it.
    if (m_pid > 0 || argv.empty()) {
        m_start_error = EINVAL;
        return false;
    }
    pid_t pid = -1;
    int rc = spawn_program(argv, extra_env, -1, spawn_as::child, pid);
    if (rc != 0) {
        m_start_error = rc;
        log_printf("process: cannot start %s, error %d\n", argv[0].c_str(), rc);
        return false;
    }
    m_pid = pid;
    return true;
}

bool child_process::wait(uint64_t timeout_ms, int& exit_code) {
    process_result r = wait_result(timeout_ms);
    // exit_code stays untouched here; after a timeout the child is already killed and reaped.
    if (r.how != process_result::exited)
        return false;
    exit_code = r.code;
    return true;
}

process_result child_process::wait_result(uint64_t timeout_ms) {
    if (m_pid <= 0)
        return {process_result::not_started, ECHILD};
    int status = 0;
    pid_t r = ::waitpid(m_pid, &status, WNOHANG);
    if (r == 0) {
        // A pidfd turns readable when the process ends, which gives poll a time limit that waitpid
        // lacks.
        int pfd = static_cast<int>(::syscall(SYS_pidfd_open, m_pid, 0));
        if (pfd >= 0) {
            pollfd p{pfd, POLLIN, 0};
            // poll takes an int, and a negative one waits forever: 0xFFFFFFFF uncapped would
            // become -1.
            int left = timeout_ms > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(timeout_ms);
            while (::poll(&p, 1, left) < 0 && errno == EINTR) {
            }
            ::close(pfd);
        } else {
            // No pidfd (old kernel): look again every 10 ms.
            for (uint64_t waited = 0; waited < timeout_ms; waited += 10) {
                ::usleep(10000);
                if ((r = ::waitpid(m_pid, &status, WNOHANG)) != 0)
                    break;
            }
        }
        // A child that ended just as the time ran out still gets its real result.
        if (r == 0)
            r = ::waitpid(m_pid, &status, WNOHANG);
        if (r == 0) {
            log_printf("process: %d still running after %llu ms, killed\n", m_pid,
                       static_cast<unsigned long long>(timeout_ms));
            ::kill(m_pid, SIGKILL);
            while ((r = ::waitpid(m_pid, &status, 0)) < 0 && errno == EINTR) {
            }
            m_pid = -1;
            return {process_result::timed_out, 0};
        }
    }
    m_pid = -1;
    // waitpid failed, so status holds nothing to decode.
    if (r < 0)
        return {process_result::signalled, 0};
    if (WIFEXITED(status))
        return {process_result::exited, WEXITSTATUS(status)};
    return {process_result::signalled, WIFSIGNALED(status) ? WTERMSIG(status) : 0};
}

bool child_process::ended(int& exit_code) {
    // Without a child the answer is true and exit_code is not written.
    if (m_pid <= 0)
        return true;
    int status = 0;
    pid_t r = ::waitpid(m_pid, &status, WNOHANG);
    if (r == 0)
        return false;
    m_pid = -1;
    // -1 stands for a death by signal or a status that could not be collected.
    exit_code = (r > 0 && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
    return true;
}

void child_process::kill() {
    if (m_pid > 0)
        ::kill(m_pid, SIGKILL);
}

bool run_process(const std::vector<std::string>& argv, uint64_t timeout_ms, int& exit_code) {
    child_process c;
    return c.start(argv) && c.wait(timeout_ms, exit_code);
}

process_result run_process_result(const std::vector<std::string>& argv, uint64_t timeout_ms) {
    child_process c;
    if (!c.start(argv))
        return {process_result::not_started, c.start_error()};
    return c.wait_result(timeout_ms);
}

} // namespace tv
