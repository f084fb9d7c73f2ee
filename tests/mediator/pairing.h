// The test mediation server's pairing: tunnel parameters for two clients (capability bits, then a
// peer record with SPIs and keying material), the UDP relay that checks and strips the relay MAC
// of every datagram it forwards, and TCP tunnels (through the server's TCP relay, or direct from
// one client's listening socket to the other).
#pragma once

#include "foundation/bytes.h"
#include "tests/mediator/os/net.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>

namespace tv::med {

class mediator;
class link;

// How two clients are paired: not at all, directly over UDP, through the server's UDP relay,
// through the server's TCP relay, or over a TCP connection from one client to the other.
enum class pair_mode { none, udp, udp_relay, tcp_relay, tcp_direct };

// Counts of the relay, for tests.
struct relay_stats {
    uint64_t forwarded = 0;  // MAC checked, stripped and sent on
    uint64_t bad_mac = 0;    // dropped: MAC wrong or datagram too short
    uint64_t unknown = 0;    // dropped: no pair under the SPI
    uint64_t impaired = 0;   // lost on purpose (knob relay_drop_every)
    uint64_t overtaken = 0;  // sent after the datagram behind them (knob relay_swap)
    uint32_t pairs_made = 0; // peer records sent (one per pair and pairing)
    // TCP relay: connections joined by their SPI preambles, bytes copied, pairs cut by kill.
    uint32_t tcp_joined = 0;
    uint64_t tcp_bytes = 0;
    uint32_t tcp_killed = 0;
};

// Lives in the mediator and runs under its lock on its loop thread.
class pairing {
public:
    explicit pairing(mediator& m) : m_med(m) {}

    // Pairs every two online links that should be paired and are not (or whose links changed
    // since), at most max_pairs_per_sweep of them; forgets pairs whose clients have gone, so that
    // they are paired again on return.
    void sweep();
    // The last sweep stopped at its limit: the loop comes back at once instead of waiting.
    bool behind() const { return m_behind.load(std::memory_order_relaxed); }
    // A burst of clients coming online at once is paired in slices, with the links read in
    // between: pairing 200 clients' 19,900 pairs in one pass kept every request waiting seconds.
    static constexpr unsigned max_pairs_per_sweep = 256;
    // Pairs two links now (fresh SPIs and keys).
    void pair(link& a, link& b, pair_mode mode);
    // The client asked for its tunnel to a peer to be made again (message 44).
    void reset(uint32_t from, uint32_t to);
    // A datagram on the server's UDP socket: true when it belonged to the relay (forwarded to the
    // receiver's discovered endpoint, or dropped), false when it is not relay traffic.
    bool relay(std::string_view d, endpoint from, int udp_fd);

    // A tunnel message of a client (49 created, 50 connected, 51 accepted, 52 closed).
    void on_tunnel(link& l, uint8_t type, msg_reader& r);
    // The TCP relay's listener is readable / one of its connections has events.
    void tcp_accept_all(int listener);
    bool tcp_event(uint64_t key, uint32_t events); // false: not a relay connection
    // Cuts every connection of the TCP relay (as a relay that goes away would).
    void kill_tcp_relay();

    const relay_stats& stats() const { return m_stats; }

    // Keys of the TCP relay's connections in the mediator's poller.
    static constexpr uint64_t tcp_relay_base = uint64_t(1) << 61;

private:
    // One TCP tunnel being set up (or set up) between two clients, named by the server's id.
    struct tcp_setup {
        pair_mode mode = pair_mode::none;
        uint64_t link_a = 0, link_b = 0;
        uint32_t id_a = 0, id_b = 0;
        uint32_t spi_a = 0, spi_b = 0; // what datagrams to A / to B carry
        bytes keymat;
        uint32_t sock_a = 0, sock_b = 0; // the clients' ids of their sockets (A's listener, direct)
        uint32_t conn_a = 0;             // direct: A's accepted connection
        endpoint listen_a;
        bool ready_a = false, ready_b = false, done = false;
    };
    struct tcp_conn {
        unique_fd fd;
        bytes pre;          // the SPI preamble, until complete
        uint32_t spi = 0;   // what the other end's datagrams carry
        uint64_t other = 0; // the joined connection (0: none yet)
        bytes held;         // data that came before the partner
        bytes out;          // data the socket did not take yet
    };
    void tcp_start(link& a, link& b, pair_mode mode, uint32_t sa, uint32_t sb, const bytes& keymat);
    void tcp_finish(tcp_setup& s);
    void tcp_forget(uint32_t c1); // closes the clients' sockets of a setup
    void tcp_close(uint64_t key);
    void tcp_send(uint64_t key, std::string_view data);
    link* link_by_key(uint64_t key);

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
    std::map<uint32_t, tcp_setup> m_tcp;        // server id -> setup
    std::map<uint32_t, uint32_t> m_tcp_partner; // SPI -> the SPI of the other direction
    std::map<uint64_t, tcp_conn> m_tcp_conns;   // relay connections by poller key
    uint32_t m_next_c1 = 0x100;
    uint64_t m_next_conn = 1;
    std::atomic<bool> m_behind{false}; // read by the loop before it waits, unlocked
};

} // namespace tv::med
