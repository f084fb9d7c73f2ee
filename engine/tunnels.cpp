// The session's tunnels: peer records bound to the shared UDP socket, the loops' hand-over, the
// tick.
//
// Out, on loop 1: session::on_tap_round_begin calls begin_round (the round's clock, the send batch
//   m_tx opened), the adapter's frames go through the datagram path under the tap lock, which
//   takes slots with dg_reserve/dg_commit (or dg_send for a TCP tunnel or outside a round);
//   dg_join_workers_on_release makes every release of the tap lock join the crypto workers
//   first. end_round takes the tap lock when datagrams are held; the batch calls before_send,
//   which seals them (datagram_path::seal_held), then sends with sendmmsg (a watching worker may
//   do it).
// In, on loop 1: on_event reads up to rx_per_wake datagrams per wake with recvmmsg (joined reads
//   cut by segment size); each batch of up to rx_items_max is opened under one hold of the tap
//   lock (open_held: datagram_path::receive_many); the adapter's writes of the wake reach it
//   together when the wake ends (write_round). TCP tunnel frames come in through tt_frame.
// Loop 0: the server's pairing messages (on_h2_peer, on_h15_peer) install associations under the
//   tap lock; tick() gives back dropped sockets, takes the path's events (handle), and in its slow
//   part runs each active peer's tick under the tap lock and tells the listener outside it. Its
//   own datagrams: send_queued_now takes loop 1's lock, then flush_send_queue the tap lock (that
//   order everywhere) and sends the queue as one round.
#include "engine/tunnels.h"

#include "engine/os/datagram_os.h"
#include "engine/reliable.h"
#include "engine/tap.h"
#include "engine/udp_sock.h"
#include "foundation/clock.h"
#include "foundation/log.h"
#include "foundation/text.h"

#include <utility>

namespace tv {

namespace {

constexpr uint32_t fast_relay_rate =
    0x20000;                    // bits per second: relayed peers at or above are state 7
constexpr int rx_per_wake = 64; // datagrams read per wake before other work runs

// The peer gives up its TCP tunnel: the socket stays in the table, closed and without a peer, until
// the next tick destroys it (its later close then concerns nobody). Under the tap lock.
void give_up_tcp(peer& p) {
    if (!p.tcp)
        return;
    p.tcp->peer_id = 0;
    p.tcp->state = tcp_link_closed;
    p.tcp = nullptr;
}

} // namespace

static_assert(udp_send_batch::capacity <= dg_batch_slots, "every held datagram can be staged");

tunnels::tunnels(tunnels_host& host, const dh_group& group, unsigned crypto_workers)
    : m_h(host), m_group(group), m_path(*this, m_opt), m_pke(*this),
      m_posted_self(std::make_shared<tunnels*>(this)) {
    // The datagram path seals and opens a round's datagrams together (the AES and the MACs of
    // several packets interleaved) also when loop 1 runs every item itself.
    m_pool = std::make_unique<crypto_pool>(crypto_workers);
    m_pool->set_wait_source([] { return fdl_waited_ns(1); }); // batches run on loop 1
    m_path.set_crypto_pool(m_pool.get());
    m_tx.set_before_send(&before_send, this);
    if (m_pool->workers() > 0) {
        m_tx.set_pool(m_pool.get());
        // A send batch or a joined frame a worker still writes ends before another thread
        // changes loop 1's sockets or the adapter.
        fdl_add_settler(
            1, [](void* pool) { static_cast<crypto_pool*>(pool)->settle(); }, m_pool.get());
        log_printf("udp: %u crypto workers beside the packet thread\n", m_pool->workers());
    }
}

void tunnels::before_send(void* self) {
    auto* t = static_cast<tunnels*>(self);
    if (t->m_path.staged() == 0)
        return;
    // Whoever sends the batch holds the lock the associations are changed under.
    t->m_h.tn_lock().assert_held("tunnels: sealing the send batch");
    t->m_path.seal_held();
}

tunnels::~tunnels() {
    if (pool())
        log_printf("udp: crypto workers ran %llu of %llu items, %llu of %llu sends and writes; "
                   "slept %llu times, woken %llu times\n",
                   (unsigned long long)m_pool->worker_items(),
                   (unsigned long long)(m_pool->worker_items() + m_pool->caller_items()),
                   (unsigned long long)m_pool->aside_handed(),
                   (unsigned long long)m_pool->aside_jobs(), (unsigned long long)m_pool->sleeps(),
                   (unsigned long long)m_pool->wakeups());
    m_tcp.shutdown();
    give_back_sockets();
    // A flush posted to loop 1 may still be queued, or running: once loop 1's lock is ours, none
    // runs, and a later one finds the object gone.
    m_h.tn_lock().assert_not_held("~tunnels");
    fdl_guard loop1(1);
    *m_posted_self = nullptr;
    if (m_seal_hook) {
        tap_lock::guard lock(m_h.tn_lock());
        m_h.tn_lock().set_before_release(nullptr, nullptr);
    }
    if (pool())
        fdl_remove_settler(1, m_pool.get());
}

void tunnels::give_back_sockets() {
    // The last reference closes the socket, which waits for loop 1: never under the tap lock
    // (udp_ref checks).
    auto dropped = std::exchange(m_dropped_udp, {});
    dropped.clear();
}

// ---- loop 0 ----

void tunnels::on_h2_peer(msg_reader& r) {
    fdl_assert_on_loop(0, "tunnels::on_h2_peer");
    const uint32_t id = get_u32(r);
    const uint8_t rc = get_u8(r);
    uint32_t addr = 0, spi_i = 0, spi_o = 0, rate = 0;
    uint16_t port = 0;
    bytes keymat, relay_key;
    if (rc == 1) {
        addr = get_u32(r);
        port = get_u16(r);
        spi_i = get_u32(r);
        spi_o = get_u32(r);
        keymat = get_blob(r);
        relay_key = get_blob(r);
        rate = get_u32(r);
    }
    if (!r.at_end())
        throw parser::err{};
    peer* p = m_h.tn_find_peer(id);
    if (!p) {
        log_printf("received h2_peer for %08x - unknown peer\n", id);
        return;
    }
    if (rc != 1) {
        refuse_pairing(*p, "h2_peer", rc);
        return;
    }
    if (!enough_keymat(*p, "h2_peer", keymat))
        return;
    {
        // Every change of the record happens under the lock: the packet thread reads the
        // association, the relay MAC and the address.
        tap_lock::guard lock(m_h.tn_lock());
        m_path.remove_peer(*p);
        key_primary(*p, keymat, spi_i, spi_o, true);
        m_h.tn_refresh(*p);
        p->relay_mac = relay_key.empty() ? nullptr : hmac_new(*sha0_desc, relay_key, sa::mac_bytes);
        give_up_tcp(*p); // a TCP tunnel it had must not be lost later in this one's name
        p->udp_addr = addr;
        p->udp_port = port;
        p->addr_known = 1;
        p->state = relay_key.empty()        ? ps_direct
                   : rate < fast_relay_rate ? ps_relay_slow
                                            : ps_relay_fast;
        p->rate = rate;
        log_printf("received h2_peer for %08x @ %s:%u, i:%08x o:%08x\n", id,
                   ip_to_str(addr).c_str(), port, spi_i, spi_o);
        bind_udp(*p);
        m_h.tn_refresh(*p);
    }
    // The trace file is written outside the lock, which the packet thread waits for.
    log_crypto("c2s: received PEER, %s at %s:%u, spi %08x %08x\n", ip_to_str(id).c_str(),
               ip_to_str(addr).c_str(), port, spi_i, spi_o);
    log_crypto_hex("", "Keymat", keymat);
    log_crypto_hex("", "RelayK", relay_key);
    if ((p->caps & cap_pke) && (m_h.tn_own_flags() & cap_pke)) {
        m_pke.start(*p);
        p = m_h.tn_find_peer(id); // a failed key request may have ended the session
    }
    if (p)
        m_h.tn_changed(*p);
}

// A pairing the server refused: the peer has no tunnel.
void tunnels::refuse_pairing(peer& p, const char* message, uint8_t rc) {
    {
        tap_lock::guard lock(m_h.tn_lock());
        p.state = ps_refused;
        m_h.tn_deactivate(p);
    }
    log_printf("received %s for %08x, rc %u\n", message, p.id, rc);
    m_h.tn_changed(p);
}

// Too little keying material would leave the association without keys: it would send in clear
// and take any datagram under its SPI. Such a record is dropped; the rest of the message stream
// and the peer's tunnel, if it has one, stay as they were (the peer got the same keys, so it keeps
// its old ones too).
bool tunnels::enough_keymat(const peer& p, const char* message, const bytes& keymat) {
    if (keymat.size() >= sa::keymat_bytes)
        return true;
    log_printf("received %s for %08x with %u bytes of keying material - dropped\n", message, p.id,
               unsigned(keymat.size()));
    return false;
}

// The server-issued association of a pairing (tap lock held).
void tunnels::key_primary(peer& p, const bytes& keymat, uint32_t spi_i, uint32_t spi_o,
                          bool spi_word) {
    // Another association: the peer starts its reliable channels from 1 with it (its record of us
    // may be new after a login of its own, and a kept one starts over as this one does), so
    // numbers kept here would refuse what it sends and take what we send as repeats. What was
    // queued for it goes again under the new numbers; the old association's datagrams of the
    // channels still on their way between the loops are fenced off by the pairing's count, and
    // the old exchanged keys go now rather than when the new exchange starts, so that nothing
    // numbered anew leaves under them. The same record again keeps all as it is.
    if (!p.primary_sa || p.primary_sa->local_spi() != spi_i ||
        p.primary_sa->remote_spi() != spi_o) {
        ++p.pairing;
        reliable_restart(p);
        if (p.pke_sa) {
            p.pke_sa.reset();
            pke::clear(p);
        }
    }
    if (!p.primary_sa)
        p.primary_sa = std::make_unique<sa>(m_group, false);
    p.primary_sa->set_keys(keymat);
    p.primary_sa->set_local_spi(spi_i);
    p.primary_sa->set_remote_spi(spi_o);
    p.primary_sa->set_spi_word(spi_word);
}

void tunnels::on_h15_peer(msg_reader& r) {
    fdl_assert_on_loop(0, "tunnels::on_h15_peer");
    const uint32_t id = get_u32(r);
    const uint8_t rc = get_u8(r);
    uint32_t c1 = 0, c2 = 0, spi_i = 0, spi_o = 0, rate = 0;
    uint8_t relayed = 0;
    bytes keymat;
    if (rc == 1) {
        c1 = get_u32(r);
        c2 = get_u32(r);
        spi_i = get_u32(r);
        spi_o = get_u32(r);
        keymat = get_blob(r);
        relayed = get_u8(r);
        rate = get_u32(r);
    }
    if (!r.at_end())
        throw parser::err{};
    peer* p = m_h.tn_find_peer(id);
    if (!p) {
        log_printf("received h15_peer for %08x - unknown peer\n", id);
        return;
    }
    if (rc != 1) {
        refuse_pairing(*p, "h15_peer", rc);
        return;
    }
    if (!enough_keymat(*p, "h15_peer", keymat))
        return;
    log_printf("received h15_peer for %08x @ conn %lu.%lu, i:%08x o:%08x\n", id, (unsigned long)c1,
               (unsigned long)c2, spi_i, spi_o);
    bool bound = false;
    {
        // Loop 1 owns the socket's io: it stays still while the socket changes hands, and the
        // tap lock comes second, as on loop 1.
        m_h.tn_lock().assert_not_held("tunnels::on_h15_peer");
        fdl_guard loop1(1);
        tcp_link* l = m_tcp.pending(c1, c2);
        if (!l) {
            log_printf("a reference to unknown socket %lu.%lu\n", (unsigned long)c1,
                       (unsigned long)c2);
            tap_lock::guard lock(m_h.tn_lock());
            p->state = ps_refused;
            m_h.tn_deactivate(*p);
        } else {
            m_tcp.frame_for_peer(*l, relayed != 0, spi_o);
            tap_lock::guard lock(m_h.tn_lock());
            m_path.remove_peer(*p);
            if (p->udp)
                m_dropped_udp.push_back(std::move(p->udp)); // given back at the next tick
            // On a tunnel the first word of a datagram is its length.
            key_primary(*p, keymat, spi_i, spi_o, false);
            p->relay_mac.reset();
            p->state = !relayed                 ? ps_direct
                       : rate < fast_relay_rate ? ps_relay_slow
                                                : ps_relay_fast;
            p->rate = rate;
            if (p->tcp != l)
                give_up_tcp(*p);
            p->tcp = l;
            l->peer_id = id;
            p->addr_known = 0;
            p->udp_addr = l->remote_addr;
            p->udp_port = l->remote_port;
            if (relayed)
                log_printf("rel: activated relay binding with %08x\n", spi_i);
            m_h.tn_refresh(*p);
            if (tap* t = m_h.tn_tap())
                t->add_l3_peer(p->id, p);
            m_path.add_peer(*p);
            peer_activated(*p, clock_ms());
            bound = true;
            if (l->state == tcp_link_closed) {
                // The preamble's write failed (the other end had reset the stream): no report of
                // the close will come for this peer, so it loses the tunnel here, as at any loss,
                // and the server is asked at the next tick to pair the two again.
                tunnel_lost(*p);
                m_unbound_out.emplace_back(id, true);
                bound = false;
            }
        }
    }
    // The trace file is written outside the locks, which the packet thread waits for.
    log_crypto("c2s: received PEER, %s at conn %lu.%lu, spi %08x %08x\n", ip_to_str(id).c_str(),
               (unsigned long)c1, (unsigned long)c2, spi_i, spi_o);
    log_crypto_hex("", "Keymat", keymat);
    if (bound && (p->caps & cap_pke) && (m_h.tn_own_flags() & cap_pke)) {
        m_pke.start(*p);
        p = m_h.tn_find_peer(id); // a failed key request may have ended the session
    }
    if (p)
        m_h.tn_changed(*p);
}

void tunnels::bind_udp(peer& p) {
    m_h.tn_lock().assert_held("tunnels::bind_udp");
    const udp_ref& s = m_h.tn_udp();
    if (p.udp && p.udp.get() != s.get())
        m_dropped_udp.push_back(std::move(p.udp)); // given back at the next tick
    if (s && !p.udp)
        p.udp = s.share();
    if (!p.primary_sa)
        log_printf("the_session.assert %d\n", 141);
    if (tap* t = m_h.tn_tap())
        t->add_l3_peer(p.id, &p);
    m_path.add_peer(p);
    peer_activated(p, clock_ms());
}

void tunnels::unbind(peer& p) {
    m_h.tn_lock().assert_held("tunnels::unbind");
    if (p.primary_sa && m_path.find_id(p.id) == &p)
        log_printf(
            "p2p: tunnel to %s closed: exchanged keys opened %u, server-issued keys %u datagrams\n",
            ip_to_str(p.id).c_str(), p.pke_sa ? p.pke_sa->rx_seq() : 0u, p.primary_sa->rx_seq());
    m_path.remove_peer(p);
    if (p.udp)
        m_dropped_udp.push_back(std::move(p.udp)); // given back at the next tick
    give_up_tcp(p);
    p.relay_mac.reset();
    p.pke_sa.reset();
    pke::clear(p);
}

void tunnels::pke_queue(peer& p, bytes payload, bool control) {
    m_path.queue(p, std::move(payload), control);
}

void tunnels::handle(dg_event& ev) {
    fdl_assert_on_loop(0, "tunnels::handle");
    peer* p = ev.peer_id ? m_h.tn_find_peer(ev.peer_id) : nullptr;
    switch (ev.kind) {
    case dg_event::pke_opened:
        // The exchange takes the tap lock itself for what the packet thread reads.
        if (p)
            m_pke.complete(*p);
        return;
    case dg_event::revived:
        if (p)
            m_h.tn_changed(*p);
        return;
    case dg_event::message: {
        if (!p || ev.data.size() < 1)
            return;
        if (dg_reliable(ev.data) && ev.pairing != p->pairing) {
            log_printf("p2p: a reliable message from %s opened before its new pairing dropped\n",
                       ip_to_str(p->id).c_str());
            return;
        }
        uint8_t type = uint8_t(ev.data[0]);
        std::string_view body = std::string_view(ev.data).substr(1);
        // The exchange's signatures and Diffie-Hellman run without the tap lock (loop 1 would wait
        // for them with every packet); it locks only to install what they give.
        if (type == dg_p2pke)
            m_pke.receive(*p, body);
        else
            m_h.tn_peer_message(*p, type, body);
        return;
    }
    case dg_event::echo:
    case dg_event::server:
        m_h.tn_unpeered(ev);
        return;
    }
}

void tunnels::tick(uint64_t now_ms, bool slow) {
    fdl_assert_on_loop(0, "tunnels::tick");
    give_back_sockets();
    m_kx.run_done();
    for (auto& ev : m_path.take_events())
        handle(ev);
    for (auto [id, ask_again] : std::exchange(m_unbound_out, {}))
        if (peer* p = m_h.tn_find_peer(id)) {
            m_h.tn_changed(*p);
            if (ask_again)
                m_h.tn_tunnel_lost(*p);
        }
    for (auto& [id, link] : m_tcp.drain()) {
        peer* p = m_h.tn_find_peer(id);
        if (!p)
            continue;
        {
            tap_lock::guard lock(m_h.tn_lock());
            if (p->tcp != link)
                continue;
            tunnel_lost(*p);
        }
        m_h.tn_changed(*p);
        m_h.tn_tunnel_lost(*p);
    }
    m_tcp.delay_close();
    if (!slow)
        return;
    const bool log_traffic = m_h.tn_log_traffic(), no_udp = m_h.tn_no_udp();
    {
        // The packet thread reads the options under the same lock.
        tap_lock::guard lock(m_h.tn_lock());
        m_opt.log_traffic = log_traffic;
        m_opt.no_udp = no_udp;
        m_h.tn_for_each_peer([&](peer& p) {
            if (p.state >= ps_direct)
                peer_slow_tick(p, now_ms, *this, m_pke);
        });
    }
    // The listener hears of the changes outside the tap lock, as it does of every other change: it
    // may take the lock from another thread or call back into the tables.
    auto changed = std::move(m_changed_out);
    m_changed_out.clear();
    for (uint32_t id : changed)
        if (peer* p = m_h.tn_find_peer(id))
            m_h.tn_changed(*p);
    auto gone = std::move(m_ghosts_out);
    m_ghosts_out.clear();
    for (uint32_t id : gone)
        m_h.tn_resolve_ghost(id);
    // Held key-exchange messages are taken up outside the tap lock: they verify a signature.
    std::vector<uint32_t> early;
    m_h.tn_for_each_peer([&](peer& p) {
        if (!p.pke_early.empty())
            early.push_back(p.id);
    });
    for (uint32_t id : early)
        if (peer* p = m_h.tn_find_peer(id))
            m_pke.retry_early(*p);
}

void tunnels::tunnel_lost(peer& p) {
    log_printf("p2p: tunnel socket of %s closed\n", ip_to_str(p.id).c_str());
    if (p.state == ps_ghost)
        p.state = ps_no_network;
    else if (p.state >= ps_direct)
        p.state = ps_refused;
    else
        log_printf("the_session.assert %d\n", 142);
    m_h.tn_deactivate(p);
}

void tunnels::tt_unbind(uint32_t peer_id, tcp_link& l, bool ask_again) {
    // A socket the server closes while a peer still uses it: the peer loses its tunnel first.
    peer* p = m_h.tn_find_peer(peer_id);
    if (!p)
        return;
    bool lost = false;
    {
        tap_lock::guard lock(m_h.tn_lock());
        if (p->tcp == &l) {
            tunnel_lost(*p);
            lost = true;
        }
        l.peer_id = 0;
    }
    // Told at the next tick, outside loop 1's lock, which the caller holds.
    if (lost)
        m_unbound_out.emplace_back(peer_id, ask_again);
}

// ---- loop 1 ----

void tunnels::tt_frame(tcp_link& l, bytes& frame) {
    fdl_assert_held(1, "tunnels::tt_frame");
    struct write_round {
        tap* t;
        explicit write_round(tap* x) : t(x) {
            if (t)
                t->begin_writes();
        }
        ~write_round() {
            if (t)
                t->end_writes();
        }
    } round(m_h.tn_tap());
    tap_lock::guard lock(m_h.tn_lock());
    peer* p = m_path.find_id(l.peer_id);
    if (p && p->tcp == &l)
        m_path.receive_tunnel(*p, frame);
}

void tunnels::dg_send(peer& p, std::string_view wire) {
    fdl_assert_held(1, "tunnels::dg_send");
    if (!p.udp) {
        // Loop 1 owns the link's io; the peer holds it only while it is in the table.
        if (p.tcp)
            p.tcp->send_frame(wire);
        return;
    }
    // The socket outlives what the batch holds: the batch is empty whenever loop 1 leaves a pass
    // or a posted call, and the socket is closed only under loop 1's lock.
    m_tx.send(p.udp->fd(), p.udp_addr, p.udp_port, wire);
}

char* tunnels::dg_reserve(peer& p, size_t n, unsigned& slot) {
    if (!p.udp || !m_tx.in_round())
        return nullptr;
    char* b = m_tx.reserve(p.udp->fd(), n);
    slot = m_tx.held();
    return b;
}

void tunnels::dg_commit(peer& p, size_t len) { m_tx.commit(p.udp_addr, p.udp_port, len); }

void tunnels::dg_join_workers_on_release() {
    if (m_seal_hook)
        return;
    // Loop 1 ends the sealing it handed to the workers before it lets the tap lock go. Any other
    // holder finds none out: loop 1 hands it out and ends it under the lock.
    m_h.tn_lock().set_before_release(
        [](void* self) { static_cast<tunnels*>(self)->m_path.before_release(); }, this);
    m_seal_hook = true;
}

void tunnels::end_round() {
    if (m_path.staged() == 0) {
        m_tx.end_round();
    } else {
        // The held datagrams are sealed before they go, under the lock their keys are changed
        // under.
        tap_lock::guard lock(m_h.tn_lock());
        m_tx.end_round();
    }
    if (!m_tx.in_round())
        m_path.end_round();
}

void tunnels::dg_write_ip4(uint8_t link, const uint8_t* pkt, size_t len, bool tcp_sum_ok) {
    if (tap* t = m_h.tn_tap())
        t->write_ip4(link, pkt, len, tcp_sum_ok);
}

void tunnels::dg_write_ipx(uint8_t link, const uint8_t* pkt, size_t len) {
    if (tap* t = m_h.tn_tap())
        t->write_ipx(link, pkt, len);
}

void tunnels::dg_wake_session() { fdl_wake(0); }

void tunnels::dg_wake_sender() {
    fdl_post(1, [self = m_posted_self] {
        if (tunnels* t = *self)
            t->flush_send_queue();
    });
}

void tunnels::send_queued_now() {
    fdl_assert_on_loop(0, "tunnels::send_queued_now");
    if (!m_path.has_queued())
        return;
    // Loop 1's lock first, the tap lock second, as on loop 1.
    m_h.tn_lock().assert_not_held("tunnels::send_queued_now");
    fdl_guard loop1(1);
    flush_send_queue();
}

void tunnels::flush_send_queue() {
    fdl_assert_held(1, "tunnels::flush_send_queue");
    tap_lock::guard lock(m_h.tn_lock());
    m_tx.begin_round();
    m_path.flush_queue();
    m_tx.end_round();
}

void tunnels::on_event(fdl_entry& e, uint32_t bits) {
    if (!(bits & fdl_readable))
        return;
    // The packets this wake delivers reach the adapter together when it ends, on every way out.
    struct write_round {
        tap* t;
        explicit write_round(tap* x) : t(x) {
            if (t)
                t->begin_writes();
        }
        ~write_round() {
            if (t)
                t->end_writes();
        }
    } round(m_h.tn_tap());
    for (int left = rx_per_wake; left > 0;) {
        int err = 0;
        m_pool->expect(); // the workers get ready while the socket is read
        int n = m_rx_batch.read(e.socket, err);
        if (n <= 0)
            m_pool->expect_end();
        if (n == -1)
            return;
        if (n < 0) {
            log_printf("udp: recvfrom() failed %d, %d, fd:%d\n", n, err, e.socket);
            return;
        }
        // A batch of datagrams under one hold of the lock: opened together, then checked
        // and delivered in order. A joined read gives several datagrams of one sender.
        unsigned k = 0;
        auto open_held = [&] {
            tap_lock::guard lock(m_h.tn_lock());
            if (!m_opt.no_udp)
                m_path.receive_many(m_rx_items, k);
            k = 0;
        };
        for (int i = 0; i < n; ++i) {
            const uint32_t addr = m_rx_batch.addr(unsigned(i));
            const uint16_t port = m_rx_batch.port(unsigned(i));
            m_rx_batch.each_datagram(unsigned(i), [&](uint8_t* b, size_t len) {
                m_rx_items[k++] = {b, len, addr, port};
                --left;
                if (k == rx_items_max)
                    open_held();
            });
        }
        if (k)
            open_held();
        if (unsigned(n) < udp_recv_batch::capacity)
            return; // the socket is drained
    }
}

} // namespace tv
