// Receiving on the shared UDP socket (Linux).
#include "engine/os/datagram_os.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>

namespace tv {

long datagram_os_recv(int fd, char* buf, size_t n, uint32_t& addr, uint16_t& port, int& err) {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t r = ::recvfrom(fd, buf, n, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
    if (r < 0) {
        err = errno;
        return (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) ? -1 : -2;
    }
    addr = ntohl(from.sin_addr.s_addr);
    port = ntohs(from.sin_port);
    return r;
}

} // namespace tv
