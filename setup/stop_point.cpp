// Stop points and stop requests.
#include "setup/stop_point.h"

#include "setup/os/safe_fs.h"
#include "setup/os/stop_signals.h"
#include "setup/setup_log.h"

#include <atomic>
#include <mutex>
#include <string>

namespace tv {

namespace {

// Keeps the process-wide stop hook and the number of the first stop signal. setup_stop_point
// passes each named point to the hook, and file commits reach it through commit_point once a hook
// is set. A stop signal is only noted in the atomic: the run has to ask setup_stop_requested
// between its steps, since nothing here interrupts it.
std::mutex g_hook_lock;
std::function<void(std::string_view)> g_hook;
std::atomic<int> g_stop{0};

void commit_point(const std::string& target) { setup_stop_point("commit " + target); }

} // namespace

void setup_stop_point(std::string_view what) {
    std::function<void(std::string_view)> hook;
    {
        std::lock_guard<std::mutex> g(g_hook_lock);
        // Copied under the lock and called outside it, so that a hook may set another hook or
        // reach a further stop point without a deadlock.
        hook = g_hook;
    }
    if (hook)
        hook(what);
}

void set_setup_stop_hook(std::function<void(std::string_view)> hook) {
    std::lock_guard<std::mutex> g(g_hook_lock);
    g_hook = std::move(hook);
    // A file written whole is a point too, between its temporary name and the rename.
    os::set_commit_point(g_hook ? commit_point : nullptr);
}

int setup_stop_requested() { return g_stop.load(); }

void request_setup_stop(int signal_number) {
    int none = 0;
    // The exchange succeeds only while the value is 0, so the first signal is kept: SIGINT (2)
    // followed by SIGTERM (15) stays 2.
    g_stop.compare_exchange_strong(none, signal_number);
}

void catch_setup_stop_signals(std::function<void()> on_stop) {
    os::wait_for_stop_signals([on_stop = std::move(on_stop)](int sig) {
        setup_log("signal %d: stopping; what this run changed is put back\n", sig);
        // Noted before on_stop runs, so that work posted from there already finds the request.
        request_setup_stop(sig);
        if (on_stop)
            on_stop();
    });
}

} // namespace tv
