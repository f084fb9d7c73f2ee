// Receiving on the shared UDP socket (Linux).
#include "engine/os/datagram_os.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace tv {

int datagram_os_recv_many(int fd, datagram_os_slot* slots, unsigned n, int& err) {
    if (n > datagram_os_max_batch)
        n = datagram_os_max_batch;
    // On the stack: the socket is read for every batch of packets and must not allocate.
    sockaddr_in from[datagram_os_max_batch];
    iovec iov[datagram_os_max_batch];
    mmsghdr mh[datagram_os_max_batch];
    // Room for the segment size the system reports with a joined read.
    alignas(cmsghdr) char ctl[datagram_os_max_batch][CMSG_SPACE(sizeof(int))];
    for (unsigned i = 0; i < n; ++i) {
        iov[i] = iovec{slots[i].buf, slots[i].cap};
        mh[i] = mmsghdr{};
        mh[i].msg_hdr.msg_name = &from[i];
        mh[i].msg_hdr.msg_namelen = sizeof from[i];
        mh[i].msg_hdr.msg_iov = &iov[i];
        mh[i].msg_hdr.msg_iovlen = 1;
        mh[i].msg_hdr.msg_control = ctl[i];
        mh[i].msg_hdr.msg_controllen = sizeof ctl[i];
    }
    int r = ::recvmmsg(fd, mh, n, MSG_DONTWAIT, nullptr);
    if (r < 0) {
        err = errno;
        return (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) ? -1 : -2;
    }
    err = 0;
    for (int i = 0; i < r; ++i) {
        datagram_os_slot& s = slots[i];
        s.len = mh[i].msg_len;
        s.truncated = (mh[i].msg_hdr.msg_flags & MSG_TRUNC) != 0;
        if (s.len > s.cap)
            s.len = s.cap;
        s.addr = ntohl(from[i].sin_addr.s_addr);
        s.port = ntohs(from[i].sin_port);
        s.seg = 0;
        msghdr& h = mh[i].msg_hdr;
        for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c)) {
            if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO &&
                c->cmsg_len >= CMSG_LEN(sizeof(int))) {
                int g = 0;
                std::memcpy(&g, CMSG_DATA(c), sizeof g);
                // A segment size that covers the whole read is one datagram.
                if (g > 0 && size_t(g) < s.len)
                    s.seg = size_t(g);
            }
        }
    }
    return r == 0 ? -1 : r;
}

bool datagram_os_join_reads(int fd) {
    int on = 1;
    return ::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
}

} // namespace tv
