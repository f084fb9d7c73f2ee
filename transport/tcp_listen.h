// Listening TCP sockets for the servers the client runs itself (the built-in web proxy).
#pragma once

#include <cstdint>

namespace tv {

// A non-blocking listening socket bound to an IPv4 address and port (host order; port 0 lets the
// system choose), or -1 with errno set. Addresses are reusable at once, so a listener can come back
// on the same port while old connections wait out their close.
int tcp_listen_start(uint32_t ip, uint16_t port, int backlog);
// Accepts one pending connection as a non-blocking socket; -1 when none is waiting or on error
// (errno set). from_ip, when given, gets the other end's IPv4 address (host order); exhausted, when
// given, whether it failed for lack of descriptors (the connection then still waits).
int tcp_accept(int listener, uint32_t* from_ip = nullptr, bool* exhausted = nullptr);

} // namespace tv
