// The per-peer timers of the slow tick.
#include "engine/peer_life.h"

#include "engine/datagram.h"
#include "foundation/log.h"
#include "foundation/text.h"

namespace tv {

// Keeps tunnels alive and retires ghosts. peer_activated and peer_make_ghost set the timestamps
// and flags that later calls of peer_slow_tick measure against; the tick queues keepalives through
// the host, moves a silent ghost to zombi and then to timeout, and lets the key exchange resend.
// All timer state lives in the peer record.
void peer_activated(peer& p, uint64_t now_ms) {
    log_printf("peer %s activated\n", ip_to_str(p.id).c_str());
    p.last_send = now_ms;
    p.last_receive = 0;
    p.keepalive_now = 1;
}

void peer_make_ghost(peer& p, uint64_t now_ms) {
    log_printf("# peer %s -> ghost\n", ip_to_str(p.id).c_str());
    p.state = ps_ghost;
    p.last_send = now_ms;
    p.zombi = 0;
    // Times run from here: heard nothing for 26 s it is a zombi, for 32 s it times out.
    p.last_receive = now_ms + ghost_timeout_ms;
}

bool peer_slow_tick(peer& p, uint64_t now_ms, peer_life_host& host, pke& exchange) {
    if (p.state < ps_direct)
        return true;
    bytes id = ip_to_str(p.id);
    bool active = p.state >= ps_direct && p.state <= ps_relay_fast;
    // A set keepalive_now sends without waiting for the interval. Stamping last_send in this block
    // also restarts a ghost's own 4 s interval, so the ghost block below does not queue a second
    // keepalive in the same tick.
    if ((active && p.last_send + peer_keepalive_ms <= now_ms) ||
        ((active || p.state == ps_ghost) && p.keepalive_now)) {
        if (!p.primary_sa)
            return true;
        host.life_queue(p, bytes(1, char(dg_keepalive)), false);
        p.last_send = now_ms; // the packet thread stamps it again when the datagram leaves
        if (host.life_log_traffic())
            log_printf("< peer %s keepalive\n", id.c_str());
        p.keepalive_now = 0;
    }
    if (p.state == ps_ghost) {
        if (p.last_send + ghost_keepalive_ms <= now_ms) {
            if (!p.primary_sa)
                return true;
            host.life_queue(p, bytes(1, char(dg_keepalive)), false);
            p.last_send = now_ms;
            if (host.life_log_traffic())
                log_printf("< peer %s keepalive (ghost)\n", id.c_str());
        }
        if (!p.zombi && p.last_receive + zombi_ms <= now_ms) {
            log_printf("# %s -> zombi\n", id.c_str());
            p.zombi = 1;
            host.life_changed(p);
        }
        if (p.last_receive + ghost_timeout_ms <= now_ms) {
            log_printf("# %s timeout waiting for keepalive\n", id.c_str());
            // The host may erase the record in this call, so p is not touched afterwards and the
            // key exchange gets no resend.
            host.life_resolve_ghost(p);
            return false;
        }
    }
    if (p.primary_sa)
        exchange.resend(p, now_ms);
    return true;
}

} // namespace tv
