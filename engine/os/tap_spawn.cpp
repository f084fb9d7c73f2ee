// posix_spawn with closed descriptors and a pidfd wait with a time limit.
#include "engine/os/tap_spawn.h"

#include <cerrno>
#include <climits>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

// Runs a helper program to its end or to a time limit and sorts the outcome into one result.
// run_program spawns the child, then alternates a non-blocking waitpid with a sleep until the
// child is collected or the deadline passes; only the second case kills it and goes through reap.
// program_dir stands apart and only resolves the running executable's folder.
extern char** environ;

namespace tv::os {

namespace {

uint64_t now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
}

spawn_result reap(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status))
        return {spawn_result::exited, WEXITSTATUS(status)};
    return {spawn_result::signalled, WIFSIGNALED(status) ? WTERMSIG(status) : 0};
}

} // namespace

spawn_result run_program(const std::vector<std::string>& argv, uint32_t limit_ms) {
    if (argv.empty())
        return {spawn_result::not_started, EINVAL};
    // The pointers borrow the strings of argv, so no string may change before posix_spawn returns;
    // the null pointer at the end marks where the list stops.
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Nothing of ours (the device, sockets, the log) reaches the tool, whatever its close-on-exec flag.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0)
        return {spawn_result::not_started, rc};

    // When no pidfd can be had this is -1, and the loop below falls back to checking every 5 ms.
    int pidfd = int(syscall(SYS_pidfd_open, pid, 0));
    uint64_t deadline = now_ms() + limit_ms;
    for (;;) {
        int status = 0;
        // Checked before the deadline, so even a limit of 0 collects a child that has already
        // ended.
        pid_t w = waitpid(pid, &status, WNOHANG);
        if (w == pid) {
            if (pidfd >= 0)
                ::close(pidfd);
            if (WIFEXITED(status))
                return {spawn_result::exited, WEXITSTATUS(status)};
            return {spawn_result::signalled, WIFSIGNALED(status) ? WTERMSIG(status) : 0};
        }
        uint64_t now = now_ms();
        if (now >= deadline)
            break;
        uint64_t left = deadline - now;
        if (pidfd >= 0) {
            pollfd p{pidfd, POLLIN, 0};
            poll(&p, 1, int(left > INT_MAX ? INT_MAX : left));
        } else {
            timespec ts{0, 5 * 1000 * 1000};
            nanosleep(&ts, nullptr);
        }
    }
    // The child has not been reaped yet, so pid cannot have passed to another process. One that
    // ends just before the kill still counts as timed_out.
    kill(pid, SIGKILL);
    reap(pid);
    if (pidfd >= 0)
        ::close(pidfd);
    return {spawn_result::timed_out, 0};
}

std::string program_dir() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return {};
    std::string p(buf, size_t(n));
    auto slash = p.rfind('/');
    return slash == std::string::npos ? std::string() : p.substr(0, slash);
}

} // namespace tv::os
