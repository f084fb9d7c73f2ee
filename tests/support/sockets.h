// Real loopback sockets for tests: pairs, listeners, non-blocking connects.
#pragma once

#include "foundation/fd.h"

#include <cstdint>
#include <string>
#include <utility>

namespace tv::test {

// A connected pair of non-blocking stream sockets (AF_UNIX).
std::pair<unique_fd, unique_fd> socket_pair();
// A TCP listener on 127.0.0.1 with a kernel-chosen port (non-blocking).
unique_fd tcp_listener(uint16_t& port);
// A 127.0.0.1 port with nothing listening (bound, then closed), below the system's range of local
// ports for outgoing connections when it can be.
uint16_t closed_tcp_port();
// Starts a non-blocking connect to 127.0.0.1:port; the socket, whatever the first result.
unique_fd connect_nonblocking(uint16_t port);
// The same from another loopback address of this machine (host order, e.g. 127.0.0.2).
unique_fd connect_nonblocking_from(uint32_t from_ip, uint16_t port);
// Accepts one pending connection (non-blocking); an empty fd when none.
unique_fd accept_one(int listener);
// Sends all bytes (blocking loop over EAGAIN); false on error.
bool send_all(int fd, const std::string& data);
// Reads what is there now (non-blocking); empty when nothing.
std::string read_some(int fd);
// Shuts down the sending side (the peer sees EOF).
void shutdown_write(int fd);
// Raises the soft limit of open descriptors to at least n (up to the hard limit); false if lower.
bool ensure_fd_limit(unsigned n);
// Whether the descriptor is readable right now (a zero-time poll).
bool readable_now(int fd);
// Blocks until the descriptor is readable (or has an error or hang-up), however long that takes.
void wait_readable(int fd);
// Whether every TCP connection of this process to the port (on any address) has nothing unread and
// every byte it sent acknowledged by the other end.
bool connections_to_port_quiet(uint16_t port);
// Gives the socket fixed buffer sizes in bytes (0 leaves that one alone); a fixed size also stops
// the kernel from tuning that buffer by itself. A listener passes its sizes on to what it accepts.
void fix_buffers(int fd, int send_bytes, int receive_bytes);
// Opens a file for reading WITHOUT close-on-exec (to prove a child does not inherit it).
unique_fd open_inheritable(const std::string& path);
// Fills the socket's send buffer until it would block.
void fill_send_buffer(int fd);

// An unbound IPv4 UDP socket.
unique_fd udp_socket();
// sockaddr_to_str and sockaddr_to_wstr (as UTF-8) of an IPv4 socket address built from a host-order
// address and port.
std::string sockaddr_text(uint32_t ip, uint16_t port);
std::string sockaddr_wtext(uint32_t ip, uint16_t port);

} // namespace tv::test
