// unique_fd and waitable_event on Linux (close, eventfd, poll).
#include "foundation/fd.h"

#include <cerrno>
#include <cstdint>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace tv {

void unique_fd::reset(int fd) {
    if (m_fd >= 0 && m_fd != fd)
        ::close(m_fd);
    m_fd = fd;
}

waitable_event::waitable_event(bool initially_set)
    : m_fd(::eventfd(initially_set ? 1 : 0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

void waitable_event::set() {
    uint64_t one = 1;
    // A full counter (EAGAIN) is still readable, which is all that matters.
    while (m_fd && ::write(m_fd.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void waitable_event::reset() {
    uint64_t v;
    while (m_fd && ::read(m_fd.get(), &v, sizeof v) < 0 && errno == EINTR) {
    }
}

bool waitable_event::is_set() const {
    if (!m_fd)
        return false;
    pollfd p{m_fd.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

} // namespace tv
