// Socket calls of the TCP tunnel sockets the server asks for.
#pragma once

#include <cstdint>

namespace tv {

// A non-blocking, close-on-exec TCP socket bound to addr:port (host order, 0 = any); -1 with err
// set when it cannot be made or bound.
int tcp_tunnel_socket(uint32_t addr, uint16_t port, int& err);
// Starts a non-blocking connect; 0 when under way or done, else the error number.
int tcp_tunnel_connect(int fd, uint32_t addr, uint16_t port);
// Makes the socket listen; 0 or the error number.
int tcp_tunnel_listen(int fd, int backlog);
// Accepts one connection (non-blocking, close-on-exec) with the remote address; -1 when none.
int tcp_tunnel_accept(int fd, uint32_t& addr, uint16_t& port);
void tcp_tunnel_close(int fd);

} // namespace tv
