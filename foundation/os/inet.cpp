// Socket-address text and IP_TTL on Linux.
#include "foundation/os/inet.h"

#include "foundation/text.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace tv {

bytes sockaddr_to_str(const sockaddr_in& sa) {
    return ip_to_str(ntohl(sa.sin_addr.s_addr)) + ":" + std::to_string(ntohs(sa.sin_port));
}

std::u16string sockaddr_to_wstr(const sockaddr_in& sa) { return utf8_to_wide(sockaddr_to_str(sa)); }

int socket_get_ttl(int fd, int& ttl) {
    // Linux returns the option as one byte when asked with a one-byte buffer and the value fits.
    signed char b = 0;
    socklen_t len = sizeof b;
    if (::getsockopt(fd, IPPROTO_IP, IP_TTL, &b, &len) != 0)
        return -1;
    ttl = b;
    return 0;
}

int socket_set_ttl(int fd, int ttl) {
    // The kernel reads a one-byte option as unsigned: -56 written back is 200 again.
    auto b = static_cast<unsigned char>(ttl);
    return ::setsockopt(fd, IPPROTO_IP, IP_TTL, &b, sizeof b);
}

} // namespace tv
