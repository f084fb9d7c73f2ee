// The device tap: reading, the read filter, writing in the four link formats, and the lease thread.
#include "engine/tap_device.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "engine/arp.h"
#include "engine/crypto_pool.h"
#include "engine/tcp_coalesce.h"
#include "foundation/bytes.h"
#include "foundation/clock.h"
#include "foundation/crash.h"
#include "foundation/log.h"
#include "foundation/os/sys.h"

namespace tv {

namespace {
constexpr uint32_t engine_loop = 1;
constexpr uint32_t control_loop = 0;
} // namespace

tap_options& tap_process_options() {
    static tap_options o;
    return o;
}

device_tap::device_tap(tap_cb* cb, tap_lock& lock, device_tap_parts parts)
    : m_cb(cb), m_parts(std::move(parts)), m_alive(std::make_shared<std::atomic<bool>>(true)),
      m_lock(lock), m_entry(this, engine_loop), m_coalescer(std::make_unique<tcp4_coalescer>()) {
    if (!m_parts.options)
        m_parts.options = &tap_process_options();
    std::memcpy(m_mac, fallback_mac, 6);
}

device_tap::~device_tap() {
    close();
    m_alive->store(false);
    tap_lock::guard g(m_lock);
    m_peers.clear();
    m_routes.clear();
}

void device_tap::post_ready() {
    auto alive = m_alive;
    tap_cb* cb = m_cb;
    fdl_post(control_loop, [alive, cb] {
        if (*alive && cb)
            cb->on_tap_ready();
    });
}

void device_tap::post_fatal() {
    auto alive = m_alive;
    tap_cb* cb = m_cb;
    fdl_post(control_loop, [alive, cb] {
        if (*alive && cb)
            cb->on_tap_fatal();
    });
}

bool device_tap::enable() {
    if (!m_parts.tool) {
        m_error = "no adapter tool";
        return false;
    }
    uint32_t own;
    {
        std::lock_guard<std::mutex> g(m_mutex);
        own = m_dhcp.own;
    }
    const bool ok = m_parts.tool->enable(own);
    m_error = ok ? std::string() : m_parts.tool->error();
    return ok;
}

bool device_tap::disable() { return m_parts.tool && m_parts.tool->disable(); }

bool device_tap::bind_protocols(bool bind) {
    return m_parts.tool && m_parts.tool->bind_protocols(bind);
}

bool device_tap::open() {
    if (m_open)
        return true;
    if (!m_parts.port || !m_parts.port->open()) {
        m_error = m_parts.port ? m_parts.port->open_error() : "no adapter device";
        return false;
    }
    m_error.clear();
    int err = 0;
    if (!m_parts.port->read_mac(m_mac, err)) {
        log_printf("ioctl(4) failed, %d %d\n", 0, err);
        std::memcpy(m_mac, fallback_mac, 6);
    }
    {
        tap_lock::guard g(m_lock);
        m_coalescer->clear();
        m_lists[m_list].n = 0;
        m_join = m_parts.port->takes_runs();
        m_offloads = m_parts.port->offloads();
        if (m_offloads && !m_offload_buf)
            m_offload_buf = std::make_unique<uint8_t[]>(offload_buffer_bytes);
        m_open = true;
    }
    {
        std::lock_guard<std::mutex> g(m_mutex);
        m_dhcp.held = 0xffffffff;
        note_ready();
        m_dhcp.requests = 0;
        m_acks = 0;
        m_client_seen = false;
        m_lease_running = true;
    }
    if (m_parts.agent && !m_parts.agent->attach(m_parts.port->name()))
        log_printf("dhcp: address agent unavailable for %s\n", m_parts.port->name().c_str());
    m_lease = std::thread([this] { lease_main(); });
    if (m_tap_mode)
        post_ready();
    m_entry.socket = m_parts.port->fd();
    m_entry.interest = fdl_readable;
    m_entry.trust_wait = true; // the read path reads until nothing is waiting (or its cap)
    if (fdl_add(m_entry) != 0)
        log_printf("tap: cannot watch %s\n", m_parts.port->name().c_str());
    return true;
}

void device_tap::close() {
    if (!m_open)
        return;
    {
        // Loop 1 writes to the device under the tap lock after checking m_open: once this block
        // ends, no write is under way and none starts, so the descriptor can go (and its number be
        // reused). The lock is not held across fdl_remove, which waits for loop 1's pass, while
        // loop 1 takes the tap lock inside it.
        tap_lock::guard g(m_lock);
        m_open = false;
        m_coalescer->clear();
        m_lists[m_list].n = 0;
    }
    wait_handed();
    m_lock.assert_not_held("device_tap::close");
    fdl_remove(m_entry);
    m_parts.port->close();
    stop_lease();
}

void device_tap::stop_lease() {
    {
        std::lock_guard<std::mutex> g(m_mutex);
        m_lease_running = false;
    }
    m_lease_cv.notify_all();
    if (m_lease.joinable())
        m_lease.join();
}

bool device_tap::is_ready() { return m_tap_mode || m_address_held.load(std::memory_order_acquire); }

void device_tap::note_ready() {
    m_address_held.store(m_dhcp.own != 0 && m_dhcp.own == m_dhcp.held, std::memory_order_release);
}

void device_tap::set_mode(uint32_t mode) {
    bool tap_mode = mode != tap_mode_tun;
    log_printf("tap: changing tap mode from %s to %s\n", m_tap_mode ? "TAP" : "TUN",
               tap_mode ? "TAP" : "TUN");
    m_tap_mode = tap_mode;
    if (m_open && tap_mode)
        post_ready();
}

void device_tap::set_address(uint32_t own, uint32_t server, uint32_t prefix) {
    {
        std::lock_guard<std::mutex> g(m_mutex);
        m_dhcp.own = own;
        note_ready();
        m_dhcp.server = server;
        m_prefix = prefix > 32 ? 32 : prefix;
        m_dhcp.mask = prefix_mask(prefix);
        m_own_bcast.store(uint64_t(own) << 32 | directed_broadcast(own, m_dhcp.mask),
                          std::memory_order_relaxed);
        m_lease_wake = true;
    }
    // The lease thread looks at the new address now rather than after its sleep.
    m_lease_cv.notify_all();
}

uint32_t device_tap::mask() {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_dhcp.mask;
}

uint32_t device_tap::broadcast() { return uint32_t(m_own_bcast.load(std::memory_order_relaxed)); }

void device_tap::add_l3_peer(uint32_t addr, peer* value) {
    tap_lock::guard g(m_lock);
    if (m_peers.emplace(addr, value).second)
        log_printf("tap: added L3 peer %s\n", ip4_text(addr).c_str());
}

void device_tap::remove_l3_peers(uint32_t addr) {
    tap_lock::guard g(m_lock);
    if (addr == 0) {
        m_peers.clear();
        log_printf("tap: purged L3 peer list\n");
    } else if (m_peers.erase(addr)) {
        log_printf("tap: removed L3 peer %s\n", ip4_text(addr).c_str());
    }
}

void device_tap::set_l3_attr(uint32_t dst, uint32_t gw) {
    tap_lock::guard g(m_lock);
    m_routes[dst] = gw;
}

bool device_tap::route_lookup(uint32_t key, peer*& out) {
    m_lock.assert_held("device_tap::route_lookup");
    auto p = m_peers.find(key);
    if (p == m_peers.end()) {
        auto r = m_routes.find(key);
        if (r == m_routes.end())
            return false;
        p = m_peers.find(r->second);
        if (p == m_peers.end())
            return false;
    }
    out = p->second;
    return true;
}

bool device_tap::address_ready() {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_dhcp.requests > 0;
}

void device_tap::set_media_connected(bool connected) {
    int err = 0;
    int rc = m_open ? m_parts.port->set_carrier(connected, err) : -1;
    log_printf("unplug - %d %d\n", rc, err);
}

void device_tap::openup() {
    // Access to the device is given by the adapter's group; nothing to change on the open
    // descriptor.
    log_printf("openup() ok\n");
}

void device_tap::peer_mac(const uint8_t addr[4], uint8_t out[6]) { made_up_mac(m_mac, addr, out); }

void device_tap::queue_size(uint32_t frames) {
    int err = 0;
    int rc = m_open ? m_parts.port->set_queue(frames, err) : -1;
    log_printf("queue_size(%u) - %d %d\n", frames, rc, err);
}

void device_tap::write_ip4(uint8_t link, const uint8_t* pkt, size_t len, bool tcp_sum_ok) {
    // Under the lock close() takes to mark the device closed, and the write round's state.
    m_lock.assert_held("device_tap::write_ip4");
    if (!m_open || len < 20 || !is_ready())
        return;
    uint8_t dst[6], src[6], hdr[max_link_header_bytes];
    ip4_dest_mac(load_be32(pkt + 16), broadcast(), m_mac, dst);
    peer_mac(pkt + 12, src);
    size_t hn = build_link_header(hdr, link, ethertype_ip4, dst, src, len);
    if (!hn)
        return;
    if (m_join && m_write_depth > 0 && link == link_eth2)
        m_coalescer->add(hdr, hn, pkt, len, *this, tcp_sum_ok);
    else
        put_frame(hdr, hn, pkt, len);
}

void device_tap::begin_writes() {
    tap_lock::guard g(m_lock);
    ++m_write_depth;
}

void device_tap::end_writes() {
    tap_lock::guard g(m_lock);
    if (m_write_depth > 0 && --m_write_depth == 0) {
        if (m_open) {
            m_coalescer->flush(*this);
            if (m_lists[m_list].n)
                hand_list();
        } else {
            m_coalescer->clear();
            m_lists[m_list].n = 0;
        }
    }
}

void device_tap::set_write_pool(crypto_pool* pool) {
    tap_lock::guard g(m_lock);
    wait_handed();
    if (m_lists[m_list].n) { // gathered for the pool before
        write_list(m_lists[m_list]);
        m_lists[m_list].n = 0;
    }
    m_write_pool = pool;
}

void device_tap::wait_handed() {
    // Any thread: a frame no worker has begun is taken over here.
    while (m_writing.load(std::memory_order_acquire)) {
        m_write_pool->run_waiting(crypto_pool::aside_adapter);
        std::this_thread::yield();
    }
}

void device_tap::put_frame(const uint8_t* hdr, size_t hn, const uint8_t* body, size_t bn) {
    // A frame that is not joined follows the run held before it, and the one a worker writes.
    m_coalescer->flush(*this);
    if (m_write_depth > 0 && m_write_pool && m_write_pool->hands_aside() &&
        hn + bn <= frame_list::max_bytes) {
        frame_list* l = &m_lists[m_list];
        if (l->n == frame_list::max_frames || l->used() + hn + bn > frame_list::max_bytes) {
            hand_list();
            l = &m_lists[m_list];
        }
        if (!l->buf)
            l->buf = std::make_unique<uint8_t[]>(frame_list::max_bytes);
        uint8_t* to = l->buf.get() + l->used();
        std::memcpy(to, hdr, hn);
        if (bn)
            std::memcpy(to + hn, body, bn);
        l->end[l->n] = uint32_t(to + hn + bn - l->buf.get());
        ++l->n;
        return;
    }
    if (m_lists[m_list].n)
        hand_list();
    settle_write();
    m_parts.port->write(hdr, hn, body, bn);
}

void device_tap::put_run(const uint8_t* frame, size_t n, const tcp4_run& run) {
    settle_write();
    if (m_write_pool) {
        // The coalescer fills its other buffer meanwhile; this one stays untouched until the
        // next run is handed over, which waits for this one first. The frames gathered before
        // the run go with it, in front.
        m_handed_list = nullptr;
        if (m_lists[m_list].n) {
            m_handed_list = &m_lists[m_list];
            m_list ^= 1;
            m_lists[m_list].n = 0;
        }
        m_handed_frame = frame;
        m_handed_bytes = n;
        m_handed_run = run;
        m_writing.store(true, std::memory_order_relaxed);
        m_write_pool->aside(&write_handed, this, crypto_pool::aside_adapter);
        return;
    }
    if (!m_parts.port->write_run(frame, n, run))
        m_write_refused.store(run.segments, std::memory_order_relaxed);
    settle_write();
}

void device_tap::hand_list() {
    settle_write();
    m_handed_list = &m_lists[m_list];
    m_handed_frame = nullptr;
    m_list ^= 1;
    m_lists[m_list].n = 0;
    m_writing.store(true, std::memory_order_relaxed);
    m_write_pool->aside(&write_handed, this, crypto_pool::aside_adapter);
}

void device_tap::write_list(const frame_list& l) {
    const uint8_t* b = l.buf.get();
    for (unsigned i = 0, start = 0; i < l.n; start = l.end[i++])
        m_parts.port->write(b + start, l.end[i] - start, nullptr, 0);
}

void device_tap::write_handed(void* self) {
    auto* me = static_cast<device_tap*>(self);
    if (me->m_handed_list)
        me->write_list(*me->m_handed_list);
    if (me->m_handed_frame &&
        !me->m_parts.port->write_run(me->m_handed_frame, me->m_handed_bytes, me->m_handed_run))
        me->m_write_refused.store(me->m_handed_run.segments, std::memory_order_relaxed);
    me->m_writing.store(false, std::memory_order_release);
}

void device_tap::settle_write() {
    if (m_writing.load(std::memory_order_acquire))
        m_write_pool->settle(crypto_pool::aside_adapter);
    const unsigned refused = m_write_refused.exchange(0, std::memory_order_acq_rel);
    if (refused == 0)
        return;
    // The system refused a joined frame: its segments are lost (TCP sends them again) and no
    // more runs are joined while the device stays open.
    m_join = false;
    log_printf("tap: the device refused a joined frame of %u segments; writing frames one by one\n",
               refused);
}

void device_tap::write_ipx(uint8_t link, const uint8_t* pkt, size_t len) {
    m_lock.assert_held("device_tap::write_ipx");
    if (!m_open || len < ipx_header_bytes || !is_ready())
        return;
    // The header is copied so that a unicast destination node can name the adapter.
    uint8_t frame[max_link_header_bytes + ipx_header_bytes];
    uint8_t dst[6];
    static const uint8_t all_ones[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    bool bcast = std::memcmp(pkt + 10, all_ones, 6) == 0;
    std::memcpy(dst, bcast ? all_ones : m_mac, 6);
    size_t hn = build_link_header(frame, link, ethertype_ipx, dst, pkt + 22, len);
    if (!hn)
        return;
    std::memcpy(frame + hn, pkt, ipx_header_bytes);
    if (!bcast)
        std::memcpy(frame + hn + 10, m_mac, 6);
    put_frame(frame, hn + ipx_header_bytes, pkt + ipx_header_bytes, len - ipx_header_bytes);
}

void device_tap::on_event(fdl_entry&, uint32_t) {
    // The listener is told where the round ends on every way out, so nothing it holds back for the
    // round (the datagrams of its frames) is left waiting.
    struct round_scope {
        tap_cb* cb;
        explicit round_scope(tap_cb* c) : cb(c) { cb->on_tap_round_begin(); }
        ~round_scope() { cb->on_tap_round_end(); }
    } round(m_cb);
    // At most 16 reads per round, so one busy adapter does not starve the loop's other entries
    // (the socket reader with the peer's acknowledgements); with offloads, also no read once the
    // round has handed on 64 frames (a large one is cut whole). The descriptor stays readable and
    // the next round continues.
    size_t handed = 0;
    // The large frames of a round go on under one hold of the tap lock, so that the sealing the
    // crypto workers were handed for one goes on into the next; another frame lets it go (ARP and
    // DHCP are answered without it). The hold is taken and let go on a condition, which the lock
    // analysis cannot follow; what it guards is asserted where it is used.
    struct round_hold {
        tap_lock& lock;
        bool held = false;
        void take() TV_NO_THREAD_SAFETY_ANALYSIS {
            if (!held)
                lock.lock();
            held = true;
        }
        void let_go() TV_NO_THREAD_SAFETY_ANALYSIS {
            if (held)
                lock.unlock();
            held = false;
        }
        ~round_hold() { let_go(); }
    } hold{m_lock};
    for (int i = 0; i < reads_per_round && handed < frames_per_round && m_open; ++i) {
        size_t got = 0;
        int err = 0;
        offload_hdr h;
        auto status = m_offloads ? m_parts.port->read_offloaded(m_offload_buf.get(),
                                                                offload_buffer_bytes, got, h, err)
                                 : m_parts.port->read(m_buf, sizeof m_buf, got, err);
        switch (status) {
        case tap_port::got_frame:
            if (m_offloads) {
                if (h.gso_type != offload_gso_none)
                    hold.take();
                else
                    hold.let_go();
                handed += on_offloaded(h, got);
            } else {
                on_frame(m_buf, got);
                ++handed;
            }
            break;
        case tap_port::nothing_more:
            return;
        case tap_port::fatal:
            hold.let_go();
            log_printf("tap: read failed %d\n", err);
            fdl_remove(m_entry);
            post_fatal();
            return;
        case tap_port::failed:
            // The descriptor stays readable: the next round fails the same way.
            if (auto v = m_log_read_failed.allow(clock_ms())) {
                log_printf("tap: read failed %d\n", err);
                log_held("tap: ", v.held);
            }
            return;
        }
    }
}

size_t device_tap::on_offloaded(const offload_hdr& h, size_t got) {
    uint8_t* f = m_offload_buf.get();
    if (h.gso_type == offload_gso_none && !(h.flags & offload_needs_csum)) {
        on_frame(f, got); // a finished frame, read as the plain device reads it
        return 1;
    }
    // A frame cut short by the buffer cannot be made whole: its headers then claim more than it
    // holds and it is dropped.
    size_t n = std::min(got, offload_buffer_bytes);
    // A large frame comes under the round's hold of the tap lock: its segments go on under it
    // (each takes it again as a nested hold, which costs no atomic operation).
    if (h.gso_type != offload_gso_none)
        m_lock.assert_held("device_tap::on_offloaded");
    const cut_result r = cut_offloaded(h, f, n, sizeof m_buf, *this);
    if (r.status == cut_status::cut) {
        m_offload_stats.cut.fetch_add(1, std::memory_order_relaxed);
        m_offload_stats.segments.fetch_add(r.segments, std::memory_order_relaxed);
    } else if (r.status != cut_status::passed) {
        m_offload_stats.dropped.fetch_add(1, std::memory_order_relaxed);
        if (auto v = m_log_offload.allow(clock_ms())) {
            log_printf("tap: dropped an offloaded frame of %u bytes (kind %u, segment %u): %s\n",
                       unsigned(got), unsigned(h.gso_type), unsigned(h.gso_size),
                       cut_status_text(r.status));
            log_held("tap: ", v.held);
        }
    }
    return r.segments;
}

void device_tap::on_frame(uint8_t* f, size_t n) {
    if (n > read_buffer_bytes) {
        if (auto v = m_log_oversize.allow(clock_ms())) {
            log_printf("woa .. got more %u than asked for %u\n", unsigned(n),
                       unsigned(read_buffer_bytes));
            log_held("tap: ", v.held);
        }
        n = read_buffer_bytes;
    }
    frame_class c;
    if (!classify_frame(f, n, c)) {
        if (auto v = m_log_broken.allow(clock_ms())) {
            log_printf("!!! broken packet from vnic !!!\n");
            log_held("tap: ", v.held);
        }
        return;
    }
    bool tun = !m_tap_mode;
    if (c.link() == link_eth2) {
        if (c.net_kind() == fc_arp) {
            handle_arp(c, n);
            return;
        }
        if (tun && c.tp_kind() == fc_udp && load_be16(c.tp) == 68 && load_be16(c.tp + 2) == 67) {
            handle_dhcp(c);
            return;
        }
    }
    if (!is_ready())
        return;
    bool log_traffic = m_parts.options->log_traffic;
    if (c.net_kind() == fc_ipx) {
        route_ipx(c, log_traffic);
        return;
    }
    if (c.net_kind() != fc_ip4) {
        if (log_traffic)
            log_printf("on_read, ! ip4\n");
        return;
    }
    route_ip4(c, tun, m_parts.options->routed_tunneling, log_traffic);
}

void device_tap::route_ipx(frame_class& c, bool log_traffic) {
    const uint8_t* ipx = c.net;
    static const uint8_t all_ones[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    tap_lock::guard g(m_lock);
    if (std::memcmp(ipx + 10, all_ones, 6) == 0) {
        m_cb->on_tap_ipx(c.link(), c.net, c.net_len(), nullptr);
        return;
    }
    auto p = m_peers.find(load_be32(ipx + 12));
    if (p != m_peers.end()) {
        m_cb->on_tap_ipx(c.link(), c.net, c.net_len(), p->second);
        return;
    }
    if (log_traffic)
        log_printf("on_read, ipx dropped src:%s > dst:%s\n", mac_text(ipx + 22).c_str(),
                   mac_text(ipx + 10).c_str());
}

void device_tap::route_ip4(frame_class& c, bool tun, bool routed, bool log_traffic) {
    const uint64_t own_bcast = m_own_bcast.load(std::memory_order_relaxed);
    const uint32_t own = uint32_t(own_bcast >> 32), bcast = uint32_t(own_bcast);
    uint32_t src = load_be32(c.net + 12);
    uint32_t dst = load_be32(c.net + 16);
    uint32_t key = routed ? load_be32(c.eth + 2) : dst;
    auto dropped = [&] {
        if (tun && log_traffic)
            log_printf("on_read, ip4 dropped %s->%s, %08x, dst:%s, rt:%d\n", ip4_text(src).c_str(),
                       ip4_text(dst).c_str(), c.kind, ip4_text(key).c_str(), routed ? 1 : 0);
    };
    if (!routed && snat_ip4(c, own) == snat_result::drop) {
        dropped();
        return;
    }
    tap_lock::guard g(m_lock);
    if (dst == 0xffffffff || dst == bcast || ip4_is_multicast(dst)) {
        m_cb->on_tap_ip4(c.link(), c.net, c.net_len(), nullptr);
        return;
    }
    peer* to = nullptr;
    if (route_lookup(key, to)) {
        m_cb->on_tap_ip4(c.link(), c.net, c.net_len(), to);
        return;
    }
    dropped();
}

void device_tap::handle_arp(frame_class& c, size_t n) {
    arp_context ctx;
    {
        std::lock_guard<std::mutex> g(m_mutex);
        ctx.own = m_dhcp.own;
        ctx.server = m_dhcp.server;
    }
    ctx.adapter_mac = m_mac;
    ctx.known = [this](uint32_t a) {
        peer* p;
        return route_lookup(a, p);
    };
    bool answer;
    {
        tap_lock::guard g(m_lock);
        answer = arp_answer(c, ctx);
    }
    if (answer)
        m_parts.port->write(c.eth, n, nullptr, 0);
}

void device_tap::handle_dhcp(frame_class& c) {
    dhcp_request rq;
    if (!dhcp_parse(c, rq))
        return;
    dhcp_outcome out;
    dhcp_state st;
    {
        std::lock_guard<std::mutex> g(m_mutex);
        out = dhcp_decide(rq, m_dhcp);
        note_ready();
        m_client_seen = true;
        if (out.ready)
            ++m_acks;
        st = m_dhcp;
    }
    if (out.ready)
        post_ready();
    if (!out.reply)
        return;
    uint8_t reply[max_frame_bytes];
    int size = dhcp_build_reply(nullptr, rq, out.reply, st, dhcp_process_counters);
    if (size < 0) {
        log_printf("dhcp: reply's too big\n");
        return;
    }
    dhcp_build_reply(reply, rq, out.reply, st, dhcp_process_counters);
    m_parts.port->write(reply, size_t(size), nullptr, 0);
}

void device_tap::lease_main() {
    crash_thread_init();
    os::name_thread("tv-lease");
    uint64_t deadline = clock_ms() + m_parts.timing.grace_ms;
    log_printf("dhcp: thread started, sleeping ..\n");
    bool told_waiting = false;
    std::unique_lock<std::mutex> g(m_mutex);
    while (m_lease_running) {
        m_lease_wake = false;
        enum { none, release, renew } due = none;
        uint32_t held = m_dhcp.held, own = m_dhcp.own, prefix = m_prefix, acks = m_acks;
        if (!m_tap_mode) {
            if (own == 0 && held != 0) {
                due = release;
                log_printf("dhcp: need to release %s\n", ip4_text(held).c_str());
            } else if (own != 0 && own != held) {
                // The agent stands in for the system's DHCP client and takes the address as soon
                // as the engine knows it. When a DHCP client of the system's own has asked on the
                // interface since open, that client takes the address from the emulation; the
                // agent forces it on the system only once the deadline has passed.
                if (!m_client_seen || clock_ms() >= deadline) {
                    due = renew;
                    log_printf("dhcp: need to renew %s -> %s\n", ip4_text(held).c_str(),
                               ip4_text(own).c_str());
                } else if (!told_waiting) {
                    told_waiting = true;
                    log_printf("dhcp: a DHCP client is at work on the adapter, renew waits for the "
                               "deadline\n");
                }
            }
        }
        g.unlock();
        if (due != none && m_parts.agent) {
            uint64_t t0 = clock_ms();
            if (due == release) {
                log_printf("entering IpReleaseAddress() ...\n");
                bool ok = m_parts.agent->release();
                log_printf("IpReleaseAddress() %d in %d msec\n", ok ? 0 : 1, int(clock_ms() - t0));
                g.lock();
                // An acknowledgement given while the release was under way is newer than the
                // release: the system holds the address it was just given.
                if (ok && m_acks == acks) {
                    m_dhcp.held = 0;
                    note_ready();
                }
            } else {
                log_printf("entering IpRenewAddress() ...\n");
                bool ok = m_parts.agent->renew(own, prefix);
                log_printf("IpRenewAddress() %d in %d msec\n", ok ? 0 : 1, int(clock_ms() - t0));
                g.lock();
                // The agent is the system's DHCP client here: its renew counts as a request
                // answered.
                if (ok && m_dhcp.own == own) {
                    m_dhcp.held = own;
                    note_ready();
                    ++m_dhcp.requests;
                    log_printf("dhcp: adapter address is ready\n");
                    post_ready();
                }
            }
        } else {
            g.lock();
        }
        uint32_t sleep_ms = due != none ? m_parts.timing.busy_ms : m_parts.timing.idle_ms;
        m_lease_cv.wait_for(g, std::chrono::milliseconds(sleep_ms),
                            [this] { return !m_lease_running || m_lease_wake; });
    }
    g.unlock();
    log_printf("dhcp: thread finished\n");
}

tap* new_device_tap(tap_cb* cb, tap_lock& lock) {
    device_tap_parts parts;
    parts.port = new_os_tap_port();
    parts.agent = new_os_addr_agent();
    parts.tool = std::make_unique<adapter_tool>();
    parts.options = &tap_process_options();
    return new (std::nothrow) device_tap(cb, lock, std::move(parts));
}

} // namespace tv
