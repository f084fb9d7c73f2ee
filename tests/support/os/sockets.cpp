// Loopback sockets for tests.
#include "tests/support/sockets.h"

#include "foundation/os/inet.h"
#include "foundation/text.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>

namespace tv::test {

namespace {
// Opens loopback sockets for tests and helps drive them: listening, connecting, sending, reading
// and checking for leftover data. Ports and addresses come in host order and are converted when
// the socket address is built. Most sockets are non-blocking, so callers pair them with the
// polling helpers. Ownership passes to the caller through unique_fd, while helpers that take a
// plain int leave the descriptor open.
sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}
} // namespace

std::pair<unique_fd, unique_fd> socket_pair() {
    int sv[2] = {-1, -1};
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv);
    return {unique_fd(sv[0]), unique_fd(sv[1])};
}

unique_fd tcp_listener(uint16_t& port) {
    unique_fd s(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    // Port 0 lets the kernel pick a free port, which getsockname then reads back. On failure the
    // caller's port is unchanged.
    sockaddr_in a = loopback(0);
    if (::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(s.get(), 64) != 0)
        return unique_fd();
    socklen_t len = sizeof a;
    ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return s;
}

uint16_t closed_tcp_port() {
    // A port below the range the system picks local ports of outgoing connections from: a port of
    // that range may become the local end of another test's connection before the caller's server
    // binds it (tests run in parallel), and the server then fails with "address in use".
    constexpr uint32_t lowest = 10000;
    uint32_t low = 32768; // the start of that range
    if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        if (std::fscanf(f, "%u", &low) != 1)
            low = 32768;
        std::fclose(f);
    }
    // With the usual start of 32768, ports 10000 to 32767 are tried. A start of 10100 or less
    // leaves too few, and the kernel's choice below is used.
    if (low > lowest + 100) {
        thread_local std::mt19937 rng(std::random_device{}());
        std::uniform_int_distribution<uint32_t> pick(lowest, low - 1);
        for (int i = 0; i < 100; ++i) {
            const auto port = static_cast<uint16_t>(pick(rng));
            // The bind only proves the port is free. The socket never listens and closes on
            // return, so nothing reserves the port afterwards.
            unique_fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            sockaddr_in a = loopback(port);
            if (::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
                return port; // closed when s goes
        }
    }
    uint16_t port = 0;
    unique_fd s = tcp_listener(port);
    return port;
}

// The connect result is not reported: the handshake may still be running or have failed, which
// shows only when the socket is polled or used.
unique_fd connect_nonblocking(uint16_t port) {
    unique_fd s(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_in a = loopback(port);
    ::connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    return s;
}

unique_fd connect_nonblocking_from(uint32_t from_ip, uint16_t port) {
    unique_fd s(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_in from = loopback(0);
    from.sin_addr.s_addr = htonl(from_ip);
    if (::bind(s.get(), reinterpret_cast<sockaddr*>(&from), sizeof from) != 0)
        return unique_fd();
    sockaddr_in a = loopback(port);
    ::connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    return s;
}

// The flags are passed again because Linux does not let an accepted socket inherit them from the
// listener.
unique_fd accept_one(int listener) {
    return unique_fd(::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
}

bool send_all(int fd, const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN) {
                // The second bounds a single wait, not the whole send: the loop goes on until the
                // peer makes room or an error occurs.
                pollfd p{fd, POLLOUT, 0};
                ::poll(&p, 1, 1000);
                continue;
            }
            return false;
        }
        off += static_cast<size_t>(n);
    }
    return true;
}

// An empty result can mean no data yet, end of stream or an error.
std::string read_some(int fd) {
    char buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

bool ensure_fd_limit(unsigned n) {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0)
        return false;
    if (rl.rlim_cur >= n)
        return true;
    // The soft limit can rise only to the hard one. With n 4096 and a hard limit of 1024 it
    // becomes 1024, and the result is false.
    rl.rlim_cur = rl.rlim_max < n ? rl.rlim_max : n;
    return ::setrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur >= n;
}

// End of stream also counts as readable, since poll reports POLLIN for it.
bool readable_now(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

void wait_readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
}

bool connections_to_port_quiet(uint16_t port) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        int fd = std::atoi(e.path().filename().c_str());
        int type = 0;
        socklen_t tl = sizeof type;
        sockaddr_in peer{};
        socklen_t pl = sizeof peer;
        // Keeps only IPv4 stream sockets whose peer is the port, that is, the connecting ends held
        // by this process. Listeners have no peer and drop out, as do files and pipes.
        if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tl) != 0 || type != SOCK_STREAM ||
            ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0 ||
            peer.sin_family != AF_INET || ntohs(peer.sin_port) != port)
            continue;
        // Unread bytes wait in this end; unacked ones have not been confirmed by the peer's
        // kernel. Zero unacked does not mean the peer's program has read the data.
        int unread = 0, unacked = 0;
        if (::ioctl(fd, SIOCINQ, &unread) != 0 || ::ioctl(fd, SIOCOUTQ, &unacked) != 0 ||
            unread != 0 || unacked != 0)
            return false;
    }
    return true;
}

// Zero or less leaves that buffer alone. Linux doubles the value it is given, so reading the
// option back shows more.
void fix_buffers(int fd, int send_bytes, int receive_bytes) {
    if (send_bytes > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send_bytes, sizeof send_bytes);
    if (receive_bytes > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_bytes, sizeof receive_bytes);
}

// Opened without O_CLOEXEC, so the descriptor survives exec in a child.
unique_fd open_inheritable(const std::string& path) {
    return unique_fd(::open(path.c_str(), O_RDONLY));
}

// The peer sees end of stream, while this end can still receive.
void shutdown_write(int fd) { ::shutdown(fd, SHUT_WR); }

// Sends until the kernel takes no more, even on a blocking socket, because of MSG_DONTWAIT. The
// peer should not be reading meanwhile, or room keeps appearing.
void fill_send_buffer(int fd) {
    std::string chunk(65536, 'x');
    while (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT) > 0) {
    }
}

unique_fd udp_socket() { return unique_fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)); }

namespace {
sockaddr_in ipv4(uint32_t ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(ip);
    a.sin_port = htons(port);
    return a;
}
} // namespace

std::string sockaddr_text(uint32_t ip, uint16_t port) { return sockaddr_to_str(ipv4(ip, port)); }

std::string sockaddr_wtext(uint32_t ip, uint16_t port) {
    return wide_to_utf8(sockaddr_to_wstr(ipv4(ip, port)));
}

} // namespace tv::test
