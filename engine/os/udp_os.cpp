// Socket calls of the shared UDP socket and of the session's server link (Linux).
#include "engine/os/udp_os.h"

#include "engine/protocol.h"
#include "foundation/log.h"
#include "foundation/text.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tv {

// Makes the IPv4 sockets of the shared UDP path and of the server's TCP link, and sends datagrams
// singly or in batches. udp_os_open hands back a bound socket, and the send and drain functions
// work on that descriptor until udp_os_close. udp_os_send_many groups neighbouring datagrams into
// messages and maps the kernel's message count back to datagrams. Callers see addresses in host
// order; they are swapped only inside the socket structures.
bool udp_os_open(uint32_t addr, uint16_t port, udp_os_bound& out) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        log_printf("udp: socket() failed with %d\n", errno);
        return false;
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(addr);
    sa.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        log_printf("bind(%s, udp) failed with %d\n", ip_to_str(addr).c_str(), errno);
        ::close(fd);
        return false;
    }
    // The address is read back from the kernel because with port 0 it picks the port at bind, and
    // out must carry the real number.
    socklen_t len = sizeof sa;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        log_printf("getsockname(udp) failed with %d\n", errno);
        ::close(fd);
        return false;
    }
    // The receive side gets more room: a burst the packet thread has not yet read (a peer's
    // TCP window's worth at several Gbit/s) must not overflow it.
    int rbuf = 4 * 1048576;
    // The FORCE option can exceed the system's buffer limit but needs CAP_NET_ADMIN; without it
    // the plain option is tried, which the kernel caps at that limit. If both fail, the socket is
    // still used with the size it has.
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &rbuf, sizeof rbuf) != 0 &&
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rbuf, sizeof rbuf) != 0)
        log_printf("setsockopt(rcvbuf, udp) failed with %d\n", errno);
    int buf = 1048576;
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &buf, sizeof buf) != 0 &&
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf) != 0)
        log_printf("setsockopt(sndbuf, udp) failed with %d\n", errno);
    int ttl = 128;
    if (::setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) != 0)
        log_printf("udp: setsockopt(ttl) failed with %d\n", errno);
    out.fd = fd;
    out.addr = ntohl(sa.sin_addr.s_addr);
    out.port = ntohs(sa.sin_port);
    return true;
}

void udp_os_close(int fd) { ::close(fd); }

int udp_os_send(int fd, uint32_t addr, uint16_t port, std::string_view data, uint8_t ttl,
                int& err) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(addr);
    to.sin_port = htons(port);
    iovec iov{const_cast<char*>(data.data()), data.size()};
    msghdr mh{};
    mh.msg_name = &to;
    mh.msg_namelen = sizeof to;
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    // A per-datagram time-to-live leaves the socket's own value alone for the packets that the
    // engine loop sends at the same time.
    alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))];
    // With ttl 0 no control data is attached and the socket's own TTL applies. The buffer is
    // declared outside this block because sendmsg reads it afterwards.
    if (ttl != 0) {
        std::memset(ctl, 0, sizeof ctl);
        mh.msg_control = ctl;
        mh.msg_controllen = sizeof ctl;
        cmsghdr* c = CMSG_FIRSTHDR(&mh);
        c->cmsg_level = IPPROTO_IP;
        c->cmsg_type = IP_TTL;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        int v = ttl;
        std::memcpy(CMSG_DATA(c), &v, sizeof v);
    }
    ssize_t n = ::sendmsg(fd, &mh, MSG_NOSIGNAL);
    err = n < 0 ? errno : 0;
    return n < 0 ? -1 : int(n);
}

int udp_os_send_many(int fd, const udp_os_dgram* d, unsigned n, bool gso, int& err) {
    // Datagrams beyond the limit are not in the returned count, so the caller must offer them
    // again.
    if (n > udp_os_max_batch)
        n = udp_os_max_batch;
    // On the stack: the batch is sent per round of packets and must not allocate.
    sockaddr_in to[udp_os_max_batch];
    iovec iov[udp_os_max_batch];
    mmsghdr mh[udp_os_max_batch];
    unsigned
        first[udp_os_max_batch + 1]; // message m carries datagrams first[m] .. first[m + 1) - 1
    constexpr size_t ctl_bytes = CMSG_SPACE(sizeof(uint16_t));
    alignas(cmsghdr) char ctl[udp_os_max_batch][ctl_bytes];
    unsigned msgs = 0;
    for (unsigned i = 0; i < n;) {
        // A run of datagrams of one size to one address (the last may be shorter) is one message
        // that the kernel cuts into datagrams again (UDP_SEGMENT): one trip through the stack.
        unsigned j = i + 1;
        // A run grows only while the datagram before the candidate has full size, so a shorter one
        // ends it. With gso and lengths 1400, 1400, 600, 1400 to one address, the first three form
        // one message of 3400 bytes and the fourth starts another. The byte cap stops a run of
        // 1400-byte datagrams at 46 (64400 bytes), as a 47th would make 65800.
        size_t total = d[i].len;
        if (gso && d[i].len > 0) {
            while (j < n && j - i < udp_os_max_segments && d[j].addr == d[i].addr &&
                   d[j].port == d[i].port && d[j].len > 0 && d[j].len <= d[i].len &&
                   d[j - 1].len == d[i].len && total + d[j].len <= udp_os_max_gso_bytes) {
                total += d[j].len;
                ++j;
            }
        }
        for (unsigned k = i; k < j; ++k)
            iov[k] = iovec{const_cast<char*>(d[k].data), d[k].len};
        to[msgs] = sockaddr_in{};
        to[msgs].sin_family = AF_INET;
        to[msgs].sin_addr.s_addr = htonl(d[i].addr);
        to[msgs].sin_port = htons(d[i].port);
        mmsghdr& m = mh[msgs];
        m = mmsghdr{};
        m.msg_hdr.msg_name = &to[msgs];
        m.msg_hdr.msg_namelen = sizeof to[msgs];
        m.msg_hdr.msg_iov = &iov[i];
        m.msg_hdr.msg_iovlen = j - i;
        if (j - i > 1) {
            std::memset(ctl[msgs], 0, ctl_bytes);
            m.msg_hdr.msg_control = ctl[msgs];
            m.msg_hdr.msg_controllen = ctl_bytes;
            cmsghdr* c = CMSG_FIRSTHDR(&m.msg_hdr);
            c->cmsg_level = SOL_UDP;
            c->cmsg_type = UDP_SEGMENT;
            c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
            // The kernel cuts the payload at the first datagram's length, and what remains becomes
            // the shorter last one. The byte cap on a run keeps this length within 16 bits.
            uint16_t seg = uint16_t(d[i].len);
            std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
        }
        first[msgs++] = i;
        i = j;
    }
    first[msgs] = n;
    int r = ::sendmmsg(fd, mh, msgs, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r < 0) {
        err = errno;
        return -1;
    }
    err = 0;
    // sendmmsg counts messages, so the count is turned into datagrams: for the lengths 1400, 1400,
    // 600, 1400 first is {0, 3, 4}, and r = 1 gives 3. The closing entry makes a full send return
    // n.
    return int(first[r]);
}

bool sock_local_addr(int fd, uint32_t& addr, int& err) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        err = errno;
        return false;
    }
    addr = ntohl(sa.sin_addr.s_addr);
    return true;
}

} // namespace tv

namespace tv {
void udp_os_drain(int fd) {
    char buf[2048];
    // An empty datagram gives 0 and must not end the loop; one longer than the buffer is cut and
    // its rest discarded with it. The loop stops at the first error, normally EAGAIN on an empty
    // queue.
    while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) >= 0) {
    }
}
} // namespace tv

namespace tv {
int tcp_os_connect(uint32_t addr, uint16_t port, uint32_t bind_addr, int& err, const char*& stage) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        err = errno;
        stage = "socket";
        return -1;
    }
    log_printf("io_sock %d\n", fd);
    // The port stays 0 so that the kernel chooses it. A failed bind is only logged, and the
    // connect goes ahead from the source address the kernel picks.
    if (bind_addr != 0) {
        sockaddr_in b{};
        b.sin_family = AF_INET;
        b.sin_addr.s_addr = htonl(bind_addr);
        log_printf("binding to %s\n", ip_to_str(bind_addr).c_str());
        if (::bind(fd, reinterpret_cast<sockaddr*>(&b), sizeof b) != 0)
            log_printf("failed with %d\n", errno);
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(addr);
    to.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS) {
        err = errno;
        stage = "connect";
        ::close(fd);
        return -1;
    }
    err = errno;
    return fd;
}

} // namespace tv
