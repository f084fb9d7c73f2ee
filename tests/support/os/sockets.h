// Real sockets for tests of socket options.
#pragma once

#include <cstdint>
#include <string>

namespace tv::test {

// An unbound IPv4 UDP socket, closed when the holder goes.
class udp_socket {
public:
    udp_socket();
    ~udp_socket();
    udp_socket(const udp_socket&) = delete;
    udp_socket& operator=(const udp_socket&) = delete;
    int fd() const { return m_fd; }

private:
    int m_fd;
};

// sockaddr_to_str and sockaddr_to_wstr (as UTF-8) of an IPv4 socket address built from a host-order
// address and port.
std::string sockaddr_text(uint32_t ip, uint16_t port);
std::string sockaddr_wtext(uint32_t ip, uint16_t port);

} // namespace tv::test
