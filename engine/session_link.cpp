// The session's default seams: the bottom of the server link, the look-up, the UDP socket,
// randomness.
#include "engine/os/udp_os.h"
#include "engine/session.h"
#include "engine/tunnels.h"
#include "engine/udp_sock.h"
#include "foundation/clock.h"
#include "foundation/log.h"

namespace tv {

namespace {
// The shared UDP socket's readiness on loop 1. The datagram path that opens peer datagrams takes
// this over; until then datagrams are read and dropped so that the socket never backs up.
class udp_drain : public fdl_handler {
public:
    void on_event(fdl_entry& e, uint32_t bits) override;
};
udp_drain g_udp_drain;
} // namespace

void udp_drain::on_event(fdl_entry& e, uint32_t bits) {
    if (bits & fdl_readable)
        udp_os_drain(e.socket);
}

bool session::open_udp() {
    close_udp();
    uint32_t local = m_local_addr;
    fdl_handler* reader = m_tunnels ? static_cast<fdl_handler*>(m_tunnels.get()) : &g_udp_drain;
    m_udp = udp_sock_bind(local, m_cfg.udp_port(), m_cfg.fix_udp_port(), reader);
    return bool(m_udp);
}

void session::close_udp() { m_udp.reset(); }

uint32_t session::random() { return static_cast<uint32_t>(m_rng()); }

bool session::read_local_addr(uint32_t& addr, int& err) {
    if (m_sock_fd < 0) {
        err = 0;
        return false;
    }
    return sock_local_addr(m_sock_fd, addr, err);
}

} // namespace tv
