// Socket calls of the shared UDP socket and of the session's server link.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tv {

struct udp_os_bound {
    int fd = -1;
    uint32_t addr = 0; // host order
    uint16_t port = 0;
};

// A non-blocking, close-on-exec UDP socket bound to addr:port (0 = any), a 4 MiB receive and a
// 1 MiB send buffer, TTL 128.
bool udp_os_open(uint32_t addr, uint16_t port, udp_os_bound& out);
void udp_os_close(int fd);
// One datagram; ttl != 0 sets the time-to-live of this datagram only. Bytes sent or -1 (err set).
int udp_os_send(int fd, uint32_t addr, uint16_t port, std::string_view data, uint8_t ttl, int& err);

// One datagram of a batch: its bytes and its destination (host order).
struct udp_os_dgram {
    const char* data = nullptr;
    uint32_t len = 0;
    uint32_t addr = 0;
    uint16_t port = 0;
};
// The most datagrams udp_os_send_many takes in one call.
constexpr unsigned udp_os_max_batch = 64;
// Limits of one segmented message: datagrams, and bytes of UDP payload.
constexpr unsigned udp_os_max_segments = 64;
constexpr size_t udp_os_max_gso_bytes = 65000;
// Sends up to n (at most udp_os_max_batch) datagrams in order with one system call. With gso, a run
// of datagrams of one size to one address (the last may be shorter) goes as one segmented message,
// which the kernel takes or refuses whole. Returns how many of the first datagrams went out (the
// kernel may take fewer than asked), or -1 with err set when not even the first message did.
int udp_os_send_many(int fd, const udp_os_dgram* d, unsigned n, bool gso, int& err);
// The local IPv4 address of a connected socket (host order); false with err.
bool sock_local_addr(int fd, uint32_t& addr, int& err);

} // namespace tv

namespace tv {
// Reads and drops every datagram waiting on the socket.
void udp_os_drain(int fd);
} // namespace tv

namespace tv {
// A non-blocking, close-on-exec TCP socket, bound to bind_addr when it is not 0, with a connect to
// addr:port started. Returns the socket, or -1 with err (and stage: "socket" or "connect").
int tcp_os_connect(uint32_t addr, uint16_t port, uint32_t bind_addr, int& err, const char*& stage);
} // namespace tv
