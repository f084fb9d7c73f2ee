// After the login: the UDP socket, DISC with the server's probes, the adapter start and SYNC.
#include "engine/session.h"
#include "engine/udp_sock.h"
#include "foundation/clock.h"
#include "foundation/log.h"
#include "foundation/text.h"

#include <algorithm>

namespace tv {

void session::upnp_step() {
    set_state(st_upnp, 0);
    if (!open_udp()) {
        raise_error(70, err_udp, 0);
        return;
    }
    if (!m_cfg.upnp()) {
        if (m_upnp_init) {
            // Ending the client deletes its mappings too.
            m_upnp->term(750);
            m_upnp_init = false;
            m_upnp_mapped = false;
        }
        log_printf("upnp %d %d %d\n", int(m_cfg.upnp()), int(m_upnp_init), int(m_upnp_mapped));
    } else {
        if (!m_upnp_init) {
            m_upnp_init = m_upnp->init(m_local_addr);
            m_upnp_mapped = false;
            log_printf("upnp %d %d %d\n", int(m_cfg.upnp()), int(m_upnp_init), int(m_upnp_mapped));
        }
        if (m_upnp_init && !m_upnp_mapped && m_udp) {
            // Map the shared UDP socket's port to itself; DISC waits for the answer.
            m_upnp_req.owner = this;
            m_upnp_req.add = true;
            m_upnp_req.tcp = false;
            m_upnp_req.ext_port = m_udp->port();
            m_upnp_req.int_addr = m_udp->local_addr();
            m_upnp_req.int_port = m_udp->port();
            m_upnp_req.pending = true;
            m_upnp->submit(&m_upnp_req);
            return;
        }
    }
    set_state(st_upnp, 1);
    send_disc();
}

void session::on_upnp_done(int result) {
    log_printf("ses: upnp mapping result %d\n", result);
    if (state != st_upnp)
        return;
    if (result == upnp_ok)
        m_upnp_mapped = true;
    set_state(st_upnp, 1);
    send_disc();
}

// Going offline: the mapping goes with the session's UDP socket.
void session::upnp_offline() {
    if (m_upnp_req.pending) {
        m_upnp->cancel(&m_upnp_req);
        m_upnp_req.pending = false;
    }
    if (!m_upnp_init)
        return;
    if (!m_cfg.upnp()) {
        m_upnp->term(750);
        m_upnp_init = false;
    } else {
        m_upnp->clear();
    }
    m_upnp_mapped = false;
}

void session::send_disc() {
    log_printf("sending disc ...\n");
    log_printf("c2s: sending DISC ...\n");
    uint32_t flags = 0;
    if (m_cfg.fix_udp_port())
        flags |= 1;
    if (m_upnp_init)
        flags |= 2;
    if (m_upnp_mapped)
        flags |= 4;
    if (m_cfg.fix_tcp_port())
        flags |= 16;
    if (io_mode == io_proxy)
        flags |= 32;
    bytes m;
    put_u8(m, msg::disc);
    put_u32(m, m_udp ? m_udp->local_addr() : 0);
    put_u16(m, m_udp ? m_udp->port() : 0);
    put_u32(m, 0);
    put_u16(m, 0);
    put_u32(m, flags);
    send_to_server(m);
    m_disc_sent = clock_ms();
    set_state(st_disc, 0);
}

void session::on_disc(msg_reader& r) {
    uint8_t code = get_u8(r);
    expect_end(r);
    log_printf("received h2_disc %d\n", int(code));
    if (code == 128) {
        upnp_step();
        return;
    }
    if (code != 1) {
        raise_error(71, err_code, code, &r);
        return;
    }
    log_printf("c2s: discovery completed\n");
    m_disc_retries = 8;
    set_state(st_disc, 1);
    start_tap();
}

void session::on_h2_preq(msg_reader& r) {
    struct item {
        uint32_t addr;
        uint16_t port, nports;
        uint8_t ttl;
        bytes data;
    };
    std::vector<item> items;
    uint32_t n = get_count(r);
    for (uint32_t i = 0; i < n; ++i) {
        item it;
        get_u32(r, it.addr);
        get_u16(r, it.port);
        get_u16(r, it.nports);
        get_u8(r, it.ttl);
        get_blob(r, it.data);
        items.push_back(std::move(it));
    }
    expect_end(r);
    log_printf("ses: h2_preq, %u items\n", n);
    if (!m_udp) {
        log_printf("socket_get_ttl() failed\n");
        return;
    }
    // The server chooses items times ports; a bound keeps one message from flooding the network.
    uint32_t budget = max_probe_datagrams;
    for (const item& it : items) {
        uint16_t port = it.port;
        if (m_cfg.redmond_hack()) {
            if (port == 19281)
                port = 751;
            else if (port == 23998)
                port = 752;
            else if (port == 30908)
                port = 753;
        }
        for (uint32_t i = 0; i < it.nports; ++i) {
            if (budget == 0) {
                log_printf("ses: h2_preq, datagrams beyond %u dropped\n", max_probe_datagrams);
                goto done;
            }
            --budget;
            uint16_t p = uint16_t(port + i);
            if (m_cfg.no_udp()) {
                log_printf("  would've sent ping to %s.%u.%08x ...\n", ip_to_str(it.addr).c_str(),
                           p, it.addr);
                continue;
            }
            int err = 0;
            int rc = m_udp->send_to(it.addr, p, it.data, it.ttl, err);
            log_printf("  sent ping to %s.%u.%08x ... rc:%d errno:%d\n", ip_to_str(it.addr).c_str(),
                       p, it.addr, rc, err);
        }
    }
done:
    log_printf("ses: h2_preq done\n");
}

void session::on_h5_ereq(msg_reader& r) {
    struct item {
        uint32_t addr;
        uint16_t port;
        uint32_t echo_id, probe_id;
    };
    std::vector<item> items;
    uint32_t n = get_count(r);
    for (uint32_t i = 0; i < n; ++i) {
        item it;
        get_u32(r, it.addr);
        get_u16(r, it.port);
        get_u32(r, it.echo_id);
        get_u32(r, it.probe_id);
        items.push_back(it);
    }
    expect_end(r);
    log_printf("ses: h5_ereq, %u items\n", n);
    uint32_t budget = max_probe_datagrams;
    for (const item& it : items) {
        if (budget-- == 0)
            break;
        uint16_t port = m_cfg.redmond_hack() ? 751 : it.port;
        bytes d(76, '\0');
        store_be32(d.data() + 8, it.echo_id);
        int rc = 76, err = 0;
        if (!m_cfg.no_udp() && m_udp)
            rc = m_udp->send_to(it.addr, port, d, 0, err);
        if (m_echo_probes.size() >= max_probe_datagrams && !m_echo_probes.count(it.probe_id)) {
            // Echoes that never came back (lost, or filtered on the way) would otherwise fill the
            // table for good and every later echo would go unreported: the oldest gives way.
            auto oldest = std::min_element(
                m_echo_probes.begin(), m_echo_probes.end(),
                [](const auto& a, const auto& b) { return a.second.sent < b.second.sent; });
            m_echo_probes.erase(oldest);
        }
        m_echo_probes[it.probe_id] = {it.echo_id, clock_ms()};
        log_printf("  sent echo to %s %08x.%08x ... rc:%d errno:%d\n", ip_to_str(it.addr).c_str(),
                   it.echo_id, it.probe_id, rc, err);
    }
    log_printf("ses: on_udp_ereq done\n");
}

void session::on_server_ping(uint32_t ping_id, uint32_t addr, uint16_t port) {
    log_printf("received h2_ping %08x from %s\n", ping_id, ip_to_str(addr).c_str());
    bytes m;
    put_u8(m, msg::ping_answer);
    put_u32(m, ping_id);
    put_u32(m, addr);
    put_u16(m, port);
    send_to_server(m);
}

void session::start_tap() {
    log_printf("initializing tap device ..\n");
    set_state(st_tap, 0);
    m_login_deadline.reset();
    m_tap_deadline = clock_ms() + (m_start_flag ? 120000 : 30000);
    if (!m_tap) {
        log_printf("the_session.assert %d\n", 5);
        return;
    }
    m_tap->set_mode(tap_mode_tun);
    m_tap->set_address(m_cfg.identity(), 0x05000001, 8);
    if (state == st_tap && substate == 0 && m_tap->is_ready())
        on_tap_ready();
}

void session::on_tap_ready() {
    if (state != st_tap || substate != 0)
        return;
    log_printf("on_tap_ready()\n");
    m_tap_deadline.reset();
    set_state(st_tap, 1);
    send_sync();
}

void session::on_tap_fatal() {
    log_printf("on_tap_fatal()\n");
    m_cb->on_close_gui();
}

void session::send_sync() {
    log_printf("sending sync ...\n");
    log_printf("c2s: sending SYNC ...\n");
    uint32_t own = m_cfg.bits() | 0x130000;
    if (m_cfg.http_proxy())
        own |= 0x200000;
    if (m_cfg.service_mode())
        own |= 0x400;
    m_flags = own;
    m_sync_second = 0xFFFFFFFFu;
    bytes m;
    put_u8(m, msg::sync);
    put_u32(m, own);
    send_to_server(m);
    set_state(st_sync, 0);
}

void session::on_sync(msg_reader& r) {
    uint8_t code = get_u8(r);
    uint32_t first = get_u32(r);
    uint32_t second = get_u32(r);
    get_u32(r);
    expect_end(r);
    m_flags = first;
    m_sync_second = second;
    log_printf("received sync %d, %08x:%08x\n", int(code), first, second);
    log_printf("c2s: logged in\n");
    tidy_peer_info();
    if (state != st_sync)
        return;
    set_state(st_sync, 1);
    auto_flag = 0;
    set_state(st_online, 1);
    // A status set while offline reaches the server now.
    if (m_cfg.status_text() != m_status_sent)
        send_status();
    if (m_cfg.http_proxy() && !m_web_proxy)
        start_web_proxy();
    {
        // The packet thread's rate limiters read these per packet, under the tap lock.
        tap_lock::guard g(m_tap_lock);
        m_rate_tx = m_cfg.rate_tx();
        m_rate_rx = m_cfg.rate_rx();
    }
    log_printf("udp rates tx:%lu rx:%lu\n", static_cast<unsigned long>(m_rate_tx),
               static_cast<unsigned long>(m_rate_rx));
    m_cfg.request_save();
}

// Every 6 h, at a login, the nicknames of the known peers whose labels show them are asked for
// again. Records of peers without a record in the tables are kept: the server sends this
// connection's networks after the answer to SYNC, so none of their peers is known yet.
void session::tidy_peer_info() {
    const uint64_t now = calendar_s();
    if (uint64_t(m_cfg.nick_update()) + nick_refresh_s >= now)
        return;
    m_cfg.set_nick_update(static_cast<uint32_t>(now));
    m_cfg.request_save();
    const uint8_t by_default = m_cfg.default_label_type();
    for (uint32_t id : m_cfg.peer_info_ids()) {
        const peer_info& rec = m_cfg.lookup_peer_info(id, false);
        if (rec.label_type == 1 || (rec.label_type == 0 && by_default == 1))
            continue; // labelled by address alone
        req_nickname(id);
    }
}

// The peers reach the proxy on our virtual address, which the adapter carries from now on.
void session::start_web_proxy() {
    web_proxy_options o;
    o.auth.required = m_cfg.http_proxy_auth();
    o.auth.user = m_cfg.http_proxy_user();
    o.auth.pass = m_cfg.http_proxy_pass();
    // Only the members of a shared network (by their address, or the alias their packets come
    // from), and this machine itself: anyone else who can route to the virtual address is not
    // served.
    o.admit = [this](uint32_t ip) {
        if (ip == m_cfg.identity())
            return true;
        const auto aliases = m_cfg.alias_to_peer();
        const auto alias = aliases.find(ip);
        const peer* p = m_members->find_peer(alias == aliases.end() ? ip : alias->second);
        return p != nullptr && !p->networks.empty();
    };
    m_web_proxy = std::make_unique<web_proxy>(std::move(o));
    if (!m_web_proxy->start(m_cfg.identity(), m_cfg.http_proxy_port()))
        m_web_proxy.reset();
}

void session::on_relay_ack(msg_reader& r) {
    get_u8(r);
    expect_end(r);
}

} // namespace tv
