// Receiving on the shared UDP socket.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tv {

// One receive buffer of a batch; datagram_os_recv_many fills in the datagram's length and sender.
struct datagram_os_slot {
    char* buf = nullptr;
    size_t cap = 0;
    size_t len = 0;
    uint32_t addr = 0; // host order
    uint16_t port = 0;
    bool truncated = false; // the datagram was longer than cap; len = cap
    // Non-zero when the system handed over several datagrams of one sender joined (a socket with
    // datagram_os_join_reads on): each is seg bytes long, the last may be shorter. 0: one datagram.
    size_t seg = 0;
};
// The most slots datagram_os_recv_many fills in one call.
constexpr unsigned datagram_os_max_batch = 64;

// Reads the datagrams waiting on the socket, at most n (capped at datagram_os_max_batch), into the
// slots with one system call. Returns how many, -1 when nothing is waiting, or -2 on a failure
// (err set).
int datagram_os_recv_many(int fd, datagram_os_slot* slots, unsigned n, int& err);
// Lets the system hand over a run of equal-sized datagrams from one sender as one read (UDP_GRO):
// one socket-buffer entry and one slot for up to 64 datagrams. Every reader of the socket must then
// cut slots by their seg. False where the system does not have it (reads stay one datagram each).
bool datagram_os_join_reads(int fd);

} // namespace tv
