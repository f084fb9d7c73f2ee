// posix_spawn and a pidfd wait with a time limit.
#include "foundation/process.h"

#include "foundation/log.h"

#include <cerrno>
#include <csignal>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tv {

child_process::~child_process() {
    if (m_pid > 0) {
        int code;
        kill();
        wait(0, code);
    }
}

bool child_process::start(const std::vector<std::string>& argv,
                          const std::vector<std::string>& extra_env) {
    if (m_pid > 0 || argv.empty()) {
        m_start_error = EINVAL;
        return false;
    }
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> env;
    for (char** e = environ; *e != nullptr; ++e)
        env.push_back(*e);
    for (const auto& e : extra_env)
        env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Every descriptor is close-on-exec already; this also closes any a library opened without it.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    posix_spawnattr_t at;
    posix_spawnattr_init(&at);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&at, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGCHLD);
    posix_spawnattr_setsigdefault(&at, &defaults);
    posix_spawnattr_setflags(&at, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    int rc = argv[0].find('/') != std::string::npos
                 ? posix_spawn(&pid, args[0], &fa, &at, args.data(), env.data())
                 : posix_spawnp(&pid, args[0], &fa, &at, args.data(), env.data());
    posix_spawnattr_destroy(&at);
    posix_spawn_file_actions_destroy(&fa);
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
        int pfd = static_cast<int>(::syscall(SYS_pidfd_open, m_pid, 0));
        if (pfd >= 0) {
            pollfd p{pfd, POLLIN, 0};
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
    if (r < 0)
        return {process_result::signalled, 0};
    if (WIFEXITED(status))
        return {process_result::exited, WEXITSTATUS(status)};
    return {process_result::signalled, WIFSIGNALED(status) ? WTERMSIG(status) : 0};
}

bool child_process::ended(int& exit_code) {
    if (m_pid <= 0)
        return true;
    int status = 0;
    pid_t r = ::waitpid(m_pid, &status, WNOHANG);
    if (r == 0)
        return false;
    m_pid = -1;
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
