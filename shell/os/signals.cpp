// SIGTERM and SIGINT through a signalfd, so that a stop is handled on loop 0 like any event.
#include "shell/os/signals.h"

#include "shell/shell_state.h"

#include <cerrno>
#include <csignal>
#include <sys/signalfd.h>
#include <unistd.h>

namespace tv {

namespace {

sigset_t stop_set() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

} // namespace

void block_stop_signals() {
    sigset_t set = stop_set();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

unique_fd open_stop_signal_fd() {
    sigset_t set = stop_set();
    return unique_fd(signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC));
}

bool read_stop_signal(int fd, int& signo) {
    signalfd_siginfo si{};
    ssize_t n;
    do
        n = read(fd, &si, sizeof si);
    while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(sizeof si))
        return false;
    signo = static_cast<int>(si.ssi_signo);
    return true;
}

} // namespace tv
