// The session's side of the tunnels: its peer map, keys and listeners seen by the datagram path and
// the key exchange; echoes and server datagrams that the path hands back.
#include "engine/tunnels.h"
#include "engine/login.h"
#include "engine/membership.h"
#include "engine/protocol.h"
#include "engine/reliable.h"
#include "engine/session.h"
#include "foundation/clock.h"
#include "foundation/log.h"
#include "foundation/text.h"

#include <algorithm>
#include <map>

namespace tv {

namespace {
// The Diffie-Hellman group of the peer key exchanges: one key pair per process.
const dh_group& tunnel_group() {
    static const dh_group g;
    return g;
}
} // namespace

class session_tunnel_host : public tunnels_host, public reliable_host {
public:
    explicit session_tunnel_host(session& s) : m_s(s) {}

    peer* tn_find_peer(uint32_t id) override { return m_s.m_members->find_peer(id); }
    void tn_for_each_peer(const std::function<void(peer&)>& fn) override {
        for (auto& [id, p] : m_s.m_members->peers())
            fn(*p);
    }
    tap_lock& tn_lock() override { return m_s.m_tap_lock; }
    tap* tn_tap() override { return m_s.m_tap; }
    const udp_ref& tn_udp() override { return m_s.m_udp; }
    uint32_t tn_own_flags() override { return m_s.m_flags; }
    bool tn_sign(std::string_view digest, bytes& sig) override {
        return m_s.m_keys.sign(digest, sig);
    }
    const rsa_public_key* tn_peer_key(uint32_t id) override {
        // While the server is asked for the key, only its answer brings a new one: the key read
        // before stands (the request may check a stale one), and with none read yet the exchange
        // waits for the answer. A held exchange message asks at every pass of the loop, and each
        // look would open a file.
        if (m_s.m_members->key_awaited(id)) {
            auto it = m_keys.find(id);
            return it != m_keys.end() ? &it->second : nullptr;
        }
        bytes rec;
        if (!m_s.m_cfg.get_peer_key(id, rec))
            return nullptr;
        rsa_public_key k;
        try {
            count_form_scope compact(true);
            msg_reader r(rec);
            get_rsa_public(r, k);
        } catch (const parser::err&) {
            log_printf("pke: %s, cached key does not parse\n", ip_to_str(id).c_str());
            return nullptr;
        }
        return &(m_keys[id] = std::move(k));
    }
    void tn_request_key(uint32_t id) override { m_s.m_members->req_public_key(id); }
    void tn_refresh(peer& p) override { m_s.m_members->refresh_peer(p); }
    void tn_changed(peer& p) override { m_s.m_cb->on_peer_changed(&p); }
    void tn_resolve_ghost(uint32_t id) override { m_s.m_members->resolve_ghost(id); }
    void tn_send_bits(peer& p) override {
        bytes m;
        put_u8(m, 3);
        put_u32(m, m_s.m_cfg.peer_bits());
        log_printf("p2p: sending %08x bits to %s ..\n", m_s.m_cfg.peer_bits(),
                   ip_to_str(p.id).c_str());
        m_s.queue_peer_message(p.id, m);
    }
    void tn_deactivate(peer& p) override { m_s.m_members->deactivate_peer(p); }
    void tn_peer_message(peer& p, uint8_t type, std::string_view body) override {
        switch (type) {
        case dg_chat: {
            msg_reader r(body);
            m_s.m_cb->on_message(&p, r, 0);
            return;
        }
        case dg_rim:
            try {
                rim_receive(p, body, clock_ms(), *this);
            } catch (const parser::err&) {
                log_printf("p2p: malformed rim from %s dropped\n", ip_to_str(p.id).c_str());
            }
            return;
        case dg_rdd:
            rdd_receive(p, body, clock_ms(), *this);
            // The acknowledgement goes at the end of this pass of the loop, not at the next tick:
            // a peer that waits a tick longer for it sends the item again.
            if (p.rdd.ack_owed || p.rdd.nack_owed)
                m_s.m_rdd_owed.push_back(p.id);
            return;
        }
        if (m_s.m_cfg.log_traffic())
            log_printf("udp: %d bytes from %s - p2p message ? (%u)\n", int(body.size() + 9),
                       ip_to_str(p.id).c_str(), type);
    }
    void tn_unpeered(const dg_event& ev) override { m_s.on_unpeered_datagram(ev); }
    bool tn_log_traffic() override { return m_s.m_cfg.log_traffic(); }
    bool tn_no_udp() override { return m_s.m_cfg.no_udp(); }
    void tn_send_server(const bytes& msg) override { m_s.send_to_server(msg); }
    uint32_t tn_local_addr() override { return m_s.m_local_addr; }
    uint16_t tn_listen_port() override {
        return m_s.m_cfg.fix_tcp_port() ? m_s.m_cfg.tcp_port() : 0;
    }
    bool tn_proxy(tcp_proxy_route& r) override {
        if (m_s.io_mode != io_proxy)
            return false;
        r.addr = m_s.m_proxy_addr;
        r.port = m_s.m_proxy_port;
        r.scheme = m_s.m_proxy_scheme_good ? m_s.m_proxy_scheme_good : 1;
        if (r.scheme == 2)
            r.basic = b64_encode(m_s.m_cfg.proxy_user() + ":" + m_s.m_cfg.proxy_password());
        return true;
    }
    void tn_tunnel_lost(peer& p) override {
        // Flag 0: the tunnel died on its own, not by the user's choice.
        bytes m(1, char(msg::reset_peer));
        put_u32(m, p.id);
        put_u8(m, 0);
        m_s.send_to_server(m);
    }

    // reliable_host: rims and rdd items go through the send queue like every datagram of loop 0.
    void rel_send(peer& p, bytes payload) override {
        m_s.m_tunnels->path().queue(p, std::move(payload), false);
    }
    bool rel_admit(peer& p, size_t len, uint64_t now) override {
        // The packet thread uses the same limiter for the peer's data.
        tap_lock::guard g(m_s.m_tap_lock);
        return p.tx_limit.allow(uint32_t(len), now);
    }
    void rel_rim_text(peer& p, std::string_view text) override {
        msg_reader r(text);
        m_s.m_cb->on_message(&p, r, 0);
    }
    void rel_rdd_item(peer& p, std::string_view item) override {
        msg_reader r(item);
        m_s.m_members->on_peer_data(p, r, 0);
    }

private:
    session& m_s;
    std::map<uint32_t, rsa_public_key> m_keys;
};

void session::make_tunnels() {
    m_tunnel_host = std::make_unique<session_tunnel_host>(*this);
    m_tunnels = std::make_unique<tunnels>(*m_tunnel_host, tunnel_group(), m_cfg.crypto_workers());
    // RateTx and RateRx as the discovery step last read them (0 = unlimited).
    m_tunnels->path().tx_limit().set_rate(&m_rate_tx);
    m_tunnels->path().rx_limit().set_rate(&m_rate_rx);
}

void session::set_tap(tap* t) {
    m_tap = t;
    if (t)
        t->set_write_pool(m_tunnels->pool());
}

void session::sync_path_options() {
    // The packet thread reads these for every datagram: a change is made under the tap lock, and
    // at once where it matters (the server's SPI right after the login answer).
    dg_options& o = m_tunnels->options();
    const bool block_ports = m_cfg.block_ms_ports();
    // Only the native link is known to end at the server itself: the secure channel's host may be
    // a front of its own, and through a proxy the address is the proxy's business.
    const uint32_t server_addr = io_mode == io_native ? m_server_addr : 0;
    if (o.own_addr != m_cfg.identity() || o.server_spi != m_server_spi ||
        o.block_ms_ports != block_ports || o.server_addr != server_addr) {
        tap_lock::guard g(m_tap_lock);
        o.own_addr = m_cfg.identity();
        o.server_spi = m_server_spi;
        o.server_addr = server_addr;
        o.block_ms_ports = block_ports;
    }
}

const dg_options& session::path_options() const { return m_tunnels->options(); }

void session::sync_path_routing() {
    bool routed = m_cfg.routed_tunneling();
    auto to_peer = m_cfg.alias_to_peer();
    auto to_alias = m_cfg.peer_to_alias();
    auto routes = m_cfg.peer_routes();
    dg_options& o = m_tunnels->options();
    tap_lock::guard g(m_tap_lock);
    o.routed_tunneling = routed;
    o.alias_to_peer.swap(to_peer);
    o.peer_to_alias.swap(to_alias);
    o.peer_routes.swap(routes);
}

void session::tunnel_tick(uint64_t now, bool slow) {
    if (slow)
        sync_path_options();
    m_tunnels->tick(now, slow);
    if (slow) {
        m_rdd_owed.clear();
        reliable_tick(now);
        return;
    }
    // The data items received in this pass are acknowledged now, with one datagram per peer.
    auto& rh = static_cast<session_tunnel_host&>(*m_tunnel_host);
    for (uint32_t id : std::exchange(m_rdd_owed, {})) {
        peer* p = m_members->find_peer(id);
        if (p && p->state >= ps_direct && p->primary_sa && (p->rdd.ack_owed || p->rdd.nack_owed))
            rdd_send(*p, now, rh);
    }
}

void session::reliable_tick(uint64_t now) {
    auto& rh = static_cast<session_tunnel_host&>(*m_tunnel_host);
    for (auto& [id, rec] : m_members->peers()) {
        peer& p = *rec;
        if (p.state < ps_direct || !p.primary_sa) {
            // The tunnel is gone: nothing queued for it waits for a peer that may never return.
            if (reliable_pending(p))
                reliable_reset(p);
            continue;
        }
        if (p.caps & cap_rim)
            rim_pump(p, now, rh);
        rdd_send(p, now, rh);
    }
}

void session::enqueue_rim(uint32_t peer_id, const bytes& text) {
    fdl_assert_on_loop(0, "session::enqueue_rim");
    peer* p = m_members->find_peer(peer_id);
    if (!p || !p->primary_sa) {
        log_printf("ses: enqueue_rim(%s): no tunnel, %u bytes dropped\n",
                   ip_to_str(peer_id).c_str(), unsigned(text.size()));
        return;
    }
    if (!(p->caps & cap_rim)) {
        // One unreliable datagram: a larger one would not fit a tunnel frame or a UDP datagram.
        if (text.size() > chat_max_text) {
            log_printf("ses: chat of %u bytes for %s refused\n", unsigned(text.size()),
                       ip_to_str(peer_id).c_str());
            return;
        }
        bytes d(1, char(dg_chat));
        d += text;
        m_tunnels->path().queue(*p, std::move(d), false);
        return;
    }
    rim_enqueue(*p, text, clock_ms(), static_cast<session_tunnel_host&>(*m_tunnel_host));
    // Called from outside a pass too (the window's thread): the next wait of loop 0 is then
    // measured for the pieces' repeats.
    fdl_wake(0);
}

void session::queue_peer_message(uint32_t peer_id, const bytes& data) {
    fdl_assert_on_loop(0, "session::queue_peer_message");
    peer* p = m_members->find_peer(peer_id);
    if (!p || p->state < ps_direct || !(p->caps & cap_rdd)) {
        log_printf("ses: queue_peer_message(%s): no reliable channel, %u bytes dropped\n",
                   ip_to_str(peer_id).c_str(), unsigned(data.size()));
        return;
    }
    // Sent by the next tick; an idle loop 0 may be waiting a second for it.
    if (rdd_enqueue(*p, data))
        fdl_wake(0);
}

void session::on_unpeered_datagram(const dg_event& ev) {
    const bytes& d = ev.data;
    if (d.size() < 12)
        return;
    if (load_be32(d.data()) == 0) {
        uint32_t id = load_be32(d.data() + 8);
        // The datagram carries the echo id; a server that sends the probe id there is served too.
        auto it = m_echo_probes.find(id);
        if (it == m_echo_probes.end())
            it = std::find_if(m_echo_probes.begin(), m_echo_probes.end(),
                              [id](const auto& e) { return e.second.echo_id == id; });
        if (it == m_echo_probes.end()) {
            if (auto v = m_log_echo.allow(clock_ms())) {
                log_printf("udp: unknown echo %08x from %s\n", id, ip_to_str(ev.addr).c_str());
                log_held("udp: ", v.held);
            }
            return;
        }
        const uint32_t probe_id = it->first;
        uint32_t ms = uint32_t(clock_ms() - it->second.sent);
        m_echo_probes.erase(it);
        log_printf("udp: echo from %s in %d msec\n", ip_to_str(ev.addr).c_str(), int(ms));
        bytes m;
        put_u8(m, msg::echo_result);
        put_u32(m, probe_id);
        put_u32(m, ms);
        send_to_server(m);
        return;
    }
    bytes f = d;
    if (!m_csx || !m_csx->unprotect(f) || f.size() < 9) {
        if (auto v = m_log_srv_decrypt.allow(clock_ms())) {
            log_printf("udp: %d bytes from %s - cant decrypt (srv)\n", int(d.size()),
                       ip_to_str(ev.addr).c_str());
            log_held("udp: ", v.held);
        }
        return;
    }
    uint8_t type = uint8_t(f[8]);
    if (type == 0x1A && f.size() >= 13) {
        log_printf("udp: %d bytes from %s - h2_ping\n", int(d.size()), ip_to_str(ev.addr).c_str());
        on_server_ping(load_be32(f.data() + 9), ev.addr, ev.port);
    } else if (auto v = m_log_srv_type.allow(clock_ms())) {
        log_printf("udp: %d bytes from %s - srv message ? (%u)\n", int(d.size()),
                   ip_to_str(ev.addr).c_str(), type);
        log_held("udp: ", v.held);
    }
}

} // namespace tv
