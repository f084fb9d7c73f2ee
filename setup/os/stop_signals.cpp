// sigwait on a thread of its own: nothing of the handling runs in a signal handler.
#include "setup/os/stop_signals.h"

#include <csignal>
#include <pthread.h>
#include <thread>

namespace tv::os {

void wait_for_stop_signals(std::function<void(int)> fn) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set, fn = std::move(fn)] {
        for (;;) {
            int sig = 0;
            if (sigwait(&set, &sig) == 0)
                fn(sig);
        }
    }).detach();
}

} // namespace tv::os
