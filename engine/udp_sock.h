// The one UDP socket every tunnel, keepalive, echo and server ping of the engine goes through.
#pragma once

#include "foundation/bytes.h"
#include "foundation/fdl.h"

#include <cstdint>
#include <string_view>

namespace tv {

// A bound UDP socket registered with the engine loop (loop 1), shared by reference count: the
// session holds one reference from the discovery step until it rebinds or goes offline, each peer
// on the UDP path holds one. The last release closes the socket. A process-wide registry lists the
// live sockets so that a fixed port is shared rather than bound twice.
class udp_sock {
public:
    udp_sock(int fd, uint32_t local_addr, uint16_t port, fdl_handler* handler);
    ~udp_sock();
    udp_sock(const udp_sock&) = delete;
    udp_sock& operator=(const udp_sock&) = delete;

    void add_ref() { ++m_refs; }
    // Drops one reference; true when that was the last (the object is gone).
    bool release();

    int fd() const { return m_entry.socket; }
    uint16_t port() const { return m_port; }
    uint32_t local_addr() const { return m_addr; }
    uint32_t refs() const { return m_refs; }

    // Sends one datagram (host-order address); ttl 0 keeps the socket's time-to-live, any other
    // value applies to this datagram only. Returns bytes sent or -1 with err set.
    int send_to(uint32_t addr, uint16_t port, std::string_view data, uint8_t ttl, int& err);

    // A registered socket bound to the port, or null.
    static udp_sock* find_port(uint16_t port);
    static size_t live_count();

private:
    fdl_entry m_entry;
    uint32_t m_refs = 0;
    uint32_t m_addr;
    uint16_t m_port;
};

// Binds a new shared socket, or shares the registered one on a fixed port: the reference returned
// belongs to the caller. local_addr 0 binds to any address; port 0 lets the system choose. Null on
// failure (logged).
udp_sock* udp_sock_bind(uint32_t local_addr, uint16_t port, bool fixed_port, fdl_handler* handler);

} // namespace tv
