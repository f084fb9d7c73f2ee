// epoll and eventfd under the event loops.
#include "foundation/os/poller.h"

#include <cerrno>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tv::os {

namespace {
// Keeps an epoll set that holds an eventfd from construction on, so that writing to the eventfd
// ends a blocking wait. Registrations are level-triggered and carry just the descriptor number;
// the wait turns the kernel's event bits into ready_* flags. The two free functions look at a
// single descriptor without any set.
constexpr int max_events = 1088; // a full table of sockets and extra descriptors, in one wait
}

poller::poller()
    : m_ep(::epoll_create1(EPOLL_CLOEXEC)), m_wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (ok()) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = m_wake.get();
        ::epoll_ctl(m_ep.get(), EPOLL_CTL_ADD, m_wake.get(), &ev);
    }
}

bool poller::watch(int fd, uint32_t want) {
    if (fd < 0)
        return false;
    if (want == 0) {
        // The descriptor may already be closed, which took it out of the set.
        ::epoll_ctl(m_ep.get(), EPOLL_CTL_DEL, fd, nullptr);
        return true;
    }
    epoll_event ev{};
    // EPOLLRDHUP has to be asked for, while EPOLLERR and EPOLLHUP are reported unasked.
    ev.events =
        ((want & ready_in) ? EPOLLIN | EPOLLRDHUP : 0u) | ((want & ready_out) ? EPOLLOUT : 0u);
    ev.data.fd = fd;
    if (::epoll_ctl(m_ep.get(), EPOLL_CTL_MOD, fd, &ev) == 0)
        return true;
    // ENOENT means the descriptor is not in the set, be it new or a reused number whose closing
    // removed it, so callers need not track first use.
    if (errno == ENOENT && ::epoll_ctl(m_ep.get(), EPOLL_CTL_ADD, fd, &ev) == 0)
        return true;
    return false;
}

void poller::wait(int ms, std::vector<ready_fd>& ready) {
    epoll_event evs[max_events];
    // A failed or interrupted wait gives -1, which skips the loop and leaves ready as it was, just
    // like a timeout.
    int n = ::epoll_wait(m_ep.get(), evs, max_events, ms);
    for (int i = 0; i < n; ++i) {
        int fd = evs[i].data.fd;
        if (fd == m_wake.get()) {
            // Reading resets the counter, so several wakes collapse into one; left unread, it
            // would end every later wait at once.
            uint64_t v;
            while (::read(fd, &v, sizeof v) < 0 && errno == EINTR) {
            }
            continue;
        }
        const uint32_t e = evs[i].events;
        ready.push_back({fd, ((e & EPOLLIN) ? ready_in : 0u) | ((e & EPOLLOUT) ? ready_out : 0u) |
                                 ((e & EPOLLERR) ? ready_err : 0u) |
                                 ((e & (EPOLLHUP | EPOLLRDHUP)) ? ready_hup : 0u)});
    }
}

void poller::wake() {
    uint64_t one = 1;
    while (::write(m_wake.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
}

uint32_t ready_now(int fd, uint32_t want) {
    pollfd p{fd,
             static_cast<short>(((want & ready_in) ? POLLIN | POLLRDHUP : 0) |
                                ((want & ready_out) ? POLLOUT : 0)),
             0};
    if (::poll(&p, 1, 0) != 1)
        return 0;
    // Flags add up: unread data from a peer that shut down its side gives 1 | 8 = 9 when want is
    // ready_in.
    uint32_t r = 0;
    if (p.revents & POLLIN)
        r |= ready_in;
    if (p.revents & POLLOUT)
        r |= ready_out;
    if (p.revents & (POLLERR | POLLNVAL))
        r |= ready_err;
    if (p.revents & (POLLHUP | POLLRDHUP))
        r |= ready_hup;
    return r;
}

int socket_error(int fd) {
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
        return 0;
    return err;
}

} // namespace tv::os
