// The engine's record of one peer and its traffic counters.
#pragma once

#include "foundation/bytes.h"
#include "transport/sa.h"

#include <cstdint>
#include <memory>
#include <set>

namespace tv {

// Traffic of one direction: data packets, payload bytes before compression, bytes after it, and
// the tick (ms) of the last counted packet. Keepalives are not counted.
struct traffic_block {
    uint64_t packets = 0;
    uint64_t payload_bytes = 0;
    uint64_t wire_bytes = 0;
    uint64_t last_tick = 0;
};
void clear_traffic_counters(traffic_block& b);

// Peer states.
enum : uint32_t {
    ps_no_network = 1,   // online in no network shared with the user
    ps_away = 2,         // online only where the user is offline
    ps_reachable = 3,    // online in a network where the user is online too
    ps_refused = 4,      // tunnel refused, or its socket unknown
    ps_direct = 5,       // tunnel without a relay
    ps_relay_slow = 6,   // tunnel through a relay, rate below 0x20000 bit/s
    ps_relay_fast = 7,   // tunnel through a relay, rate 0x20000 bit/s or more
    ps_ghost = 8,        // kept while the server no longer lists it
};

// One peer that shares a network with the user, or a ghost. Owned by the session's peer map
// (membership) and changed on loop 0 under the tap lock; the packet path reads it on loop 1 while
// the tap's peer table holds it.
class peer {
public:
    uint32_t id = 0xFFFFFFFFu;  // also its virtual IPv4 address
    std::set<bytes> networks;   // names of the networks shared with the user
    uint32_t state = ps_no_network;
    uint8_t negotiated = 0;
    uint8_t blocked = 0;
    uint8_t zombi = 0;
    uint32_t udp_addr = 0;      // where its datagrams go (host order)
    uint16_t udp_port = 0;
    uint8_t addr_known = 1;
    bytes status;
    uint32_t caps = 0;          // capability bits from the server
    uint32_t p2p_bits = 0;      // bits the peer sent itself
    uint32_t ui_word = 0;       // free for the user interface
    uint32_t reachable = 0;     // networks where it is online while the user is online there
    uint32_t present = 0;       // networks where it is online
    uint64_t last_send = 0, last_receive = 0;
    uint8_t keepalive_now = 0;
    std::unique_ptr<sa> primary_sa;  // from the server's peer record
    std::unique_ptr<sa> kx_sa;       // from the peer key exchange
    traffic_block tx, rx;
    uint32_t rate = 0;          // bits per second from the peer record

    bool kx_keyed() const { return kx_sa && kx_sa->keyed(); }
};

} // namespace tv
