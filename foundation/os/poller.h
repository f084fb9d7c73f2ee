// The Linux side of the event loops: an epoll set with a wake eventfd, zero-time readiness checks.
#pragma once

#include "foundation/fd.h"

#include <cstdint>
#include <vector>

namespace tv::os {

// Readiness flags, independent of the epoll/poll constants.
constexpr uint32_t ready_in = 1;
constexpr uint32_t ready_out = 2;
constexpr uint32_t ready_err = 4;
constexpr uint32_t ready_hup = 8; // hung up, or the peer shut down its side (RDHUP)

// A descriptor the wait found ready, and for what (ready_* flags) at that moment.
struct ready_fd {
    int fd;
    uint32_t flags;
};

// An epoll set plus an eventfd that wakes it. Owned by one loop; watch() from any thread.
class poller {
public:
    poller();
    bool ok() const { return m_ep && m_wake; }
    int fd() const { return m_ep.get(); }
    // Sets what the descriptor is watched for: ready_in and/or ready_out; 0 takes it out of the
    // set. False when the kernel refuses the descriptor.
    bool watch(int fd, uint32_t want);
    // Waits at most ms (0: no blocking); appends the descriptors that are ready. The wake eventfd
    // is drained, never reported.
    void wait(int ms, std::vector<ready_fd>& ready);
    void wake();

private:
    unique_fd m_ep;
    unique_fd m_wake;
};

// A zero-time check of one descriptor: ready_* flags of what it is ready for now.
uint32_t ready_now(int fd, uint32_t want);
// The socket's pending error (SO_ERROR, which reading clears); 0 when none or not a socket.
int socket_error(int fd);

} // namespace tv::os
