// The per-peer timers of the session's slow tick: keepalives, ghosts and their zombi condition, and
// the key exchange's resends; activation and ghosting of a peer record.
#pragma once

#include "engine/peer.h"
#include "engine/pke.h"

#include <cstdint>

namespace tv {

// Timings, ms.
constexpr uint64_t peer_keepalive_ms = 15000; // an idle tunnel sends a keepalive after this
constexpr uint64_t ghost_keepalive_ms = 4000; // a ghost's keepalive interval
constexpr uint64_t ghost_timeout_ms = 16000;  // a ghost not heard for this long is resolved
constexpr uint64_t zombi_ms = 10000;          // a ghost not heard for this long is a zombi

// What the timers do to the engine. Implemented by the session; loop 0.
class peer_life_host {
public:
    virtual ~peer_life_host() = default;
    // Queues a datagram (type byte first) for the packet thread.
    virtual void life_queue(peer& p, bytes payload, bool control) = 0;
    // ses_cb on_peer_changed.
    virtual void life_changed(peer& p) = 0;
    // The ghost timed out: resolve it (the record may be erased).
    virtual void life_resolve_ghost(peer& p) = 0;
    virtual bool life_log_traffic() = 0;
};

// Marks a freshly activated peer: a keepalive goes out at the next slow tick.
void peer_activated(peer& p, uint64_t now_ms);
// Turns an active peer into a ghost: not heard for zombi_ms + ghost_timeout_ms it becomes a zombi,
// after 2 * ghost_timeout_ms it times out.
void peer_make_ghost(peer& p, uint64_t now_ms);

// One slow tick for one peer in state 5 or more. False when the peer was resolved as a ghost (the
// caller must not touch the record again).
bool peer_slow_tick(peer& p, uint64_t now_ms, peer_life_host& host, pke& exchange);

} // namespace tv
