// Sockets, epoll and eventfd for the test mediation server.
#include "tests/mediator/os/net.h"

#include "tests/mediator/med_log.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

namespace tv::med {

// Wraps the Linux socket calls in functions that take host-order endpoints and hand new
// descriptors out inside an owner that closes them, so an error after socket creation needs no
// cleanup beyond returning empty. The single-step transfers fold errno into io_again or io_failed,
// while write_all and read_exact loop until the whole length is done or the socket fails. The
// poller maps its own event bits to epoll's and back. Its eventfd sits in the same epoll set under
// a reserved key, so another thread can end a wait.
unique_fd& unique_fd::operator=(unique_fd&& o) noexcept {
    if (this != &o)
        reset(o.release());
    return *this;
}

void unique_fd::reset(int fd) {
    // A negative value means nothing is owned. The old descriptor is closed before the new one is
    // stored, so the default argument of -1 just closes.
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = fd;
}

std::string ip_to_string(uint32_t ip) {
    char b[16];
    // The top byte comes first: 0x7f000001 prints as 127.0.0.1.
    snprintf(b, sizeof b, "%u.%u.%u.%u", ip >> 24, (ip >> 16) & 255, (ip >> 8) & 255, ip & 255);
    return b;
}

std::string to_string(const endpoint& e) {
    return ip_to_string(e.ip) + ":" + std::to_string(e.port);
}

static sockaddr_in to_sockaddr(endpoint e) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(e.ip);
    sa.sin_port = htons(e.port);
    return sa;
}

static endpoint from_sockaddr(const sockaddr_in& sa) {
    return {ntohl(sa.sin_addr.s_addr), ntohs(sa.sin_port)};
}

unique_fd tcp_listen(endpoint at) {
    unique_fd s(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!s) {
        med_log("socket failed %d\n", errno);
        return {};
    }
    int one = 1;
    ::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    auto sa = to_sockaddr(at);
    if (::bind(s.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(s.get(), 64) != 0) {
        med_log("cannot listen on %s: %d\n", to_string(at).c_str(), errno);
        return {};
    }
    return s;
}

unique_fd udp_bind(endpoint at) {
    unique_fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!s)
        return {};
    auto sa = to_sockaddr(at);
    if (::bind(s.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        med_log("cannot bind udp %s: %d\n", to_string(at).c_str(), errno);
        return {};
    }
    return s;
}

unique_fd tcp_accept(int listener, endpoint& from) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    int fd =
        ::accept4(listener, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    // No pending connection and a real failure look the same to the caller, and from is left
    // untouched in both cases.
    if (fd < 0)
        return {};
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    from = from_sockaddr(sa);
    return unique_fd(fd);
}

endpoint local_endpoint(int fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
        return {};
    return from_sockaddr(sa);
}

long sock_read(int fd, char* buf, size_t n) {
    ssize_t r = ::recv(fd, buf, n, 0);
    if (r >= 0)
        return r;
    // An interrupted call counts as nothing to do now, so it is not mistaken for a dead socket.
    return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? io_again : io_failed;
}

long sock_write(int fd, const char* buf, size_t n) {
    // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE, which
    // by default ends the process.
    ssize_t r = ::send(fd, buf, n, MSG_NOSIGNAL);
    if (r >= 0)
        return r;
    return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? io_again : io_failed;
}

long sock_recvfrom(int fd, char* buf, size_t n, endpoint& from) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    // A return of 0 is an empty datagram here, not a close, and from is set for it too.
    ssize_t r = ::recvfrom(fd, buf, n, 0, reinterpret_cast<sockaddr*>(&sa), &len);
    if (r < 0)
        return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? io_again : io_failed;
    from = from_sockaddr(sa);
    return r;
}

void sock_shutdown_write(int fd) { ::shutdown(fd, SHUT_WR); }

bool sock_sendto(int fd, std::string_view data, endpoint to) {
    auto sa = to_sockaddr(to);
    return ::sendto(fd, data.data(), data.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sa),
                    sizeof sa) == static_cast<ssize_t>(data.size());
}

static void set_recv_timeout(int fd, int ms) {
    // Splits into seconds and microseconds: 1500 ms gives 1 s and 500000 us. 0 leaves reads
    // without a limit.
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

unique_fd tcp_connect_blocking(endpoint to, int recv_timeout_ms) {
    unique_fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s)
        return {};
    auto sa = to_sockaddr(to);
    if (::connect(s.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
        return {};
    set_recv_timeout(s.get(), recv_timeout_ms);
    return s;
}

unique_fd udp_socket_blocking(int recv_timeout_ms) {
    unique_fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!s)
        return {};
    auto sa = to_sockaddr({0x7f000001, 0});
    if (::bind(s.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
        return {};
    set_recv_timeout(s.get(), recv_timeout_ms);
    return s;
}

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t r = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        data.remove_prefix(static_cast<size_t>(r));
    }
    return true;
}

// SIOCINQ counts received bytes not yet read, SIOCOUTQ sent bytes not yet acknowledged. If either
// query fails the answer is false.
bool sock_drained(int fd) {
    int unread = 0, unacked = 0;
    return ::ioctl(fd, SIOCINQ, &unread) == 0 && ::ioctl(fd, SIOCOUTQ, &unacked) == 0 &&
           unread == 0 && unacked == 0;
}

bool read_exact(int fd, char* buf, size_t n) {
    while (n) {
        // A receive time-out shows up as a negative result with EAGAIN and returns false; bytes
        // read before it are already in buf and gone from the socket.
        ssize_t r = ::recv(fd, buf, n, 0);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        buf += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

poller::poller()
    : m_ep(::epoll_create1(EPOLL_CLOEXEC)), m_wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (ok()) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        // All ones marks the wake-up descriptor, so add() and modify() must not be given this key:
        // wait() would swallow its events.
        ev.data.u64 = ~uint64_t(0);
        ::epoll_ctl(m_ep.get(), EPOLL_CTL_ADD, m_wake.get(), &ev);
    }
}

static uint32_t to_epoll(uint32_t interest) {
    uint32_t e = 0;
    if (interest & poller::in)
        e |= EPOLLIN;
    if (interest & poller::out)
        e |= EPOLLOUT;
    return e;
}

void poller::add(int fd, uint32_t interest, uint64_t key) {
    epoll_event ev{};
    ev.events = to_epoll(interest);
    ev.data.u64 = key;
    ::epoll_ctl(m_ep.get(), EPOLL_CTL_ADD, fd, &ev);
}

void poller::modify(int fd, uint32_t interest, uint64_t key) {
    epoll_event ev{};
    ev.events = to_epoll(interest);
    ev.data.u64 = key;
    ::epoll_ctl(m_ep.get(), EPOLL_CTL_MOD, fd, &ev);
}

void poller::remove(int fd) { ::epoll_ctl(m_ep.get(), EPOLL_CTL_DEL, fd, nullptr); }

void poller::wake() {
    uint64_t one = 1;
    [[maybe_unused]] auto r = ::write(m_wake.get(), &one, sizeof one);
}

int poller::wait(ready* got, int max, int timeout_ms) {
    epoll_event evs[64];
    if (max > 64)
        max = 64;
    // On an error or interruption n is -1, the loop is skipped and the result is 0, the same as a
    // time-out.
    int n = ::epoll_wait(m_ep.get(), evs, max, timeout_ms);
    int k = 0;
    for (int i = 0; i < n; ++i) {
        if (evs[i].data.u64 == ~uint64_t(0)) {
            // Reading sets the counter back to 0; left unread, the level-triggered set would
            // report it again at once.
            uint64_t v;
            [[maybe_unused]] auto r = ::read(m_wake.get(), &v, sizeof v);
            continue;
        }
        uint32_t e = 0;
        // A hang-up is reported as readable so that the next read finds the close.
        if (evs[i].events & (EPOLLIN | EPOLLHUP | EPOLLRDHUP))
            e |= in;
        if (evs[i].events & EPOLLOUT)
            e |= out;
        if (evs[i].events & EPOLLERR)
            e |= err | in;
        // k falls behind i when the wake-up was among the events, so a wait ended by wake() alone
        // returns 0.
        got[k++] = {evs[i].data.u64, e};
    }
    return k;
}

uint64_t now_ms() {
    timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
}

} // namespace tv::med
