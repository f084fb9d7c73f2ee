// The session's tunnels: the peer records' binding to the shared UDP socket, the loop-1 reader of
// that socket, the hand-over between the loops, and the per-peer work of the session's tick.
#pragma once

#include "engine/crypto_pool.h"
#include "engine/datagram.h"
#include "engine/kx_worker.h"
#include "engine/peer_life.h"
#include "engine/pke.h"
#include "engine/tcp_tunnels.h"
#include "engine/tap_lock.h"
#include "engine/udp_batch.h"
#include "engine/udp_sock.h"
#include "foundation/clock.h"
#include "foundation/fdl.h"

#include <functional>
#include <memory>
#include <vector>

namespace tv {

class tap;

// What the tunnels need from the session (its peer map, settings, keys and listeners). Loop 0.
class tunnels_host {
public:
    virtual ~tunnels_host() = default;
    virtual peer* tn_find_peer(uint32_t id) = 0;
    // Calls fn for every peer record; fn may not erase records (resolve_ghost is deferred).
    virtual void tn_for_each_peer(const std::function<void(peer&)>& fn) = 0;
    // The lock over the tables the packet path reads (held by the socket reader and the send-queue
    // flush, with or without an adapter).
    virtual tap_lock& tn_lock() = 0;
    virtual tap* tn_tap() = 0;           // null: no adapter
    virtual const udp_ref& tn_udp() = 0; // the session's reference (empty: none)
    virtual uint32_t tn_own_flags() = 0;
    virtual bool tn_sign(std::string_view digest, bytes& sig) = 0;
    virtual const rsa_public_key* tn_peer_key(uint32_t id) = 0;
    virtual void tn_request_key(uint32_t id) = 0;
    virtual void tn_refresh(peer& p) = 0; // tap lock held
    virtual void tn_changed(peer& p) = 0; // ses_cb on_peer_changed
    virtual void tn_resolve_ghost(uint32_t id) = 0;
    virtual void tn_send_bits(peer& p) = 0;
    virtual void tn_deactivate(peer& p) = 0; // the whole deactivation (it calls unbind)
    // A control message of a peer other than a key-exchange one (chat, rim, rdd): type, body.
    virtual void tn_peer_message(peer& p, uint8_t type, std::string_view body) = 0;
    // An echo datagram (SPI 0) or one under the server's SPI, as it came off the socket.
    virtual void tn_unpeered(const dg_event& ev) = 0;
    virtual bool tn_log_traffic() = 0;
    virtual bool tn_no_udp() = 0;
    // The server connection, for the TCP tunnels (a host without one has no tunnel sockets).
    virtual void tn_send_server(const bytes&) {}
    virtual uint32_t tn_local_addr() { return 0; } // where the server link is bound (host order)
    // The peer's TCP tunnel was lost: the server is asked to pair the two again (message 44).
    virtual void tn_tunnel_lost(peer&) {}
    // Whether the server connection runs through an HTTP proxy, and how to reach it.
    virtual bool tn_proxy(tcp_proxy_route&) { return false; }
    // The port listening tunnel sockets take first; 0: any.
    virtual uint16_t tn_listen_port() { return 0; }
};

// Owned by the session. Loop 0 calls the message handler, bind/unbind and tick; loop 1 runs the
// socket reader and the send-queue flush, both under the tap lock. Work posted to loop 1 reaches
// the object only while it lives (the destructor cuts it off under loop 1's lock).
class tunnels : public dg_output,
                public pke_host,
                public peer_life_host,
                public fdl_handler,
                public tcp_tunnels_host {
public:
    // crypto_workers: threads that seal and open datagrams beside loop 1 (0: loop 1 alone).
    tunnels(tunnels_host& host, const dh_group& group, unsigned crypto_workers = 0);
    ~tunnels() override;

    // Message 28 (the server's peer record for a UDP tunnel), reader after the type byte. Throws
    // parser::err when malformed.
    void on_h2_peer(msg_reader& r);
    // Loop 0, tap lock not held: what loop 0 queued for the peers goes out now, under the
    // associations they have now, before a change that ends or replaces one.
    void send_queued_now();
    // Message 48 (the server's peer record for a TCP tunnel): binds the named tunnel socket to the
    // peer. Throws parser::err when malformed.
    void on_h15_peer(msg_reader& r);
    // The tunnel sockets (messages 49 to 52).
    tcp_tunnels& tcp() { return m_tcp; }
    // Takes a reference on the shared socket and makes the peer reachable (tap lock held).
    void bind_udp(peer& p);
    // The datagram path's half of deactivation: out of the index, socket reference dropped (given
    // back at the next tick, outside the tap lock), key exchange and relay MAC gone (tap lock
    // held).
    void unbind(peer& p);

    // Every pass of loop 0: what loop 1 and the key worker finished; slow = the 100 ms part
    // (keepalives, ghosts, resends).
    void tick(uint64_t now_ms, bool slow);

    // Loop 1: the datagrams sent between these two calls go out together at the end (one round of
    // adapter frames). Rounds nest; every datagram is on its way when the outermost one ends.
    void begin_round() {
        if (!m_tx.in_round())
            m_path.begin_round(clock_ms());
        m_tx.begin_round();
    }
    void end_round();
    const udp_send_batch& send_batch() const { return m_tx; }

    // Whether the next tick has work this one left (sockets to give back, peers unbound from a
    // socket). Loop 0.
    bool tick_pending() const { return !m_dropped_udp.empty() || !m_unbound_out.empty(); }

    datagram_path& path() { return m_path; }
    pke& pke_machine() { return m_pke; }
    dg_options& options() { return m_opt; }
    const dg_options& options() const { return m_opt; }

    // dg_output (loop 1)
    void dg_send(peer& p, std::string_view wire) override;
    void dg_write_ip4(uint8_t link, const uint8_t* pkt, size_t len, bool tcp_sum_ok) override;
    void dg_write_ipx(uint8_t link, const uint8_t* pkt, size_t len) override;
    void dg_wake_session() override;
    void dg_wake_sender() override;
    bool dg_can_send(const peer& p) override {
        return bool(p.udp) || (p.tcp && p.tcp->state == tcp_link_ready);
    }
    char* dg_reserve(peer& p, size_t n, unsigned& slot) override;
    void dg_commit(peer& p, size_t len) override;
    void dg_cancel(unsigned slot) override { m_tx.cancel(slot); }
    bool dg_may_seal_early() const override { return true; }
    void dg_join_workers_on_release() override;
    // The crypto workers, for the adapter's writes; null when loop 1 runs the crypto alone.
    crypto_pool* pool() { return m_pool->workers() > 0 ? m_pool.get() : nullptr; }

    // tcp_tunnels_host
    void tt_send_server(const bytes& msg) override { m_h.tn_send_server(msg); }
    uint32_t tt_local_addr() override { return m_h.tn_local_addr(); }
    void tt_frame(tcp_link& l, bytes& frame) override;
    void tt_unbind(uint32_t peer_id, tcp_link& l, bool ask_again) override;
    void tt_wake() override { fdl_wake(0); }
    bool tt_proxy(tcp_proxy_route& r) override { return m_h.tn_proxy(r); }
    uint16_t tt_listen_port() override { return m_h.tn_listen_port(); }

    // pke_host (loop 0)
    tap_lock& pke_table_lock() override { return m_h.tn_lock(); }
    peer* pke_find_peer(uint32_t id) override { return m_h.tn_find_peer(id); }
    void pke_queue(peer& p, bytes payload, bool control) override;
    const rsa_public_key* pke_peer_key(uint32_t id) override { return m_h.tn_peer_key(id); }
    void pke_request_key(uint32_t id) override { m_h.tn_request_key(id); }
    bool pke_sign(std::string_view digest, bytes& sig) override { return m_h.tn_sign(digest, sig); }
    const dh_group& pke_group() override { return m_group; }
    void pke_refresh(peer& p) override { m_h.tn_refresh(p); }
    void pke_send_bits(peer& p) override { m_h.tn_send_bits(p); }
    // On the key worker; done runs in the tick after the work.
    uint64_t pke_compute(std::function<void()> work, std::function<void()> done,
                         bool ahead) override {
        return m_kx.post(std::move(work), std::move(done), ahead);
    }
    void pke_hurry(uint64_t ticket) override { m_kx.hurry(ticket); }

    // peer_life_host (loop 0)
    void life_queue(peer& p, bytes payload, bool control) override {
        pke_queue(p, std::move(payload), control);
    }
    void life_changed(peer& p) override { m_changed_out.push_back(p.id); } // raised after the lock
    void life_resolve_ghost(peer& p) override { m_ghosts_out.push_back(p.id); }
    bool life_log_traffic() override { return m_h.tn_log_traffic(); }

    // fdl_handler: the shared UDP socket is readable (loop 1).
    void on_event(fdl_entry& entry, uint32_t bits) override;

private:
    void refuse_pairing(peer& p, const char* message, uint8_t rc);
    bool enough_keymat(const peer& p, const char* message, const bytes& keymat);
    void key_primary(peer& p, const bytes& keymat, uint32_t spi_i, uint32_t spi_o, bool spi_word);
    void handle(dg_event& ev);
    void give_back_sockets();
    void flush_send_queue();   // loop 1, posted by dg_wake_sender
    void tunnel_lost(peer& p); // loop 0, tap lock held

    tunnels_host& m_h;
    const dh_group& m_group;
    dg_options m_opt;
    datagram_path m_path;
    pke m_pke;
    // Socket references the peers dropped under the tap lock. The last one closes the socket,
    // which waits for loop 1's pass, while loop 1 waits for the tap lock inside its pass: they are
    // given back by tick() and the destructor, never under the tap lock.
    std::vector<udp_ref> m_dropped_udp;
    std::vector<uint32_t>
        m_changed_out; // peers whose change this tick found (zombis), told after it
    std::vector<uint32_t> m_ghosts_out; // ghosts timed out in this tick
    // Peers whose tunnel socket was destroyed under them, and whether the server is asked for
    // the pair again: told at the next tick.
    std::vector<std::pair<uint32_t, bool>> m_unbound_out;
    udp_send_batch m_tx;       // loop 1's datagrams of the current round
    udp_recv_batch m_rx_batch; // loop 1's receive buffers

    // The send batch is about to go (tap lock held): what waits to be sealed is sealed.
    static void before_send(void* self);
    // The batches' crypto, with or without workers (always made); the path and loop 1 use it
    // only inside a batch.
    std::unique_ptr<crypto_pool> m_pool;
    bool m_seal_hook = false; // the tap lock ends early sealing before loop 1 lets it go
    // One read of the socket, opened as one batch.
    static constexpr unsigned rx_items_max = 64; // datagrams opened together
    dg_received m_rx_items[rx_items_max];
    // What work posted to loop 1 reaches: this object until the destructor clears it, both under
    // loop 1's lock (posted work runs under it), so a flush is never left pointing at a gone
    // object.
    std::shared_ptr<tunnels*> m_posted_self;
    // Declared late, so destroyed early: its links unbind their peers through the path.
    tcp_tunnels m_tcp{*this};
    // The key exchanges' Diffie-Hellman; its finished jobs are taken up by tick(). Declared last:
    // destroyed first, dropping what did not run.
    kx_worker m_kx{[] { fdl_wake(0); }};
};

} // namespace tv
