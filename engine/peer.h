// The engine's record of one peer and its traffic counters.
#pragma once

#include "foundation/bytes.h"
#include "engine/rate_limit.h"
#include "engine/reliable.h"
#include "engine/udp_sock.h"
#include "transport/crypto.h"
#include "transport/sa.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>

namespace tv {

class tcp_link;
struct kx_job; // engine/pke.cpp

// Traffic of one direction: data packets, payload bytes before compression, bytes after it, and
// the tick (ms) of the last counted packet. Keepalives are not counted.
struct traffic_block {
    uint64_t packets = 0;
    uint64_t payload_bytes = 0;
    uint64_t wire_bytes = 0;
    uint64_t last_tick = 0;
};
void clear_traffic_counters(traffic_block& b);

// Capability bits of a peer (its "bits" word) and of the own flags word.
constexpr uint32_t cap_ipx = 0x2000;      // the peer takes IPX frames
constexpr uint32_t cap_ghost_ok = 0x8000; // the peer may be kept as a ghost
constexpr uint32_t cap_rim = 0x10000;     // the peer takes reliable chat messages (rim)
constexpr uint32_t cap_rdd = 0x20000;     // the peer takes reliable data items (rdd)
constexpr uint32_t cap_pke = 0x80000;     // the peer key exchange is allowed
constexpr uint32_t cap_tagged = 0x100000; // datagrams carry the tagged framing

// Peer states.
enum : uint32_t {
    ps_no_network = 1, // online in no network shared with the user
    ps_away = 2,       // online only where the user is offline
    ps_reachable = 3,  // online in a network where the user is online too
    ps_refused = 4,    // tunnel refused, or its socket unknown
    ps_direct = 5,     // tunnel without a relay
    ps_relay_slow = 6, // tunnel through a relay, rate below 0x20000 bit/s
    ps_relay_fast = 7, // tunnel through a relay, rate 0x20000 bit/s or more
    ps_ghost = 8,      // kept while the server no longer lists it
};

// One peer that shares a network with the user, or a ghost. Owned by the session's peer map
// (membership) and changed on loop 0 under the tap lock; the packet path reads it on loop 1 while
// the tap's peer table holds it.
class peer {
public:
    uint32_t id = 0xFFFFFFFFu; // also its virtual IPv4 address
    std::set<bytes> networks;  // names of the networks shared with the user
    // Networks it shared before the last new login whose record the server has not sent again
    // yet: a peer kept across the login is dropped when none of them lists it any more. Loop 0.
    std::set<bytes> kept_networks;
    uint32_t state = ps_no_network;
    uint8_t negotiated = 0;
    uint8_t blocked = 0;
    // Set by loop 0's tick and cleared by the packet thread when the ghost is heard again, both
    // under the tap lock; atomic, because loop 0 reads it outside the lock wherever it copies a
    // peer (the window's copy in application mode, the service's peer record).
    std::atomic<uint8_t> zombi{0};
    uint32_t udp_addr = 0; // where its datagrams go (host order)
    uint16_t udp_port = 0;
    uint8_t addr_known = 1;
    bytes status;
    uint32_t caps = 0;      // capability bits from the server
    uint32_t p2p_bits = 0;  // bits the peer sent itself
    uint32_t ui_word = 0;   // free for the user interface
    uint32_t reachable = 0; // networks where it is online while the user is online there
    uint32_t present = 0;   // networks where it is online
    uint64_t last_send = 0, last_receive = 0;
    uint8_t keepalive_now = 0;
    std::unique_ptr<sa> primary_sa; // from the server's peer record
    std::unique_ptr<sa> pke_sa;     // from the peer key exchange
    // Counts the server's pairings that gave the record another association. The reliable
    // channels start over with each (reliable_restart), so their datagrams queued for sending or
    // opened under an earlier one carry numbers of the old count and are dropped (datagram_path).
    // Changed on loop 0 under the tap lock.
    uint32_t pairing = 0;
    traffic_block tx, rx;
    uint32_t rate = 0;            // bits per second from the peer record
    rate_limiter tx_limit{&rate}; // the peer's own transmit limiter (after the session's)

    // Transport: a reference on the shared UDP socket (datagrams go to udp_addr:udp_port), and the
    // relay's MAC key when the UDP path runs through the server's relay. The reference is changed
    // under the tap lock and so never dropped there: the tunnels take it and give it back later.
    udp_ref udp;
    std::unique_ptr<hmac_desc> relay_mac;
    // The TCP tunnel the peer is bound to instead (engine/tcp_tunnels.h), or null. Set and cleared
    // under the tap lock; the link itself belongs to the session's tunnel table.
    tcp_link* tcp = nullptr;

    // Key exchange (engine/pke.h): role 1 = initiator; step 0 nothing outstanding, 1 I1 sent,
    // 2 I3 sent; the retransmission deadline in ms (0 = none); the signature last sent, the
    // digests of the last I1 answered and the last I3 accepted; when the last new R2 was signed.
    uint8_t pke_role = 0;
    uint32_t pke_step = 0;
    uint64_t pke_deadline = 0;
    bytes pke_own_sig, kx_digest1, kx_digest2;
    uint64_t pke_last_sign = 0;
    bool pke_key_asked = false; // the peer's public key was asked for again after a failed check
    // A key-exchange message (its body) that came before the peer's public key, taken up once the
    // key is there: the responder's I3 (an initiator need not repeat it, and over a TCP tunnel may
    // not) or the initiator's R2 (repeating I1 meanwhile would only draw the same R2 again).
    // Loop 0 only.
    bytes pke_early;
    // When the first copy of the message whose answer ends this end's part of the exchange went
    // (the initiator's I3, the responder's R2); 0 = none. The answer's delay gives the reliable
    // channels their first round-trip sample (reliable_seed_rtt). Loop 0 only.
    uint64_t pke_rtt_from = 0;
    // The exchange's Diffie-Hellman computed beside loop 0 for this record (pke_host::pke_compute):
    // the job's number while it runs, 0 when none does. Loop 0 only.
    uint64_t pke_job = 0;
    // The responder's keys for the last I1 it answered, computed beside loop 0 while R2 and the
    // initiator's own computation take their time: the I3 carries the same values, so its keys
    // are there (or on their way) when it comes. Null when none. Loop 0 only.
    std::shared_ptr<kx_job> pke_ahead;
    // Ordinary datagrams go out under pke_sa: on the responder once it derived, on the initiator
    // only once a datagram under the new keys proved the responder has them too.
    bool pke_send = false;

    // Reliable messages (engine/reliable.h), loop 0 only.
    rim_state rim;
    rdd_state rdd;

    bool pke_keyed() const { return pke_sa && pke_sa->keyed(); }
};

} // namespace tv
