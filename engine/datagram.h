// The peer datagram path: payload types, the send path from the adapter to the wire, the receive
// path from the wire to the adapter, and the two queues between the packet thread and the session.
#pragma once

#include "foundation/log_throttle.h"
#include "foundation/mutex.h"
#include "engine/peer.h"
#include "engine/rate_limit.h"
#include "foundation/bytes.h"
#include "foundation/text.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tv {

// Payload types (the byte after the 8-byte header).
enum : uint8_t {
    dg_ip4 = 0x80,
    dg_ipx = 0x81,
    dg_chat = 0x82,
    dg_p2pke = 0x83, // key exchange
    dg_keepalive = 0x84,
    dg_rim = 0x85,
    dg_rdd = 0x86,
    dg_tagged = 0x87,
};

// Whether a payload (type byte first) belongs to the reliable channels, whose numbers start over
// with each pairing of the peer (peer::pairing).
inline bool dg_reliable(std::string_view payload) {
    return !payload.empty() && (uint8_t(payload[0]) == dg_rim || uint8_t(payload[0]) == dg_rdd);
}

// Bounds of the queues between the loops: a flood from the network (or a stalled session) drops
// beyond them instead of growing without limit.
constexpr size_t dg_max_queued = 2048;
// Bytes of an echo datagram (SPI 0): the two zero words and the echo id.
constexpr size_t dg_echo_bytes = 12;
// Largest IPv4 packet delivered to the adapter, bytes.
constexpr size_t dg_max_ip4 = 1500;
// Tagged payloads of these sizes are compressed towards a peer that agreed to it; a compressed
// body opens to at most dg_max_compressed bytes.
constexpr size_t dg_min_compress = 16;
constexpr size_t dg_max_compressed = 2048;
// The negotiated bit of a peer for compression (both ends announced it).
constexpr uint8_t neg_compress = 0x08;
// Most datagrams of one send batch (the sealing of those held waits for the batch to go).
constexpr unsigned dg_batch_slots = 64;
// Datagrams under the server's SPI taken per second, and at once: the server sends a few pings
// around each discovery; the rest of a flood is dropped before it is copied for loop 0.
constexpr double srv_dg_per_s = 20;
constexpr double srv_dg_burst = 40;
// A datagram under an SPI that names no peer yet is kept for a while, the last dg_early_per_spi
// of each SPI: the server hands out a pairing's two records one side first, so the other side's
// first key-exchange message often arrives before our record of it, and the keepalive the peer
// sends right after it must not push it out. When the record comes, the kept datagrams take the
// ordinary way in (keys, replay window) in the order they came, as if they had just come. At most
// dg_early_max SPIs (the oldest goes first), none larger than dg_early_max_bytes, none older than
// dg_early_keep_ms.
constexpr size_t dg_early_max = 256;
constexpr size_t dg_early_per_spi = 4;
constexpr size_t dg_early_max_bytes = 640;
constexpr uint64_t dg_early_keep_ms = 3000;

class crypto_pool;

// Settings the path reads (the session copies them from the configuration).
struct dg_options {
    bool log_traffic = false;
    bool no_udp = false;
    bool block_ms_ports = false;
    uint32_t own_addr = 0;   // the own virtual address (host order)
    uint32_t server_spi = 0; // datagrams with this SPI carry server messages
    // The server's address (host order) when the native link goes to it directly; 0 when unknown
    // (a secure channel's front, a proxy): then datagrams under the server's SPI may come from
    // anywhere, within their rate.
    uint32_t server_addr = 0;
    // RoutedTunneling: peers carry packets of other addresses (their routes) both ways.
    bool routed_tunneling = false;
    // Aliases (host order): a packet to an alias goes to the peer it stands for, and a peer's
    // packets reach the system from its alias.
    std::map<uint32_t, uint32_t> alias_to_peer, peer_to_alias;
    // With RoutedTunneling, the sources each peer may send from; none at all allows any source.
    std::map<uint32_t, std::vector<ip_range>> peer_routes;
};

// The path's outputs; implemented by the session over the UDP socket and the adapter, and by
// test fixtures. All calls come from loop 1 with the tap lock held, except the two wake-ups,
// which may come from either loop.
class dg_output {
public:
    virtual ~dg_output() = default;
    // One protected datagram to the peer (UDP to its address, or its TCP tunnel).
    virtual void dg_send(peer& p, std::string_view wire) = 0;
    // tcp_sum_ok: as tap::write_ip4.
    virtual void dg_write_ip4(uint8_t link, const uint8_t* pkt, size_t len, bool tcp_sum_ok) = 0;
    virtual void dg_write_ipx(uint8_t link, const uint8_t* pkt, size_t len) = 0;
    // The receive queue has work for loop 0 / the send queue has work for loop 1.
    virtual void dg_wake_session() = 0;
    virtual void dg_wake_sender() = 0;
    // Whether the peer has a transport (a UDP path or a connected TCP tunnel).
    virtual bool dg_can_send(const peer& p) { return bool(p.udp); }
    // Sealing beside loop 1: room for a datagram of up to n bytes to the peer, written in place
    // and held in the round's send batch (slot: its number there); null when the peer's
    // datagrams are not held (no round, a TCP tunnel). dg_commit holds the first len bytes;
    // dg_cancel leaves a held one out. The path seals what it holds before the batch goes.
    virtual char* dg_reserve(peer&, size_t, unsigned& slot) {
        slot = 0;
        return nullptr;
    }
    virtual void dg_commit(peer&, size_t) {}
    virtual void dg_cancel(unsigned) {}
    // Whether the crypto workers may be left working while loop 1 goes on under the tap lock
    // (held datagrams sealed before the batch goes, while loop 1 writes the next ones; a read
    // opened while loop 1 delivers its first datagrams): true only when the output, once asked
    // to (dg_join_workers_on_release), calls before_release() whenever the tap lock is let go,
    // so that what the workers use never changes meanwhile.
    virtual bool dg_may_seal_early() const { return false; }
    // From now on every release of the tap lock calls before_release() first. The path calls it
    // before it first leaves the workers working under the lock; only where dg_may_seal_early().
    virtual void dg_join_workers_on_release() {}
};

// One datagram of a batch read from the UDP socket, opened in place.
struct dg_received {
    uint8_t* data;
    size_t len;
    uint32_t addr; // sender (host order)
    uint16_t port;
};

// Work for loop 0 taken from the receive queue.
struct dg_event {
    enum kind_t : uint8_t {
        message,    // a control datagram of a peer: data = type byte and body
        echo,       // an echo datagram (SPI 0): data = its first dg_echo_bytes bytes
        server,     // a datagram under the server's SPI: data = the whole datagram
        pke_opened, // the key-exchange association opened a datagram of the peer
        revived,    // a zombi ghost was heard again
    };
    kind_t kind;
    uint32_t peer_id = 0;
    uint32_t addr = 0; // sender (host order)
    uint16_t port = 0;
    bytes data;
    uint32_t pairing = 0; // message: the peer's pairing it was opened under
};

// The datagram path of one session. Owned by the session. The SPI index and every peer access
// run under the tap lock; protect and unprotect only on loop 1. Loop 0 hands datagrams to loop 1
// through the send queue (queue()) and takes loop 1's findings with take_events().
class datagram_path {
public:
    datagram_path(dg_output& out, const dg_options& opt);

    // Index of the active peers by the primary association's local SPI (tap lock held). A
    // datagram kept for the SPI add_peer makes known waits for the next flush_queue().
    void add_peer(peer& p);
    void remove_peer(peer& p);
    peer* find_spi(uint32_t spi);
    peer* find_id(uint32_t id);

    // Loop 1, tap lock held.
    void on_tap_ip4(uint8_t link, const uint8_t* pkt, size_t len, peer* to);
    void on_tap_ipx(uint8_t link, const uint8_t* pkt, size_t len, peer* to);
    // Sends one payload (type byte first), followed by tail: the payload is the two back to back
    // (an adapter packet goes into the send batch's slot straight from the adapter's buffer).
    // Data datagrams pass the rate limiters and are counted.
    void send(peer& p, std::string_view payload, bool control, bool data,
              std::string_view tail = {});
    // One datagram read from the UDP socket (the buffer is used as scratch).
    void receive(bytes& d, uint32_t from_addr, uint16_t from_port);
    // One frame read from the peer's TCP tunnel (its first word is the length, not an SPI).
    void receive_tunnel(peer& p, bytes& d);
    // Loop 1, tap lock held: takes in the kept datagrams whose SPI became known, then sends what
    // loop 0 queued.
    void flush_queue();

    // Crypto beside loop 1 (null: none, every datagram is sealed and opened on loop 1 alone). With
    // a pool, datagrams sent in a round are written into the send batch with their sequence
    // numbers and IVs in order, and sealed all together by seal_held() before the batch goes;
    // a batch read from the socket is opened together by receive_many(), then checked against
    // the replay windows and delivered in the order it came, each datagram as soon as it and
    // those before it are open. Set on loop 0 before traffic runs.
    void set_crypto_pool(crypto_pool* pool) { m_pool = pool; }
    crypto_pool* pool() const { return m_pool; }
    // Tap lock held: seals the held datagrams (the send batch calls it before it sends); one
    // whose peer or key changed since it was written is cancelled.
    void seal_held();
    unsigned staged() const { return m_nstaged; }
    // Tap lock held, about to be let go (any thread; the output calls it, see
    // dg_join_workers_on_release): waits for what the workers were left with (held datagrams
    // handed to them early: none unless loop 1 lets go while it gathers a batch), and has the
    // held datagrams checked so far checked again when the batch goes, since a peer or its keys
    // may change before.
    void before_release();
    // Tap lock held: the datagrams of one read, in the order they came.
    void receive_many(const dg_received* d, unsigned n);

    // Loop 1: the adapter's round of reads begins / ends. The datagrams sent meanwhile are
    // stamped with the time read at its start: a round lasts well under a millisecond, and a
    // clock read per packet costs the packet thread more than the stamp is worth.
    void begin_round(uint64_t now_ms) { m_round_ms = now_ms; }
    void end_round() { m_round_ms = 0; }

    // Loop 0: queues a payload for the peer; false when it was refused (no association or
    // transport, empty, or the queue is full).
    bool queue(peer& p, bytes payload, bool control);
    // Whether loop 0 queued anything that loop 1 has not sent yet (any thread).
    bool has_queued();
    std::deque<dg_event> take_events();

    rate_limiter& tx_limit() { return m_tx_limit; }
    rate_limiter& rx_limit() { return m_rx_limit; }
    uint64_t dropped_events() const {
        mutex_guard g(m_qlock);
        return m_dropped_events;
    }

private:
    struct queued {
        uint32_t peer_id;
        bytes payload;
        bool control;
        uint32_t pairing; // the peer's when it was queued
    };

    // A datagram written into the send batch, waiting to be sealed.
    struct staged_dg {
        uint8_t* pkt;
        size_t total; // header, payload, fill, IV and MAC
        unsigned slot;
        uint32_t peer_id;
        sa* s;
        uint64_t generation; // of s's keys when it was written
        bool by_kx;          // s is the key-exchange association
        bool relay;          // a relay MAC follows
    };
    // A datagram of a read batch being opened.
    struct opening_dg {
        peer* p;
        sa* kx;        // tried first (null: none keyed)
        sa* primary;   // then this one
        uint8_t which; // 0 none opened it, 1 kx, 2 primary
        bool tcp_sum_ok; // an IPv4 TCP segment whose checksum the worker that opened it checked
        uint32_t seq;
        size_t end; // header and payload
    };
    // An item of the crypto workers: consecutive datagrams of a batch handled together (a seal
    // run: up to seal_run_max of one association; an open run: one, or two of one peer).
    struct item_run {
        unsigned first, count;
    };
    static constexpr unsigned seal_run_max = 4;
    static void seal_many(void* self, unsigned i, unsigned lane);
    // The held datagrams from m_nposted on: checked (one whose peer or keys changed is
    // cancelled), gathered into runs and handed to the workers (added to the group they have, if
    // any), at once (post) or sealed before it returns.
    void seal_from_posted(bool post);
    // Whether held datagram d still has the keys it was written with; if not, it is left out of
    // the batch (logged) and marked so (its association null).
    bool still_keyed(staged_dg& d);
    static void open_one(void* self, unsigned i, unsigned lane);
    static void open_run(void* self, unsigned i, unsigned lane);
    bool stage(peer& p, sa& s, bool by_kx, std::string_view out, std::string_view tail);

    void receive_peer(peer& p, bytes& d, uint32_t from, uint16_t port);
    // The rest of the receive path once an association opened d (header and payload, len bytes),
    // which it may change in place.
    // tcp_sum_ok: d carries a TCP segment whose checksum was found correct (tap::write_ip4).
    void receive_opened(peer& p, uint8_t* d, size_t len, size_t wire_len, bool by_kx, uint32_t from,
                        uint16_t port, uint64_t now_ms, bool tcp_sum_ok = false);
    void deliver_ip4(peer& p, uint8_t link, uint8_t* pkt, size_t len, size_t wire_len,
                     uint32_t from_addr, uint64_t now_ms, bool tcp_sum_ok = false);
    // On a worker, once datagram i of the batch opened: whether it carries a TCP segment the
    // adapter may join with others, its checksum checked here, beside the opening, rather than
    // by loop 1.
    void check_tcp_sum(unsigned i, unsigned lane);
    bool in_routes(uint32_t peer_id, uint32_t addr) const;
    void post(dg_event ev);
    bool server_may_send(uint32_t from, size_t len);
    void drop_log(log_throttle& t, const char* fmt, uint32_t a, uint32_t from, uint32_t b);

    dg_output& m_out;
    const dg_options& m_opt;
    std::unordered_map<uint32_t, peer*> m_by_spi;
    std::unordered_map<uint32_t, peer*> m_by_id;

    // Datagrams under unknown SPIs (tap lock held). m_early_order holds (SPI, number) in the
    // order the SPIs were first kept; an entry whose number differs was taken or replaced.
    struct early_dg {
        bytes d;
        uint32_t addr = 0;
        uint16_t port = 0;
        uint64_t at_ms = 0;
    };
    // One SPI's kept datagrams, a ring in arrival order (a full ring's oldest is written over).
    struct early_spi {
        std::array<early_dg, dg_early_per_spi> dg;
        unsigned first = 0, count = 0;
        uint64_t number = 0;
        void keep(const bytes& d, uint32_t from, uint16_t port, uint64_t now);
        uint64_t last_ms() const { return dg[(first + count - 1) % dg_early_per_spi].at_ms; }
    };
    void keep_early(const bytes& d, uint32_t spi, uint32_t from, uint16_t port);
    std::unordered_map<uint32_t, early_spi> m_early;
    std::deque<std::pair<uint32_t, uint64_t>> m_early_order;
    std::vector<early_dg> m_early_due; // SPI known now: for the next flush_queue()
    uint64_t m_early_numbers = 0;
    rate_limiter m_tx_limit, m_rx_limit;
    uint64_t m_round_ms = 0;    // the round's time (loop 1); 0 outside a round
    bytes m_payload, m_wire;    // per-packet buffers of loop 1, reused
    bytes m_packed, m_unpacked; // compressed payload out, opened payload in (loop 1)

    crypto_pool* m_pool = nullptr;
    staged_dg m_staged[dg_batch_slots];
    item_run m_seal_runs[dg_batch_slots];
    unsigned m_nstaged = 0;
    unsigned m_nposted = 0; // held datagrams already in runs (sealed, or with the workers)
    unsigned m_nruns = 0;   // runs of m_seal_runs made so far
    unsigned m_run0 = 0;    // the first run of the group the workers have (seal_many's item 0)
    unsigned m_recheck = 0; // held datagrams checked before the tap lock was last let go
    opening_dg m_opening[dg_batch_slots * 2];
    item_run m_open_runs[dg_batch_slots * 2];
    std::atomic<bool> m_open_done[dg_batch_slots * 2]; // each open run's, set as its last write
    const dg_received* m_batch = nullptr; // the read being opened
    bytes m_opened; // a datagram of a read batch taking the one-by-one way (loop 1)
    log_throttle m_log_stale;

    mutable mutex m_qlock; // guards the two queues only
    std::deque<queued> m_send_q TV_GUARDED_BY(m_qlock);
    std::deque<dg_event> m_events TV_GUARDED_BY(m_qlock);
    uint64_t m_dropped_events TV_GUARDED_BY(m_qlock) = 0;

    log_throttle m_log_spi, m_log_decrypt, m_log_src, m_log_dst, m_log_short;
    // Datagrams under the server's SPI (which any datagram of the server shows in clear) that
    // loop 0 is given to open: a bucket of srv_dg_burst, refilled by srv_dg_per_s (loop 1).
    double m_srv_tokens = srv_dg_burst;
    uint64_t m_srv_refilled = 0; // ms
    log_throttle m_log_srv_src, m_log_srv_rate;
};

// Replaces the source (bytes 12-15) or the destination (bytes 16-19) of a bare IPv4 packet with
// `addr` (host order) and repairs its checksums: the header's, ICMP's, TCP's (over the pseudo
// header); a UDP checksum becomes 0 (none). Only a whole ICMP, UDP or TCP packet that is no
// fragment is changed; false (the packet untouched) for anything else.
enum class ip4_field { source, destination };
bool ip4_rewrite(uint8_t* pkt, size_t len, ip4_field which, uint32_t addr);

// Whether an IPv4 packet is a UDP datagram that carries, behind a 20-byte header, the SPI that
// this end's datagrams to the peer begin with: one of our own tunnel datagrams on its way into the
// tunnel again, which a route through the peer would loop for ever.
bool dg_carries_own_spi(const peer& p, const uint8_t* pkt, size_t len);

// Whether the port-block filter stops this IPv4 packet (TCP/UDP to or from the usual Windows
// file-sharing and RPC ports).
bool dg_port_blocked(const uint8_t* pkt, size_t len);

} // namespace tv
