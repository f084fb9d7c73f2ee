// A private network namespace for adapter tests: created with a unique name, entered by the calling
// thread, and removed (with everything in it) when the object goes away, also when a test fails.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "foundation/process.h"

extern char** environ;

namespace tv::test {

inline const char* ip_tool() {
    for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
        if (access(p, X_OK) == 0)
            return p;
    return nullptr;
}

// Runs a program to its end (at most 20 s); true when it exited with 0.
inline bool run(std::vector<std::string> argv) {
    int code = -1;
    return run_process(argv, 20000, code) && code == 0;
}

// Why netns tests cannot run here, or empty.
inline std::string netns_unavailable() {
    if (geteuid() != 0)
        return "needs root to create a network namespace and a TAP interface";
    if (access("/dev/net/tun", R_OK | W_OK) != 0)
        return "needs /dev/net/tun";
    if (!ip_tool())
        return "needs the ip tool (iproute2)";
    return {};
}

class scoped_netns {
public:
    scoped_netns() {
        static int n = 0;
        m_name = "tvtap" + std::to_string(getpid()) + "x" + std::to_string(n++);
        if (!run({ip_tool(), "netns", "add", m_name}))
            return;
        m_created = true;
        m_home = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        int fd = ::open(("/run/netns/" + m_name).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0 && m_home >= 0 && setns(fd, CLONE_NEWNET) == 0)
            m_entered = true;
        if (fd >= 0)
            ::close(fd);
        run({ip_tool(), "-n", m_name, "link", "set", "lo", "up"});
    }
    ~scoped_netns() {
        for (pid_t p : m_children) {
            kill(p, SIGKILL);
            waitpid(p, nullptr, 0);
        }
        if (m_entered)
            setns(m_home, CLONE_NEWNET);
        if (m_home >= 0)
            ::close(m_home);
        if (m_created)
            run({ip_tool(), "netns", "del", m_name});
    }
    scoped_netns(const scoped_netns&) = delete;
    scoped_netns& operator=(const scoped_netns&) = delete;

    bool ok() const { return m_entered; }
    const std::string& name() const { return m_name; }

    // Runs `ip -n <ns> args...` to its end.
    bool ip(std::vector<std::string> args) {
        args.insert(args.begin(), {ip_tool(), "-n", m_name});
        return run(args);
    }
    // Runs a program inside the namespace to its end.
    bool exec(std::vector<std::string> args) {
        args.insert(args.begin(), {ip_tool(), "netns", "exec", m_name});
        return run(args);
    }
    // Starts a program inside the namespace in the background; killed at the end at the latest.
    pid_t start(std::vector<std::string> args) {
        args.insert(args.begin(), {ip_tool(), "netns", "exec", m_name});
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = -1;
        if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
            return -1;
        m_children.push_back(pid);
        return pid;
    }

private:
    std::string m_name;
    bool m_created = false;
    bool m_entered = false;
    int m_home = -1;
    std::vector<pid_t> m_children;
};

} // namespace tv::test
