// Listening sockets: bind, listen and accept, all non-blocking.
#include "transport/tcp_listen.h"

#include <cerrno>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "foundation/fd.h"

namespace tv {

// Opens a listening TCP socket and takes connections from it without blocking. Both functions
// return a descriptor the caller owns, or -1; tcp_accept can also tell its caller that the system
// ran out of descriptors or memory, as opposed to having nobody waiting.
int tcp_listen_start(uint32_t ip, uint16_t port, int backlog) {
    unique_fd s(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
    if (!s)
        return -1;
    // Lets bind succeed while old connections on the port are still in TIME_WAIT.
    const int on = 1;
    ::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(ip);
    if (::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        return -1;
    if (::listen(s.get(), backlog) != 0)
        return -1;
    return s.release();
}

int tcp_accept(int listener, uint32_t* from_ip, bool* exhausted) {
    int fd;
    sockaddr_in a{};
    socklen_t len;
    do {
        // accept4 overwrites len, so each attempt needs it set anew.
        len = sizeof a;
        fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&a), &len,
                       SOCK_NONBLOCK | SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0 && from_ip)
        *from_ip = a.sin_family == AF_INET ? ntohl(a.sin_addr.s_addr) : 0;
    if (exhausted)
        *exhausted =
            fd < 0 && (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM);
    return fd;
}

} // namespace tv
