// The test mediation server's pairing: tunnel parameters for two clients (capability bits, then a
// peer record with SPIs and keying material), and the UDP relay that checks and strips the relay
// MAC of every datagram it forwards.
#pragma once

#include "foundation/bytes.h"
#include "tests/mediator/os/net.h"

#include <cstdint>
#include <map>
#include <optional>
#include <utility>

namespace tv::med {

class mediator;
class link;

// How two clients are paired: not at all, directly over UDP, or through the server's UDP relay.
enum class pair_mode { none, udp, udp_relay };

// Counts of the relay, for tests.
struct relay_stats {
    uint64_t forwarded = 0;  // MAC checked, stripped and sent on
    uint64_t bad_mac = 0;    // dropped: MAC wrong or datagram too short
    uint64_t unknown = 0;    // dropped: no pair under the SPI
    uint64_t impaired = 0;   // lost on purpose (knob relay_drop_every)
    uint64_t overtaken = 0;  // sent after the datagram behind them (knob relay_swap)
    uint32_t pairs_made = 0; // peer records sent (one per pair and pairing)
};

// Lives in the mediator and runs under its lock on its loop thread.
class pairing {
public:
    explicit pairing(mediator& m) : m_med(m) {}

    // Pairs every two online links that should be paired and are not (or whose links changed
    // since); forgets pairs whose clients have gone, so that they are paired again on return.
    void sweep();
    // Pairs two links now (fresh SPIs and keys).
    void pair(link& a, link& b, pair_mode mode);
    // The client asked for its tunnel to a peer to be made again (message 44).
    void reset(uint32_t from, uint32_t to);
    // A datagram on the server's UDP socket: true when it belonged to the relay (forwarded to the
    // receiver's discovered endpoint, or dropped), false when it is not relay traffic.
    bool relay(std::string_view d, endpoint from, int udp_fd);

    const relay_stats& stats() const { return m_stats; }

private:
    struct pair_rec {
        uint64_t link_a = 0, link_b = 0;
    };
    struct relay_rec {
        endpoint to;   // the receiver's UDP endpoint
        bytes mac_key; // the sender's relay key
    };

    mediator& m_med;
    std::map<std::pair<uint32_t, uint32_t>, pair_rec> m_pairs; // (lower id, higher id)
    std::map<uint32_t, relay_rec> m_relay;                     // receiver's local SPI -> route
    relay_stats m_stats;
    uint64_t m_relay_seen = 0;       // datagrams the relay would forward (for the drop knob)
    std::optional<relay_rec> m_held; // the datagram waiting to be overtaken (swap knob)
    bytes m_held_data;
};

} // namespace tv::med
