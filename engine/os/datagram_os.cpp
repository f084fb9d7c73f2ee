// Receiving on the shared UDP socket (Linux).
#include "engine/os/datagram_os.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>

namespace tv {

int datagram_os_recv_many(int fd, datagram_os_slot* slots, unsigned n, int& err) {
    if (n > datagram_os_max_batch)
        n = datagram_os_max_batch;
    // On the stack: the socket is read for every batch of packets and must not allocate.
    sockaddr_in from[datagram_os_max_batch];
    iovec iov[datagram_os_max_batch];
    mmsghdr mh[datagram_os_max_batch];
    for (unsigned i = 0; i < n; ++i) {
        iov[i] = iovec{slots[i].buf, slots[i].cap};
        mh[i] = mmsghdr{};
        mh[i].msg_hdr.msg_name = &from[i];
        mh[i].msg_hdr.msg_namelen = sizeof from[i];
        mh[i].msg_hdr.msg_iov = &iov[i];
        mh[i].msg_hdr.msg_iovlen = 1;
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
    }
    return r == 0 ? -1 : r;
}

} // namespace tv
