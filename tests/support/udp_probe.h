// Loopback UDP receivers for tests that check what the engine sends: bytes, source port and TTL.
#pragma once

#include "foundation/fd.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tv::test {

struct udp_datagram {
    std::string data;
    uint16_t from_port = 0;
    int ttl = -1; // -1 when the kernel did not report it
};

// n UDP sockets bound to consecutive ports of 127.0.0.1 (non-blocking, reporting each datagram's
// TTL); empty when no such run of free ports was found.
std::vector<unique_fd> udp_receivers(size_t n, uint16_t& first_port);
// Every datagram waiting on the socket now.
std::vector<udp_datagram> udp_receive_all(int fd);
// Sends one datagram to 127.0.0.1:port; false when the send fails.
bool udp_send_local(int fd, uint16_t port, const std::string& data);
// The same from a socket of its own bound to another loopback address (dotted, "127.0.0.2"), as a
// second device on the network would answer.
bool udp_send_local_from(const std::string& from_ip, uint16_t port, const std::string& data);

} // namespace tv::test
