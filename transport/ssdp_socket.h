// The UDP socket of the UPnP search: multicast set-up, one datagram out, one datagram in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "foundation/fd.h"

namespace tv {

struct ssdp_open_result {
    unique_fd fd;
    uint32_t bound_ip = 0; // host order
    uint16_t bound_port = 0;
    // The option that failed ("add_membership", "multicast_if"), with err; null otherwise.
    const char* failed_option = nullptr;
    int err = 0;
};

// A non-blocking UDP socket bound to any address and port 0 that has joined group on the interface
// of local_ip and sends its multicast there. fd is empty on failure.
ssdp_open_result ssdp_open(uint32_t local_ip, uint32_t group);
// Sends one datagram to ip:port; 0 or the errno of the failure.
int ssdp_send(int fd, uint32_t ip, uint16_t port, std::string_view data);

enum class ssdp_recv_result { got, none, too_big, failed };
// Receives one datagram of at most cap bytes into buf; a larger one is consumed and reported as
// too_big. none when nothing is waiting.
ssdp_recv_result ssdp_recv(int fd, char* buf, size_t cap, size_t& len, uint32_t& from_ip,
                           uint16_t& from_port);

} // namespace tv
