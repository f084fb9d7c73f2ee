// Text of IPv4 socket addresses and the IP time-to-live of a socket.
#pragma once

#include "foundation/bytes.h"

#include <string>

struct sockaddr_in;

namespace tv {

// "a.b.c.d:port" of an IPv4 socket address (network byte order inside).
bytes sockaddr_to_str(const sockaddr_in& sa);
std::u16string sockaddr_to_wstr(const sockaddr_in& sa);

// Reads IP_TTL as one byte into ttl (sign-extended, as the option's byte form gives it); 0 or -1.
int socket_get_ttl(int fd, int& ttl);
// Sets IP_TTL from the low byte of ttl; the result of setsockopt. A value read by socket_get_ttl
// and written back leaves the option unchanged.
int socket_set_ttl(int fd, int ttl);

} // namespace tv
