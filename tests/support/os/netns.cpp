// Network namespaces for tests: "ip netns" to make and delete them, setns to enter one on a thread.
#include "tests/support/netns.h"

#include "foundation/process.h"

#include <atomic>
#include <fcntl.h>
#include <sched.h>
#include <thread>
#include <unistd.h>

namespace tv::test {

namespace {
// Creates a network namespace through the ip tool, runs commands and code inside it, and deletes
// it on destruction. The constructor's success flag decides whether there is anything to delete.
constexpr uint64_t ip_timeout_ms = 20000;
std::atomic<int> g_counter{0};
} // namespace

bool running_as_root() { return ::geteuid() == 0; }

netns::netns() {
    // Process id plus counter keeps names apart between parallel test processes and within one.
    m_name = "tvt-" + std::to_string(::getpid()) + "-" + std::to_string(g_counter++);
    int code = -1;
    m_ok = running_as_root() && run_process({"ip", "netns", "add", m_name}, ip_timeout_ms, code) &&
           code == 0;
    // A new namespace starts with its loopback interface down.
    if (m_ok)
        ip({"link", "set", "lo", "up"});
}

netns::~netns() {
    if (!m_ok)
        return;
    int code;
    run_process({"ip", "netns", "del", m_name}, ip_timeout_ms, code);
}

bool netns::ip(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{"ip", "-n", m_name};
    argv.insert(argv.end(), args.begin(), args.end());
    int code = -1;
    return run_process(argv, ip_timeout_ms, code) && code == 0;
}

bool netns::run_inside(const std::function<void()>& fn) const {
    bool entered = false;
    // setns moves only the calling thread, so the caller stays in its own namespace. An exception
    // leaving fn would terminate the process.
    std::thread t([&] {
        int fd = ::open(("/run/netns/" + m_name).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return;
        entered = ::setns(fd, CLONE_NEWNET) == 0;
        ::close(fd);
        if (entered)
            fn();
    });
    t.join();
    return entered;
}

} // namespace tv::test
