// The session's side of the tunnels: its peer map, keys and listeners seen by the datagram path and
// the key exchange; echoes and server datagrams that the path hands back.
#include "engine/tunnels.h"
#include "engine/login.h"
#include "engine/membership.h"
#include "engine/protocol.h"
#include "engine/session.h"
#include "foundation/clock.h"
#include "foundation/log.h"
#include "foundation/text.h"

#include <map>

namespace tv {

namespace {
// The Diffie-Hellman group of the peer key exchanges: one key pair per process.
const dh_group& tunnel_group() {
    static const dh_group g;
    return g;
}
} // namespace

class session_tunnel_host : public tunnels_host {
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
        if (type == 0x82) {
            msg_reader r(body);
            m_s.m_cb->on_message(&p, r, 0);
            return;
        }
        if (m_s.m_cfg.log_traffic())
            log_printf("udp: %d bytes from %s - p2p message ? (%u)\n", int(body.size() + 9),
                       ip_to_str(p.id).c_str(), type);
    }
    void tn_unpeered(const dg_event& ev) override { m_s.on_unpeered_datagram(ev); }
    bool tn_log_traffic() override { return m_s.m_cfg.log_traffic(); }
    bool tn_no_udp() override { return m_s.m_cfg.no_udp(); }

private:
    session& m_s;
    std::map<uint32_t, rsa_public_key> m_keys;
};

void session::make_tunnels() {
    m_tunnel_host = std::make_unique<session_tunnel_host>(*this);
    m_tunnels = std::make_unique<tunnels>(*m_tunnel_host, tunnel_group());
    // RateTx and RateRx as the discovery step last read them (0 = unlimited).
    m_tunnels->path().tx_limit().set_rate(&m_rate_tx);
    m_tunnels->path().rx_limit().set_rate(&m_rate_rx);
}

void session::tunnel_tick(uint64_t now, bool slow) {
    if (slow) {
        dg_options& o = m_tunnels->options();
        const bool block_ports = m_cfg.block_ms_ports();
        if (o.own_addr != m_cfg.identity() || o.server_spi != m_server_spi ||
            o.block_ms_ports != block_ports) {
            tap_lock::guard g(m_tap_lock);
            o.own_addr = m_cfg.identity();
            o.server_spi = m_server_spi;
            o.block_ms_ports = block_ports;
        }
    }
    m_tunnels->tick(now, slow);
}

void session::on_unpeered_datagram(const dg_event& ev) {
    const bytes& d = ev.data;
    if (d.size() < 12)
        return;
    if (load_be32(d.data()) == 0) {
        uint32_t id = load_be32(d.data() + 8);
        auto it = m_echo_probes.find(id);
        if (it == m_echo_probes.end()) {
            if (auto v = m_log_echo.allow(clock_ms())) {
                log_printf("udp: unknown echo %08x from %s\n", id, ip_to_str(ev.addr).c_str());
                log_held("udp: ", v.held);
            }
            return;
        }
        uint32_t ms = uint32_t(clock_ms() - it->second);
        m_echo_probes.erase(it);
        log_printf("udp: echo from %s in %d msec\n", ip_to_str(ev.addr).c_str(), int(ms));
        bytes m;
        put_u8(m, msg::echo_result);
        put_u32(m, id);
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
