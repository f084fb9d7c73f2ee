// The TCP socket io: non-blocking send and receive driven by the loop.
#include "transport/sock_io.h"

#include <cerrno>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "foundation/log.h"

namespace tv {
namespace {

// Moves bytes between a TCP socket and the sink above it as the loop reports readiness, and starts
// outgoing connections. tcp_connect_start yields a descriptor that may still be connecting; once
// open has registered it, a writable event leads to on_ready, and a connect failure arrives as an
// event of its own. write passes on only what the kernel takes and leaves the rest to the caller.
// m_failed stops further traffic and is set before the sink hears of an error.
constexpr size_t recv_block = 1500;
constexpr uint32_t open_interest = fdl_readable | fdl_writable | fdl_connect_failed;

} // namespace

sock_io::sock_io(int fd) : m_fd(fd), m_entry(this, 0) { m_entry.socket = fd; }

sock_io::~sock_io() { fdl_remove(m_entry); }

sock_io* sock_io_new(int fd, fdl_entry** entry_out) {
    auto* s = new sock_io(fd);
    if (entry_out)
        *entry_out = &s->entry();
    return s;
}

void sock_io::open(io_sink* sink) {
    m_upper = sink;
    // Serves both a finished connection and one still being made. It also ends an earlier pause,
    // since reading is asked for again.
    m_entry.interest = open_interest;
    if (!m_opened) {
        m_opened = true;
        int fl = ::fcntl(m_fd.get(), F_GETFL);
        if (fl >= 0)
            ::fcntl(m_fd.get(), F_SETFL, fl | O_NONBLOCK);
        fdl_add(m_entry);
    } else if (!m_failed) {
        fdl_modify(m_entry);
    }
}

size_t sock_io::write(std::string_view data) {
    if (!m_opened || m_failed)
        return 0;
    busy_scope busy(*this);
    ssize_t r;
    do {
        // Without MSG_NOSIGNAL a vanished peer would raise SIGPIPE, whose default action ends the
        // process.
        r = ::send(m_fd.get(), data.data(), data.size(), MSG_NOSIGNAL);
    } while (r < 0 && errno == EINTR);
    size_t taken = 0;
    if (r >= 0) {
        taken = size_t(r);
    } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
        const int err = errno;
        log_printf("socket_send %d %d\n", int(r), err);
        m_failed = true;
        fdl_remove(m_entry);
        if (m_upper)
            m_upper->on_error("write", err);
        return 0;
    }
    // A short write arms the writable event. Of 3000 bytes with 1460 taken, 1460 is returned, and
    // the caller can offer the other 1540 after on_ready.
    if (taken < data.size() && !(m_entry.interest & fdl_writable)) {
        m_entry.interest |= fdl_writable;
        fdl_modify(m_entry);
    }
    return taken;
}

void sock_io::close() {
    m_failed = true;
    fdl_remove(m_entry);
    close_self();
}

void sock_io::pause_read() {
    if (m_opened && !m_failed) {
        m_entry.interest &= ~fdl_readable;
        fdl_modify(m_entry);
    }
}

void sock_io::resume_read() {
    if (m_opened && !m_failed) {
        m_entry.interest |= fdl_readable;
        fdl_modify(m_entry);
    }
}

void sock_io::fail_read(bool closed, int err) {
    m_failed = true;
    fdl_remove(m_entry);
    if (!m_upper)
        return;
    if (closed)
        m_upper->on_close();
    else
        m_upper->on_error("read", err);
}

void sock_io::on_event(fdl_entry&, uint32_t bits) {
    busy_scope busy(*this);
    if (bits & fdl_writable) {
        // Cleared before on_ready, because a short write inside that callback sets the writable
        // interest again, and clearing it afterwards would lose the wake-up.
        m_entry.interest &= ~(fdl_writable | fdl_connect_failed);
        if (!m_failed)
            fdl_modify(m_entry);
        if (!m_failed && m_upper)
            m_upper->on_ready();
    }
    if (bits & fdl_readable) {
        // Drained until it would block, unless the sink paused reading meanwhile.
        while (!m_failed && (m_entry.interest & fdl_readable)) {
            bytes buf(recv_block, '\0');
            ssize_t r = ::recv(m_fd.get(), buf.data(), buf.size(), 0);
            if (r < 0 && errno == EINTR)
                continue;
            if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                break;
            // recv returns 0 when the peer has ended its sending side; that goes to on_close,
            // errors to on_error.
            if (r == 0) {
                log_printf("socket_recv(), fd %d, 0 bytes, %d\n", m_fd.get(), 0);
                fail_read(true, 0);
                break;
            }
            if (r < 0) {
                const int err = errno;
                log_printf("socket_recv(), fd %d, %d %d\n", m_fd.get(), int(r), err);
                fail_read(false, err);
                break;
            }
            buf.resize(size_t(r));
            if (m_upper)
                m_upper->on_read(buf);
        }
    }
    if (bits & fdl_connect_failed) {
        // SO_ERROR holds the outcome of the asynchronous connect; err stays 0 if it cannot be
        // read.
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(m_fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
        log_printf("fdl_error() %d\n", err);
        // An error already reported by the steps above must not reach the sink twice.
        if (!m_failed) {
            m_failed = true;
            fdl_remove(m_entry);
            if (m_upper)
                m_upper->on_error("hmm", err);
        }
        m_entry.interest &= ~fdl_connect_failed;
        if (!m_failed)
            fdl_modify(m_entry);
    }
}

// ip and port are in host byte order. The result is -1 or a descriptor the caller owns; while the
// connection is in progress, its outcome comes later through the loop.
int tcp_connect_start(uint32_t ip, uint16_t port) {
    unique_fd s(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
    if (!s)
        return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(ip);
    int r;
    do {
        r = ::connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    } while (r < 0 && errno == EINTR);
    // A non-blocking connect reports EINPROGRESS (Linux) rather than EWOULDBLOCK.
    if (r < 0 && errno != EINPROGRESS && errno != EWOULDBLOCK && errno != EAGAIN)
        return -1;
    return s.release();
}

// False for a socket that is not IPv4; ip and port are then left untouched.
bool socket_local_address(int fd, uint32_t& ip, uint16_t& port) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET)
        return false;
    ip = ntohl(a.sin_addr.s_addr);
    port = ntohs(a.sin_port);
    return true;
}

} // namespace tv
