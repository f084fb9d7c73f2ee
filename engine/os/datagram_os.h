// Receiving on the shared UDP socket.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tv {

// One datagram into buf (at most n bytes); the sender's address and port in host order. Returns its
// length, -1 when nothing is waiting, or -2 on a failure (err set).
long datagram_os_recv(int fd, char* buf, size_t n, uint32_t& addr, uint16_t& port, int& err);

} // namespace tv
