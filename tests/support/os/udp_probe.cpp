// Loopback UDP receivers for tests.
#include "tests/support/udp_probe.h"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tv::test {

namespace {
// Receives UDP datagrams on loopback with their source port and TTL, and sends test datagrams.
// udp_receivers binds a run of consecutive ports through bind_udp, which also asks the kernel to
// attach the TTL to each datagram. udp_receive_all later picks that TTL out of the control data
// while draining a socket. Sending uses either a given socket or a fresh one bound to a chosen
// source address.
unique_fd bind_udp(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return unique_fd();
    unique_fd owned(fd);
    int on = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_RECVTTL, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        return unique_fd();
    return owned;
}
} // namespace

std::vector<unique_fd> udp_receivers(size_t n, uint16_t& first_port) {
    for (int attempt = 0; attempt < 200; ++attempt) {
        // Ask the kernel for one free port, then try to take the ports after it.
        unique_fd first = bind_udp(0);
        if (!first)
            continue;
        sockaddr_in a{};
        socklen_t len = sizeof a;
        ::getsockname(first.get(), reinterpret_cast<sockaddr*>(&a), &len);
        uint16_t base = ntohs(a.sin_port);
        // Keeps the run from wrapping past the last port. With n 4, a base of 65531 passes and
        // ends at 65534, while 65532 is turned down.
        if (base > 65535 - n)
            continue;
        std::vector<unique_fd> out;
        out.push_back(std::move(first));
        for (size_t i = 1; i < n; ++i) {
            unique_fd s = bind_udp(uint16_t(base + i));
            // One taken port spoils the run. Leaving the attempt closes the sockets gathered so
            // far, and the next one starts from a new base.
            if (!s)
                break;
            out.push_back(std::move(s));
        }
        if (out.size() == n) {
            first_port = base;
            return out;
        }
    }
    // An empty list means no attempt succeeded; first_port is then unchanged.
    return {};
}

std::vector<udp_datagram> udp_receive_all(int fd) {
    std::vector<udp_datagram> out;
    std::vector<char> buf(65536); // any UDP datagram, whole
    for (;;) {
        alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int)) * 2];
        sockaddr_in from{};
        iovec iov{buf.data(), buf.size()};
        // Rebuilt for each datagram, because recvmsg overwrites the name and control lengths with
        // what it actually filled in.
        msghdr mh{};
        mh.msg_name = &from;
        mh.msg_namelen = sizeof from;
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        mh.msg_control = ctl;
        mh.msg_controllen = sizeof ctl;
        ssize_t n = ::recvmsg(fd, &mh, MSG_DONTWAIT);
        // Zero is not the end here: an empty datagram is valid and is added to the list. Only an
        // error, normally a drained queue, stops the loop.
        if (n < 0)
            return out;
        udp_datagram d;
        d.data.assign(buf.data(), size_t(n));
        d.from_port = ntohs(from.sin_port);
        for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c))
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL)
                std::memcpy(&d.ttl, CMSG_DATA(c), sizeof d.ttl);
        out.push_back(std::move(d));
    }
}

bool udp_send_local(int fd, uint16_t port, const std::string& data) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
           ssize_t(data.size());
}

// from_ip is dotted text and must be an address of this host, such as 127.0.0.2. The source port
// stays 0, so the kernel picks one.
bool udp_send_local_from(const std::string& from_ip, uint16_t port, const std::string& data) {
    unique_fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in from{};
    from.sin_family = AF_INET;
    if (!fd || ::inet_pton(AF_INET, from_ip.c_str(), &from.sin_addr) != 1 ||
        ::bind(fd.get(), reinterpret_cast<sockaddr*>(&from), sizeof from) != 0)
        return false;
    return udp_send_local(fd.get(), port, data);
}

} // namespace tv::test
