// Socket calls of the TCP tunnel sockets: create and bind, connect, listen, accept.
#include "engine/os/tcp_tunnel_os.h"

#include <cerrno>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tv {

// Wraps the IPv4 socket calls of a TCP tunnel, turning addresses and ports from host to network
// order and back. A socket is made and bound first, then either connects, or listens and accepts.
// A failed bind closes the socket here; after that the descriptor is the caller's to give to
// tcp_tunnel_close, which ignores negative values.
int tcp_tunnel_socket(uint32_t addr, uint16_t port, int& err) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
        err = errno;
        return -1;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        err = errno;
        ::close(fd);
        return -1;
    }
    return fd;
}

int tcp_tunnel_connect(int fd, uint32_t addr, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(addr);
    int r;
    do {
        r = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } while (r < 0 && errno == EINTR);
    // EINPROGRESS means the handshake goes on in the background, so a 0 does not yet prove a
    // connection.
    if (r < 0 && errno != EINPROGRESS && errno != EWOULDBLOCK && errno != EAGAIN)
        return errno;
    return 0;
}

int tcp_tunnel_listen(int fd, int backlog) { return ::listen(fd, backlog) == 0 ? 0 : errno; }

int tcp_tunnel_accept(int fd, uint32_t& addr, uint16_t& port) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    int s;
    do {
        // The flags are passed again because on Linux an accepted socket does not inherit
        // non-blocking mode from the listening one.
        s = ::accept4(fd, reinterpret_cast<sockaddr*>(&a), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    } while (s < 0 && errno == EINTR);
    if (s >= 0) {
        addr = ntohl(a.sin_addr.s_addr);
        port = ntohs(a.sin_port);
    }
    return s;
}

void tcp_tunnel_close(int fd) {
    if (fd >= 0)
        ::close(fd);
}

} // namespace tv
