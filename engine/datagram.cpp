// The peer datagram path: protect and send, receive and check, and the queues between the loops.
//
// Out, on loop 1 under the tap lock, within a round of adapter frames (tunnels::begin_round):
//   on_tap_ip4/on_tap_ipx drop for a blocked or inactive peer, a blocked port or our own datagram,
//   write the type byte (tagged: and link) and hand on to send: rate limits (the round's clock),
//   compression, counters, the association (key exchange's once keyed, else the primary).
//   stage writes header, packet, sequence number, fill and IV into a send-batch slot
//   (dg_reserve/dg_commit); each run of up to four goes to the crypto workers at once
//   (seal_from_posted) while the workers take part. Without a slot: protect(), relay MAC, dg_send.
//   seal_held, called by the batch just before its sendmmsg, seals the rest, joins the workers,
//   checks keys again and appends relay MACs; before_release joins them whenever the lock goes.
// In, on loop 1, one hold of the tap lock per batch of reads (tunnels::on_event):
//   receive_many finds the peers by SPI in order, hands out the MAC and decryption (open_run, two
//   of one peer together) and, in arrival order, waits for each (crypto_pool::wait_for), checks
//   the replay window (sa::accept) and calls receive_opened; the rest take receive (echo and
//   server datagrams, unknown SPIs kept a while for their pairing, then receive_peer).
//   receive_opened: keepalive and revival events, then deliver_ip4 (source, destination, routes,
//   rate limit) to dg_write_ip4, or a control message posted to loop 0 (m_qlock, take_events).
// Loop 0's own datagrams: queue (m_qlock), dg_wake_sender, then flush_queue on loop 1 sends them.
#include "engine/datagram.h"

#include "engine/crypto_pool.h"
#include "engine/tap_frame.h"
#include "engine/tcp_coalesce.h"
#include "foundation/clock.h"
#include "foundation/log.h"
#include "foundation/text.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace tv {

namespace {

constexpr uint32_t addr_bcast = 0xFFFFFFFFu;
constexpr uint32_t addr_net_bcast = 0x05FFFFFFu; // 5.255.255.255

struct blocked_port {
    uint16_t port;
    uint8_t protocols; // 1 TCP, 2 UDP, 3 both
};
constexpr blocked_port blocked_ports[] = {
    {135, 3}, {137, 3}, {138, 3}, {139, 3}, {445, 3}, {515, 1}, {593, 2}, {1433, 1}, {1434, 2},
};

const char* dst_word(uint32_t dst, uint32_t own) {
    if (dst == own)
        return "ucast";
    if (dst == addr_bcast || dst == addr_net_bcast)
        return "bcast";
    if (dst >= 0xE0000000u && dst <= 0xEFFFFFFFu)
        return "mcast";
    return nullptr;
}

} // namespace

bool dg_port_blocked(const uint8_t* pkt, size_t len) {
    if (len < 20)
        return false;
    size_t hl = size_t(pkt[0] & 0x0F) * 4;
    if (hl < 20 || len < hl + 16)
        return false;
    uint8_t proto = pkt[9];
    uint8_t bit = proto == 6 ? 1 : proto == 17 ? 2 : 0;
    if (!bit)
        return false;
    uint16_t sport = load_be16(pkt + hl), dport = load_be16(pkt + hl + 2);
    for (const auto& b : blocked_ports) {
        if ((b.protocols & bit) && (b.port == sport || b.port == dport)) {
            // Both directions of every peer's traffic pass here: one limit for the process.
            static log_throttle lines;
            if (auto v = lines.allow(clock_ms())) {
                log_printf("blocking %s %u -> %u\n", bit == 1 ? "TCP" : "UDP", sport, dport);
                log_held("udp: ", v.held);
            }
            return true;
        }
    }
    return false;
}

datagram_path::datagram_path(dg_output& out, const dg_options& opt) : m_out(out), m_opt(opt) {}

void datagram_path::add_peer(peer& p) {
    if (p.primary_sa) {
        const uint32_t spi = p.primary_sa->local_spi();
        m_by_spi[spi] = &p;
        auto it = m_early.find(spi);
        if (it != m_early.end()) {
            const uint64_t now = clock_ms();
            early_spi& e = it->second;
            const size_t due = m_early_due.size();
            for (unsigned i = 0; i < e.count; ++i) {
                early_dg& k = e.dg[(e.first + i) % dg_early_per_spi];
                if (now - k.at_ms <= dg_early_keep_ms)
                    m_early_due.push_back(std::move(k));
            }
            if (m_early_due.size() > due)
                m_out.dg_wake_sender();
            m_early.erase(it);
        }
    }
    m_by_id[p.id] = &p;
}

void datagram_path::early_spi::keep(const bytes& d, uint32_t from, uint16_t port, uint64_t now) {
    early_dg* k;
    if (count < dg_early_per_spi) {
        k = &dg[(first + count++) % dg_early_per_spi];
    } else {
        k = &dg[first]; // the oldest makes room, and its buffer is used again
        first = (first + 1) % dg_early_per_spi;
    }
    k->d.assign(d);
    k->addr = from;
    k->port = port;
    k->at_ms = now;
}

void datagram_path::keep_early(const bytes& d, uint32_t spi, uint32_t from, uint16_t port) {
    if (d.size() > dg_early_max_bytes)
        return;
    const uint64_t now = clock_ms();
    // Forget what was taken, replaced or is too old at the front of the order.
    while (!m_early_order.empty()) {
        auto [front_spi, number] = m_early_order.front();
        auto it = m_early.find(front_spi);
        if (it != m_early.end() && it->second.number == number) {
            if (now - it->second.last_ms() <= dg_early_keep_ms)
                break;
            m_early.erase(it);
        }
        m_early_order.pop_front();
    }
    auto it = m_early.find(spi);
    if (it != m_early.end()) {
        // Another one under this SPI: kept behind the others, in the place of the first.
        it->second.keep(d, from, port, now);
        return;
    }
    const uint64_t number = ++m_early_numbers;
    m_early_order.emplace_back(spi, number);
    if (m_early.size() < dg_early_max) {
        early_spi& e = m_early[spi];
        e.number = number;
        e.keep(d, from, port, now);
        return;
    }
    // Full: the oldest SPI makes room, and its buffers are used again (a flood of unknown SPIs
    // costs loop 1 no allocation).
    auto node = m_early.extract(m_early_order.front().first);
    m_early_order.pop_front();
    node.key() = spi;
    early_spi& e = node.mapped();
    e.first = 0;
    e.count = 0;
    e.number = number;
    e.keep(d, from, port, now);
    m_early.insert(std::move(node));
}

void datagram_path::remove_peer(peer& p) {
    for (auto it = m_by_spi.begin(); it != m_by_spi.end();) {
        if (it->second == &p)
            it = m_by_spi.erase(it);
        else
            ++it;
    }
    auto it = m_by_id.find(p.id);
    if (it != m_by_id.end() && it->second == &p)
        m_by_id.erase(it);
}

peer* datagram_path::find_spi(uint32_t spi) {
    auto it = m_by_spi.find(spi);
    return it == m_by_spi.end() ? nullptr : it->second;
}

peer* datagram_path::find_id(uint32_t id) {
    auto it = m_by_id.find(id);
    return it == m_by_id.end() ? nullptr : it->second;
}

void datagram_path::drop_log(log_throttle& t, const char* fmt, uint32_t a, uint32_t from,
                             uint32_t b) {
    auto v = t.allow(clock_ms());
    if (!v)
        return;
    log_printf(fmt, a, ip_to_str(from).c_str(), b);
    log_held("udp: ", v.held);
}

// Whether a datagram under the server's SPI goes on to loop 0, which copies and opens it: only
// from the server's address when that is known, and only as many as the server could send.
bool datagram_path::server_may_send(uint32_t from, size_t len) {
    if (m_opt.server_addr != 0 && from != m_opt.server_addr) {
        drop_log(m_log_srv_src, "udp: %d bytes from %s - srv spi, not the server %08x\n",
                 uint32_t(len), from, m_opt.server_spi);
        return false;
    }
    const uint64_t now = clock_ms();
    if (now > m_srv_refilled) {
        m_srv_tokens = std::min(srv_dg_burst,
                                m_srv_tokens + double(now - m_srv_refilled) * srv_dg_per_s / 1000);
        m_srv_refilled = now;
    } else if (now < m_srv_refilled) {
        m_srv_refilled = now; // a test's clock went back
    }
    if (m_srv_tokens < 1) {
        drop_log(m_log_srv_rate, "udp: %d bytes from %s - srv spi over its rate %08x\n",
                 uint32_t(len), from, m_opt.server_spi);
        return false;
    }
    m_srv_tokens -= 1;
    return true;
}

// ---- sending ----

void datagram_path::on_tap_ip4(uint8_t link, const uint8_t* pkt, size_t len, peer* to) {
    if (!to) {
        for (auto& [id, p] : m_by_id)
            if (p->state >= ps_direct)
                on_tap_ip4(link, pkt, len, p);
        return;
    }
    if (to->blocked || to->state < ps_direct) {
        if (m_opt.log_traffic)
            log_printf("udp < ip4, dropped %08x %d %d\n", to->id, to->blocked, to->state);
        return;
    }
    if (m_opt.block_ms_ports && dg_port_blocked(pkt, len))
        return;
    if (m_opt.routed_tunneling && dg_carries_own_spi(*to, pkt, len)) {
        if (m_opt.log_traffic)
            log_printf("udp < ip4, dropped %08x: our own datagram\n", to->id);
        return;
    }
    const char head[2] = {char(to->caps & cap_tagged ? dg_tagged : dg_ip4), char(link << 4)};
    const std::string_view type(head, to->caps & cap_tagged ? 2 : 1);
    const std::string_view packet(reinterpret_cast<const char*>(pkt), len);
    if (!m_opt.alias_to_peer.empty() && len >= 20) {
        // The peer knows itself by its own address only.
        auto alias = m_opt.alias_to_peer.find(load_be32(pkt + 16));
        if (alias != m_opt.alias_to_peer.end()) {
            bytes& pl = m_payload;
            pl.assign(type);
            pl.append(packet);
            ip4_rewrite(reinterpret_cast<uint8_t*>(pl.data()) + type.size(), len,
                        ip4_field::destination, alias->second);
            send(*to, pl, false, true);
            return;
        }
    }
    send(*to, type, false, true, packet);
}

void datagram_path::on_tap_ipx(uint8_t link, const uint8_t* pkt, size_t len, peer* to) {
    if (!to) {
        for (auto& [id, p] : m_by_id)
            if (p->state >= ps_direct)
                on_tap_ipx(link, pkt, len, p);
        return;
    }
    if (to->blocked || to->state < ps_direct) {
        if (m_opt.log_traffic)
            log_printf("udp < ipx, dropped %08x %d %d\n", to->id, to->blocked, to->state);
        return;
    }
    if (!(to->caps & cap_ipx)) {
        if (m_opt.log_traffic)
            log_printf("udp < ipx, dropped %08x, caps %08x\n", to->id, to->caps);
        return;
    }
    bytes& pl = m_payload;
    pl.clear();
    if (to->caps & cap_tagged) {
        pl.push_back(char(dg_tagged));
        pl.push_back(char((link << 4) | 1));
    } else {
        pl.push_back(char(dg_ipx));
    }
    pl.append(reinterpret_cast<const char*>(pkt), len);
    send(*to, pl, false, true);
}

void datagram_path::send(peer& p, std::string_view payload, bool control, bool data,
                         std::string_view tail) {
    if (!p.primary_sa || payload.empty() || !m_out.dg_can_send(p))
        return;
    const uint64_t now = m_round_ms != 0 ? m_round_ms : clock_ms();
    const size_t size = payload.size() + tail.size();
    if (data && !m_tx_limit.allow(uint32_t(size), now) && !p.tx_limit.allow(uint32_t(size), now))
        return;
    const bool compress = !control && (p.negotiated & neg_compress) &&
                          uint8_t(payload[0]) == dg_tagged && size >= dg_min_compress &&
                          size <= dg_max_compressed;
    if (compress && !tail.empty()) {
        // The compressor takes the payload in one piece.
        m_payload.assign(payload);
        m_payload.append(tail);
        payload = m_payload;
        tail = {};
    }
    std::string_view out = payload;
    if (compress) {
        // The result must be smaller than what it replaces: at most n - 1 bytes for n.
        m_packed.resize(2 + payload.size() - 1);
        size_t len = payload.size() - 1;
        auto* dst = reinterpret_cast<uint8_t*>(m_packed.data());
        if (zlib_compressor->compress(reinterpret_cast<const uint8_t*>(payload.data()) + 1,
                                      payload.size() - 1, dst + 2, len)) {
            dst[0] = dg_tagged;
            dst[1] = uint8_t(zlib_compressor->id() << 4 | 0x0F);
            out = std::string_view(m_packed.data(), 2 + len);
        }
    }
    if (data) {
        ++p.tx.packets;
        p.tx.payload_bytes += payload.size() + tail.size();
        p.tx.wire_bytes += out.size() + tail.size();
        p.tx.last_tick = now;
    }
    const bool by_kx = !control && p.pke_send && p.pke_keyed();
    sa& s = by_kx ? *p.pke_sa : *p.primary_sa;
    if (m_pool && s.keyed() && !(p.udp && m_opt.no_udp) && stage(p, s, by_kx, out, tail)) {
        p.last_send = now;
        return;
    }
    bytes& w = m_wire;
    w.assign(sa::header_bytes, '\0');
    w.append(out);
    w.append(tail);
    s.protect(w);
    if (p.relay_mac) {
        size_t n = w.size();
        w.resize(n + sa::mac_bytes);
        uint8_t mac[20];
        p.relay_mac->mac(w.data(), n, mac);
        std::memcpy(w.data() + n, mac, sa::mac_bytes);
    }
    if (p.udp && m_opt.no_udp)
        return;
    m_out.dg_send(p, w);
    p.last_send = now;
}

// Writes the datagram into the send batch with its sequence number and IV, in the order of
// sending; seal_held() encrypts and authenticates it with the rest of the batch.
bool datagram_path::stage(peer& p, sa& s, bool by_kx, std::string_view out, std::string_view tail) {
    const size_t sealed = s.protected_size(out.size() + tail.size());
    const bool relay = bool(p.relay_mac);
    unsigned slot = 0;
    auto* b =
        reinterpret_cast<uint8_t*>(m_out.dg_reserve(p, sealed + (relay ? sa::mac_bytes : 0), slot));
    if (!b || m_nstaged == dg_batch_slots)
        return false;
    if (m_nstaged == 0)
        m_pool->expect(); // the workers get ready while the rest of the round is gathered
    s.ensure_lanes(m_pool->lanes());
    std::memcpy(b + sa::header_bytes, out.data(), out.size());
    if (!tail.empty())
        std::memcpy(b + sa::header_bytes + out.size(), tail.data(), tail.size());
    s.protect_begin(b, out.size() + tail.size());
    m_staged[m_nstaged++] = {b, sealed, slot, p.id, &s, s.generation(), by_kx, relay};
    // May send the batch (it was full), sealing this one with it.
    m_out.dg_commit(p, sealed + (relay ? sa::mac_bytes : 0));
    // While the workers take part, each run written goes to them at once: they seal it while
    // this thread writes the next.
    if (m_nstaged - m_nposted >= seal_run_max && m_pool->sharing() && m_out.dg_may_seal_early()) {
        m_out.dg_join_workers_on_release();
        seal_from_posted(true);
    }
    return true;
}

void datagram_path::seal_many(void* self, unsigned i, unsigned lane) {
    auto* me = static_cast<datagram_path*>(self);
    const item_run& r = me->m_seal_runs[me->m_run0 + i];
    uint8_t* pkt[seal_run_max];
    size_t total[seal_run_max];
    for (unsigned k = 0; k < r.count; ++k) {
        pkt[k] = me->m_staged[r.first + k].pkt;
        total[k] = me->m_staged[r.first + k].total;
    }
    me->m_staged[r.first].s->protect_end_many(pkt, total, r.count, lane);
}

bool datagram_path::still_keyed(staged_dg& d) {
    const peer* p = find_id(d.peer_id);
    const sa* s = !p ? nullptr : d.by_kx ? p->pke_sa.get() : p->primary_sa.get();
    if (s && s == d.s && s->generation() == d.generation && bool(p->relay_mac) == d.relay)
        return true;
    m_out.dg_cancel(d.slot);
    d.s = nullptr;
    if (auto v = m_log_stale.allow(clock_ms())) {
        log_printf("udp: datagram to %s dropped: its keys changed before it went\n",
                   ip_to_str(d.peer_id).c_str());
        log_held("udp: ", v.held);
    }
    return false;
}

void datagram_path::seal_from_posted(bool post) {
    // The tap lock was let go between the frames of the round: a peer may have gone, or its
    // keys changed, since its datagram was written. Such a datagram goes nowhere.
    const unsigned run0 = m_nruns;
    for (unsigned i = m_nposted; i < m_nstaged;) {
        staged_dg& d = m_staged[i];
        if (!still_keyed(d)) {
            ++i;
            continue;
        }
        // Runs of a few datagrams of one association are sealed together, their encryption
        // interleaved; the runs are the workers' items.
        unsigned c = 1;
        while (c < seal_run_max && i + c < m_nstaged && m_staged[i + c].s == d.s)
            ++c;
        m_seal_runs[m_nruns++] = {i, c};
        i += c;
    }
    const unsigned units = m_nstaged - m_nposted;
    m_nposted = m_nstaged;
    if (m_nruns == run0)
        return;
    // Added to the group the workers have, numbered on from its first run; else a group of its
    // own, once the one out (numbered from m_run0) is done.
    if (post && m_pool->posted() && m_pool->append(m_nruns - run0, units))
        return;
    m_pool->join();
    m_run0 = run0;
    if (post)
        m_pool->post(m_nruns - run0, &seal_many, this, units);
    else
        m_pool->run(m_nruns - run0, &seal_many, this, units);
}

void datagram_path::before_release() {
    if (m_pool)
        m_pool->join();
    m_recheck = m_nposted;
}

void datagram_path::seal_held() {
    if (m_nstaged == 0)
        return;
    seal_from_posted(true);
    m_pool->join();
    for (unsigned i = 0; i < m_nstaged; ++i) {
        staged_dg& d = m_staged[i];
        // Those checked before the tap lock was let go (sealed early in an earlier frame of the
        // round) are checked again: a peer or its keys may have changed since.
        if (!d.s || (i < m_recheck && !still_keyed(d)) || !d.relay)
            continue;
        uint8_t mac[20];
        find_id(d.peer_id)->relay_mac->mac(d.pkt, d.total, mac);
        std::memcpy(d.pkt + d.total, mac, sa::mac_bytes);
    }
    m_nstaged = m_nposted = m_nruns = m_run0 = m_recheck = 0;
}

bool datagram_path::queue(peer& p, bytes payload, bool control) {
    if (!p.primary_sa || payload.empty() || !m_out.dg_can_send(p))
        return false;
    bool was_empty;
    {
        mutex_guard g(m_qlock);
        if (m_send_q.size() >= dg_max_queued)
            return false;
        was_empty = m_send_q.empty();
        m_send_q.push_back({p.id, std::move(payload), control, p.pairing});
    }
    if (was_empty)
        m_out.dg_wake_sender();
    return true;
}

bool datagram_path::has_queued() {
    mutex_guard g(m_qlock);
    return !m_send_q.empty();
}

void datagram_path::flush_queue() {
    for (auto due = std::exchange(m_early_due, {}); early_dg& e : due)
        if (peer* p = find_spi(load_be32(reinterpret_cast<const uint8_t*>(e.d.data()))))
            receive_peer(*p, e.d, e.addr, e.port);
    std::deque<queued> q;
    {
        mutex_guard g(m_qlock);
        q.swap(m_send_q);
    }
    for (auto& item : q) {
        peer* p = find_id(item.peer_id);
        if (!p)
            continue;
        // Written with the numbers of the reliable channels before the peer's new pairing: the
        // peer counts from 1 again with the new association and would take them for new ones.
        if (item.pairing != p->pairing && dg_reliable(item.payload)) {
            log_printf("p2p: a reliable message for %s written before its new pairing dropped\n",
                       ip_to_str(p->id).c_str());
            continue;
        }
        send(*p, item.payload, item.control, false);
    }
}

// ---- receiving ----

void datagram_path::post(dg_event ev) {
    bool was_empty;
    {
        mutex_guard g(m_qlock);
        if (m_events.size() >= dg_max_queued) {
            ++m_dropped_events;
            return;
        }
        was_empty = m_events.empty();
        m_events.push_back(std::move(ev));
    }
    if (was_empty)
        m_out.dg_wake_session();
}

std::deque<dg_event> datagram_path::take_events() {
    std::deque<dg_event> out;
    mutex_guard g(m_qlock);
    out.swap(m_events);
    return out;
}

void datagram_path::receive(bytes& d, uint32_t from, uint16_t port) {
    const size_t n = d.size();
    if (n == 0)
        return;
    if (n == 1) {
        if (m_opt.log_traffic)
            log_printf("udp: keepalive (?) from %s\n", ip_to_str(from).c_str());
        return;
    }
    if (n <= 8) {
        if (m_opt.log_traffic)
            log_printf("udp: %d bytes from %s - too short\n", int(n), ip_to_str(from).c_str());
        return;
    }
    const auto* b = reinterpret_cast<const uint8_t*>(d.data());
    uint32_t spi = load_be32(b);
    if (spi == 0 && load_be32(b + 4) == 0) {
        // Anyone may send these, of any size: loop 0 reads the echo id and nothing after it, so
        // that is all a queued one holds.
        post({dg_event::echo, 0, from, port, d.substr(0, dg_echo_bytes)});
        return;
    }
    if (spi != 0 && spi == m_opt.server_spi) {
        if (!server_may_send(from, n))
            return;
        post({dg_event::server, 0, from, port, d});
        return;
    }
    peer* p = find_spi(spi);
    if (!p) {
        drop_log(m_log_spi, "udp: %d bytes from %s - unknown spi %08x\n", uint32_t(n), from, spi);
        keep_early(d, spi, from, port);
        return;
    }
    receive_peer(*p, d, from, port);
}

void datagram_path::receive_tunnel(peer& p, bytes& d) {
    if (d.size() <= sa::header_bytes)
        return;
    receive_peer(p, d, p.udp_addr, p.udp_port);
}

void datagram_path::receive_peer(peer& pr, bytes& d, uint32_t from, uint16_t port) {
    peer* p = &pr;
    const size_t n = d.size();
    const uint32_t spi = p->primary_sa ? p->primary_sa->local_spi() : 0;
    bool by_kx = false;
    if (p->pke_keyed() && p->pke_sa->unprotect(d))
        by_kx = true;
    else if (!p->primary_sa || !p->primary_sa->unprotect(d)) {
        drop_log(m_log_decrypt, "udp: %d bytes from %s - cant decrypt %08x\n", uint32_t(n), from,
                 spi);
        return;
    }
    receive_opened(*p, reinterpret_cast<uint8_t*>(d.data()), d.size(), n, by_kx, from, port,
                   clock_ms());
}

void datagram_path::open_one(void* self, unsigned i, unsigned lane) {
    auto* me = static_cast<datagram_path*>(self);
    opening_dg& o = me->m_opening[i];
    if (!o.p)
        return;
    const dg_received& d = me->m_batch[i];
    if (o.kx && (o.end = o.kx->open(d.data, d.len, lane, o.seq)) != 0)
        o.which = 1;
    else if ((o.end = o.primary->open(d.data, d.len, lane, o.seq)) != 0)
        o.which = 2;
    me->check_tcp_sum(i, lane);
}

void datagram_path::check_tcp_sum(unsigned i, unsigned lane) {
    // Loop 1 (lane 0) checks the sum when it joins the segment, and only if it does; a worker
    // does it while the packet is still in its cache.
    opening_dg& o = m_opening[i];
    if (lane == 0 || o.which == 0 || o.end <= sa::header_bytes + 1)
        return;
    const uint8_t* d = m_batch[i].data;
    if (d[sa::header_bytes] == dg_ip4)
        o.tcp_sum_ok =
            tcp4_segment_joinable(d + sa::header_bytes + 1, o.end - sa::header_bytes - 1);
}

// Two datagrams of one peer: their MACs are checked together, with the association the first
// opens with; one it does not open tries the other association alone.
void datagram_path::open_run(void* self, unsigned i, unsigned lane) {
    auto* me = static_cast<datagram_path*>(self);
    const item_run& r = me->m_open_runs[i];
    if (r.count == 1) {
        open_one(self, r.first, lane);
        me->m_open_done[i].store(true, std::memory_order_release);
        return;
    }
    opening_dg* o = &me->m_opening[r.first];
    const dg_received* d = &me->m_batch[r.first];
    uint8_t* const p[2] = {d[0].data, d[1].data};
    const size_t len[2] = {d[0].len, d[1].len};
    uint32_t seq[2] = {};
    size_t end[2] = {};
    sa* first = o[0].kx ? o[0].kx : o[0].primary;
    first->open_pair(p, len, lane, seq, end);
    for (int k = 0; k < 2; ++k) {
        if (end[k] != 0) {
            o[k].end = end[k];
            o[k].seq = seq[k];
            o[k].which = o[k].kx ? 1 : 2;
        } else if (o[k].kx && (o[k].end = o[k].primary->open(p[k], len[k], lane, o[k].seq)) != 0) {
            o[k].which = 2;
        }
        me->check_tcp_sum(r.first + unsigned(k), lane);
    }
    me->m_open_done[i].store(true, std::memory_order_release);
}

void datagram_path::receive_many(const dg_received* d, unsigned n) {
    if (n > sizeof m_opening / sizeof m_opening[0]) {
        receive_many(d, n / 2);
        receive_many(d + n / 2, n - n / 2);
        return;
    }
    // In order: which datagrams a peer's keyed association may open. Everything else takes the
    // one-by-one path in the last pass, in its place.
    for (unsigned i = 0; i < n; ++i) {
        opening_dg& o = m_opening[i];
        o = {};
        if (d[i].len <= 8)
            continue;
        const uint32_t spi = load_be32(d[i].data);
        if (spi == 0 || spi == m_opt.server_spi)
            continue;
        peer* p = find_spi(spi);
        if (!p || !p->primary_sa || !p->primary_sa->keyed())
            continue;
        o.p = p;
        o.primary = p->primary_sa.get();
        o.primary->ensure_lanes(m_pool->lanes());
        if (p->pke_keyed()) {
            o.kx = p->pke_sa.get();
            o.kx->ensure_lanes(m_pool->lanes());
        }
    }
    // Together: the MACs, decryption and fill; two consecutive datagrams of one peer are one
    // item, their MACs computed together.
    unsigned runs = 0;
    for (unsigned i = 0; i < n;) {
        const bool pair = i + 1 < n && m_opening[i].p && m_opening[i + 1].p == m_opening[i].p;
        m_open_runs[runs++] = {i, pair ? 2u : 1u};
        i += pair ? 2 : 1;
    }
    m_batch = d;
    // While the workers open the rest, the first ones are delivered as soon as they are open,
    // when the batch's end is awaited before the tap lock is let go.
    const bool stream = m_out.dg_may_seal_early();
    if (stream) {
        m_out.dg_join_workers_on_release();
        for (unsigned r = 0; r < runs; ++r)
            m_open_done[r].store(false, std::memory_order_relaxed);
        m_pool->post(runs, &open_run, this, n, false);
    } else {
        m_pool->run(runs, &open_run, this, n);
    }
    // In order again: the replay windows, then on to the adapter or the session (one reading of
    // the clock for the batch).
    const uint64_t now = clock_ms();
    for (unsigned r = 0; r < runs; ++r) {
        if (stream)
            m_pool->wait_for(m_open_done[r]);
        const item_run run = m_open_runs[r];
        for (unsigned i = run.first; i < run.first + run.count; ++i) {
            const opening_dg& o = m_opening[i];
            if (!o.p) {
                m_opened.assign(reinterpret_cast<const char*>(d[i].data), d[i].len);
                receive(m_opened, d[i].addr, d[i].port);
                continue;
            }
            sa* s = o.which == 1 ? o.kx : o.which == 2 ? o.primary : nullptr;
            if (!s || !s->accept(o.seq)) {
                drop_log(m_log_decrypt, "udp: %d bytes from %s - cant decrypt %08x\n",
                         uint32_t(d[i].len), d[i].addr, o.primary->local_spi());
                continue;
            }
            // On from the read buffer itself: the adapter copies the packet anyway.
            receive_opened(*o.p, d[i].data, o.end, d[i].len, o.which == 1, d[i].addr, d[i].port,
                           now, o.tcp_sum_ok);
        }
    }
    m_pool->join();
    m_batch = nullptr;
}

void datagram_path::receive_opened(peer& pr, uint8_t* d, size_t len, size_t n, bool by_kx,
                                   uint32_t from, uint16_t port, uint64_t now, bool tcp_sum_ok) {
    peer* p = &pr;
    if (len <= sa::header_bytes) {
        drop_log(m_log_short, "udp: %d bytes from %s - too short\n", uint32_t(n), from, 0);
        return;
    }
    if (by_kx && p->pke_deadline != 0)
        post({dg_event::pke_opened, p->id, from, port, {}});
    p->last_receive = now;
    if (p->state == ps_ghost && p->zombi) {
        p->zombi = 0;
        log_printf("# %s zombi -> ghost\n", ip_to_str(p->id).c_str());
        post({dg_event::revived, p->id, from, port, {}});
    }
    auto* body = d + sa::header_bytes + 1;
    size_t blen = len - sa::header_bytes - 1;
    uint8_t type = d[sa::header_bytes];
    switch (type) {
    case dg_keepalive:
        return;
    case dg_ip4:
        deliver_ip4(*p, 1, body, blen, n, from, now, tcp_sum_ok);
        return;
    case dg_ipx:
        if (!p->blocked && blen >= 30 && blen <= 1497 && m_rx_limit.allow(uint32_t(blen), now))
            m_out.dg_write_ipx(3, body, blen);
        return;
    case dg_tagged: {
        if (blen < 1)
            return;
        uint8_t tag = body[0];
        if ((tag & 0x0F) == 0x0F) {
            // A compressed tagged body opens to a tagged body again (tag byte, then the packet).
            if (!(p->negotiated & neg_compress)) {
                if (m_opt.log_traffic)
                    log_printf("p2p: compressed datagram from %s without agreement\n",
                               ip_to_str(p->id).c_str());
                return;
            }
            if ((tag >> 4) != zlib_compressor->id()) {
                if (m_opt.log_traffic)
                    log_printf("p2p: unknown compressor type %d\n", tag >> 4);
                return;
            }
            m_unpacked.resize(dg_max_compressed);
            size_t out = m_unpacked.size();
            if (!zlib_compressor->uncompress(body + 1, blen - 1,
                                             reinterpret_cast<uint8_t*>(m_unpacked.data()), out) ||
                out < 1) {
                if (m_opt.log_traffic)
                    log_printf("p2p: decompress() failed, %s\n", zlib_compressor->name());
                return;
            }
            body = reinterpret_cast<uint8_t*>(m_unpacked.data());
            blen = out;
            tag = body[0];
        }
        uint8_t link = tag >> 4;
        if ((tag & 0x0F) == 0 && link >= 1 && link <= 4) {
            deliver_ip4(*p, link, body + 1, blen - 1, n, from, now);
        } else if ((tag & 0x0F) == 1 && link >= 1 && link <= 4) {
            if (!p->blocked && blen - 1 >= 30 && blen - 1 <= 1497 &&
                m_rx_limit.allow(uint32_t(blen - 1), now))
                m_out.dg_write_ipx(link, body + 1, blen - 1);
        } else if (m_opt.log_traffic) {
            log_printf("p2p: tagged datagram from %s with tag %02x dropped\n",
                       ip_to_str(p->id).c_str(), tag);
        }
        return;
    }
    default:
        post({dg_event::message, p->id, from, port,
              bytes(reinterpret_cast<const char*>(d) + sa::header_bytes, len - sa::header_bytes),
              p->pairing});
        return;
    }
}

bool datagram_path::in_routes(uint32_t peer_id, uint32_t addr) const {
    if (m_opt.peer_routes.empty())
        return true;
    auto it = m_opt.peer_routes.find(peer_id);
    if (it == m_opt.peer_routes.end())
        return false;
    for (const ip_range& r : it->second)
        if (r.first <= addr && addr <= r.last)
            return true;
    return false;
}

void datagram_path::deliver_ip4(peer& p, uint8_t link, uint8_t* pkt, size_t len, size_t wire_len,
                                uint32_t from, uint64_t now, bool tcp_sum_ok) {
    if (p.blocked)
        return;
    if (len < 20 || len > dg_max_ip4) {
        drop_log(m_log_short, "udp: %d bytes from %s - short ip4 (%u)\n", uint32_t(wire_len), from,
                 uint32_t(len));
        return;
    }
    uint32_t src = load_be32(pkt + 12), dst = load_be32(pkt + 16);
    if (src != p.id && !m_opt.routed_tunneling) {
        if (auto v = m_log_src.allow(clock_ms())) {
            log_printf("udp: %d bytes from %s - wrong src %s (%s)\n", int(wire_len),
                       ip_to_str(from).c_str(), ip_to_str(src).c_str(), ip_to_str(p.id).c_str());
            log_held("udp: ", v.held);
        }
        return;
    }
    if (src != p.id && !in_routes(p.id, src)) {
        if (auto v = m_log_src.allow(clock_ms())) {
            log_printf("udp: from %s via %s - rejected\n", ip_to_str(src).c_str(),
                       ip_to_str(p.id).c_str());
            log_held("udp: ", v.held);
        }
        return;
    }
    if (!m_opt.peer_to_alias.empty()) {
        // The system knows the peer by its alias.
        auto alias = m_opt.peer_to_alias.find(src);
        if (alias != m_opt.peer_to_alias.end()) {
            ip4_rewrite(pkt, len, ip4_field::source, alias->second);
            tcp_sum_ok = false; // the sums are the rewrite's now
        }
    }
    const char* word = dst_word(dst, m_opt.own_addr);
    if (!word && m_opt.routed_tunneling)
        word = "routed";
    if (!word) {
        if (auto v = m_log_dst.allow(clock_ms())) {
            log_printf("udp: %d bytes from %s - wrong dst %s (%s)\n", int(wire_len),
                       ip_to_str(from).c_str(), ip_to_str(dst).c_str(), ip_to_str(p.id).c_str());
            log_held("udp: ", v.held);
        }
        return;
    }
    if (m_opt.block_ms_ports && dg_port_blocked(pkt, len))
        return;
    if (m_opt.log_traffic)
        log_printf("udp > %d %s.%d ip4 %s\n", int(wire_len), ip_to_str(from).c_str(), p.state,
                   word);
    if (!m_rx_limit.allow(uint32_t(len), now))
        return;
    ++p.rx.packets;
    p.rx.payload_bytes += len;
    p.rx.wire_bytes += wire_len;
    p.rx.last_tick = now;
    m_out.dg_write_ip4(link, pkt, len, tcp_sum_ok);
}

bool ip4_rewrite(uint8_t* pkt, size_t len, ip4_field which, uint32_t addr) {
    frame_class c;
    if (!classify_ip4(pkt, len, c))
        return false;
    const uint32_t tp = c.tp_kind();
    if (tp != fc_icmp && tp != fc_udp && tp != fc_tcp)
        return false;
    store_be32(pkt + (which == ip4_field::source ? 12 : 16), addr);
    ip4_set_checksum(pkt);
    const size_t seg = size_t(c.end - c.tp);
    if (tp == fc_icmp) {
        store_be16(c.tp + 2, 0);
        store_be16(c.tp + 2, inet_checksum(c.tp, seg));
    } else if (tp == fc_udp) {
        store_be16(c.tp + 6, 0);
    } else {
        uint8_t pseudo[12];
        std::memcpy(pseudo, pkt + 12, 8);
        pseudo[8] = 0;
        pseudo[9] = 6;
        store_be16(pseudo + 10, uint16_t(seg));
        store_be16(c.tp + 16, 0);
        store_be16(c.tp + 16, checksum_fold(checksum_add(checksum_add(0, pseudo, 12), c.tp, seg)));
    }
    return true;
}

bool dg_carries_own_spi(const peer& p, const uint8_t* pkt, size_t len) {
    if (len < 37 || pkt[9] != 17)
        return false;
    const uint32_t word = load_be32(pkt + 28);
    return (p.primary_sa && word == p.primary_sa->remote_spi()) ||
           (p.pke_sa && word == p.pke_sa->remote_spi());
}

} // namespace tv
