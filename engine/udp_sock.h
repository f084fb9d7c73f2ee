// The one UDP socket every tunnel, keepalive, echo and server ping of the engine goes through.
#pragma once

#include "foundation/bytes.h"
#include "foundation/fdl.h"

#include <cstdint>
#include <string_view>

namespace tv {

class udp_sock;

// An owning reference on the shared socket: move-only; dropping it (reset, destruction, assignment
// over it) gives the reference back, and the last one closes the socket. Closing waits for loop 1's
// pass, inside which loop 1 takes the tap lock, so a reference is never dropped while the calling
// thread holds the tap lock (that aborts): code under the lock moves it elsewhere instead (the
// tunnels give such references back at loop 0's next tick).
class udp_ref {
public:
    udp_ref() = default;
    udp_ref(udp_ref&& o) noexcept : m_s(o.m_s) { o.m_s = nullptr; }
    udp_ref& operator=(udp_ref&& o) noexcept;
    ~udp_ref() { reset(); }
    udp_ref(const udp_ref&) = delete;
    udp_ref& operator=(const udp_ref&) = delete;

    // Another reference on the same socket (empty when this one is).
    udp_ref share() const;
    void reset();

    udp_sock* get() const { return m_s; }
    udp_sock* operator->() const { return m_s; }
    explicit operator bool() const { return m_s != nullptr; }

private:
    friend class udp_sock;
    explicit udp_ref(udp_sock* adopted) : m_s(adopted) {}
    udp_sock* m_s = nullptr;
};

// A bound UDP socket registered with the engine loop (loop 1), shared through udp_ref: the session
// holds one reference from the discovery step until it rebinds or goes offline, each peer on the
// UDP path holds one. The last reference closes the socket. A process-wide registry lists the live
// sockets so that a fixed port is shared rather than bound twice.
class udp_sock {
public:
    udp_sock(const udp_sock&) = delete;
    udp_sock& operator=(const udp_sock&) = delete;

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
    friend class udp_ref;
    friend udp_ref udp_sock_bind(uint32_t, uint16_t, bool, fdl_handler*);
    udp_sock(int fd, uint32_t local_addr, uint16_t port, fdl_handler* handler);
    ~udp_sock();
    udp_ref new_ref();
    void release();

    fdl_entry m_entry;
    uint32_t m_refs = 0; // loop 0 only
    uint32_t m_addr;
    uint16_t m_port;
};

// Binds a new shared socket, or shares the registered one on a fixed port: the reference returned
// belongs to the caller. local_addr 0 binds to any address; port 0 lets the system choose. Empty on
// failure (logged).
udp_ref udp_sock_bind(uint32_t local_addr, uint16_t port, bool fixed_port, fdl_handler* handler);

} // namespace tv
