// The UPnP search socket over the BSD socket calls.
#include "transport/ssdp_socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>

namespace tv {

// Opens, sends on and receives from a non-blocking UDP socket that has joined a multicast group.
// ssdp_open binds first, then joins the group and selects the outgoing interface. The descriptor
// goes into the result only after all of this worked, so an early return closes the socket, and
// failed_option and err tell which option was refused, if one was. Addresses and ports cross these
// functions in host byte order.
ssdp_open_result ssdp_open(uint32_t local_ip, uint32_t group) {
    ssdp_open_result r;
    unique_fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP));
    if (!s)
        return r;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    socklen_t len = sizeof a;
    // Address and port are both zero here, so the kernel picks a free port, and getsockname writes
    // it back into a.
    if (::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return r;
    r.bound_ip = ntohl(a.sin_addr.s_addr);
    r.bound_port = ntohs(a.sin_port);
    ip_mreq mreq{};
    mreq.imr_multiaddr.s_addr = htonl(group);
    mreq.imr_interface.s_addr = htonl(local_ip);
    if (::setsockopt(s.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0) {
        r.failed_option = "add_membership";
        r.err = errno;
        return r;
    }
    in_addr ifa{};
    ifa.s_addr = htonl(local_ip);
    // Joining covers what is received; this chooses the interface that multicasts leave by.
    if (::setsockopt(s.get(), IPPROTO_IP, IP_MULTICAST_IF, &ifa, sizeof ifa) != 0) {
        r.failed_option = "multicast_if";
        r.err = errno;
        return r;
    }
    r.fd = std::move(s);
    return r;
}

int ssdp_send(int fd, uint32_t ip, uint16_t port, std::string_view data) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(ip);
    a.sin_port = htons(port);
    ssize_t n;
    do {
        n = ::sendto(fd, data.data(), data.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&a),
                     sizeof a);
    } while (n < 0 && errno == EINTR);
    return n < 0 ? errno : 0;
}

ssdp_recv_result ssdp_recv(int fd, char* buf, size_t cap, size_t& len, uint32_t& from_ip,
                           uint16_t& from_port) {
    sockaddr_in a{};
    socklen_t alen = sizeof a;
    ssize_t n;
    // MSG_TRUNC returns the datagram's real size, so an oversized one is recognised (and consumed).
    do {
        n = ::recvfrom(fd, buf, cap, MSG_TRUNC, reinterpret_cast<sockaddr*>(&a), &alen);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return (errno == EAGAIN || errno == EWOULDBLOCK) ? ssdp_recv_result::none
                                                         : ssdp_recv_result::failed;
    from_ip = ntohl(a.sin_addr.s_addr);
    from_port = ntohs(a.sin_port);
    // With cap 1500 and a datagram of 2000 bytes, n is 2000 and too_big is returned: the sender is
    // filled in but len is not.
    if (size_t(n) > cap)
        return ssdp_recv_result::too_big;
    len = size_t(n);
    return ssdp_recv_result::got;
}

} // namespace tv
