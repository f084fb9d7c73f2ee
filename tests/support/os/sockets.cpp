// Test sockets on Linux.
#include "tests/support/os/sockets.h"

#include "foundation/os/inet.h"
#include "foundation/text.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tv::test {

udp_socket::udp_socket() : m_fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}

udp_socket::~udp_socket() {
    if (m_fd >= 0)
        ::close(m_fd);
}

namespace {
sockaddr_in make(uint32_t ip, uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(ip);
    sa.sin_port = htons(port);
    return sa;
}
} // namespace

std::string sockaddr_text(uint32_t ip, uint16_t port) { return sockaddr_to_str(make(ip, port)); }
std::string sockaddr_wtext(uint32_t ip, uint16_t port) {
    return wide_to_utf8(sockaddr_to_wstr(make(ip, port)));
}

} // namespace tv::test
