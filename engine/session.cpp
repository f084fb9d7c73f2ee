// The session's states, its start, online/offline/reconnect operations and its error handler.
#include "engine/session.h"
#include "engine/tunnels.h"

#include "engine/login.h"
#include "engine/reliable.h"
#include "engine/udp_sock.h"
#include "foundation/clock.h"
#include "foundation/log.h"
#include "foundation/text.h"

#include <algorithm>
#include <cstdint>

namespace tv {

namespace {
ses_cb g_no_ses_cb;
result_cb g_no_result_cb;
} // namespace

ses_cb& no_ses_cb() { return g_no_ses_cb; }
result_cb& no_result_cb() { return g_no_result_cb; }

session::session(session_settings& cfg, login_keys& keys)
    : m_cfg(cfg), m_keys(keys), m_cb(&no_ses_cb()) {
    m_timer.handler = this;
    m_timer.loop = 0;
    // Called on every pass of loop 0. The datagram path and the TCP tunnels wake the loop for what
    // they hand over, so the loop need only come round for the slow steps (every 100 ms; half that
    // keeps them within 150 ms of each other), and only while one of them has a short timer
    // running (wait_period).
    m_timer.period = 50000;
    make_members();
    make_tunnels();
}

session::~session() {
    // The peers give their socket references and index entries back before the socket goes.
    if (m_tunnels) {
        tap_lock::guard g(m_tap_lock);
        for (auto& [id, p] : m_members->peers())
            m_tunnels->unbind(*p);
    }
    m_watcher.reset();
    fdl_remove(m_timer);
    if (m_upnp_req.pending)
        m_upnp->cancel(&m_upnp_req);
    close_link();
    close_udp();
}

void session::set_ses_cb(ses_cb* cb) {
    ses_cb* next = cb ? cb : &no_ses_cb();
    // The listeners are named by the low 32 bits of their addresses.
    log_printf("ses: set_ses_cb(%08x), was %08x\n", unsigned(reinterpret_cast<uintptr_t>(cb)),
               unsigned(reinterpret_cast<uintptr_t>(m_cb == &no_ses_cb() ? nullptr : m_cb)));
    m_cb = next;
}

void session::set_result_cb(result_cb* cb) { m_results.set_listener(cb); }

uint32_t session::close_gui() { return m_cb->on_close_gui(); }

void session::set_state(uint32_t st, uint8_t sub) {
    log_printf("ses: state %d.%d -> %d.%d\n", int(state), int(substate), int(st), int(sub));
    prev_state = state;
    prev_substate = substate;
    state = st;
    substate = sub;
    m_cb->on_state_changed();
    prev_state = state;
    prev_substate = substate;
}

void session::start(uint8_t flag) {
    fdl_assert_on_loop(0, "session::start");
    if (m_started)
        log_printf("the_session.assert %d\n", 1);
    m_started = true;
    m_rng.seed(static_cast<uint32_t>(clock_ms()));
    m_start_flag = flag;
    m_flags = m_cfg.bits();
    m_sync_second = 0xFFFFFFFFu;
    sync_path_routing();
    if (fdl_add(m_timer) != 0)
        log_printf("the_session.assert %d\n", 2);
    // The session owns its watcher, so that no notice can reach a session that is gone.
    m_watcher = std::make_unique<netchange_watcher>(this);
    if (!m_watcher->start())
        log_printf("ses: address and route changes are not watched\n");
    if (m_cfg.auto_login()) {
        auto_flag = 1;
        go_online();
    }
}

void session::go_online() {
    fdl_assert_on_loop(0, "session::go_online");
    m_net_changed = false; // this attempt starts on the present addresses and routes
    m_tried_modes = 0;
    io_mode = 0;
    m_redirects = 0;
    m_disc_retries = m_cfg.retry_discovery() ? 8 : 0;
    m_cfg.set_auto_login(true);
    m_cfg.request_save();
    if (!select_io_mode()) {
        log_printf("the_session.assert %d\n", 3);
        io_mode = io_native;
    }
    if (state != st_proxy_detect)
        initiate_connection();
}

void session::reconnect(uint32_t delay_ms) {
    fdl_assert_on_loop(0, "session::reconnect");
    set_state(st_waiting, 0);
    log_printf("reconnecting ..\n");
    cancel_lookup();
    if (m_discovery)
        m_discovery->reset();
    close_link();
    m_members->ghost_peers();
    ++m_reconnect_count;
    auto_flag = 1;
    m_next_attempt = clock_ms() + reconnect_delay_ms(delay_ms, random());
    // A link lost after the machine's addresses or routes changed is tried again on the new path
    // soon, not after the long random wait that spreads the clients of a restarted server.
    if (m_net_changed && delay_ms == 0xFFFFFFFFu)
        m_next_attempt = std::min(*m_next_attempt, clock_ms() + net_change_retry_ms);
    m_net_changed = false;
    set_state(st_waiting, 1);
}

void session::go_offline() {
    fdl_assert_on_loop(0, "session::go_offline");
    log_printf("disconnecting ..\n");
    if (state == st_online) {
        send_to_server(std::string(1, char(msg::logout)));
        log_printf("sent logout\n");
    }
    set_state(st_offline, 0);
    cancel_lookup();
    if (m_discovery)
        m_discovery->reset();
    close_link();
    close_udp();
    upnp_offline();
    m_members->clear_all();
    auto_flag = 0;
    m_flags = m_cfg.bits();
    m_sync_second = 0xFFFFFFFFu;
    m_next_attempt.reset();
    m_tap_deadline.reset();
    m_login_deadline.reset();
    log_printf("disconnected\n");
    log_printf("c2s: disconnected\n");
    m_web_proxy.reset();
    m_disc_retries = 0;
    m_cfg.set_auto_login(false);
    m_cfg.request_save();
    set_state(st_offline, 1);
}

void session::close_link() {
    // The tunnel sockets belong to the server connection that asked for them.
    if (m_tunnels)
        m_tunnels->tcp().shutdown();
    if (m_io) {
        io* old = m_io;
        m_io = nullptr;
        old->close();
    }
    m_sock_fd = -1;
    m_server_verified = false;
    m_link_keyed = false;
    m_csx.reset();
    m_echo_probes.clear(); // the server's echo ids belong to the link
    m_results.clear();     // and so do the answers still to come
}

void session::raise_error(int place, uint32_t kind, uint32_t code, msg_reader* data) {
    log_printf("the_session.error %d %d,%d\n", place, int(kind), int(code));
    handle_error(kind, code, data);
}

void session::handle_error(uint32_t kind, uint32_t code, msg_reader* data) {
    error_class cls = classify_error(kind, code, state);
    log_printf("error %d, %d, %d -> %s\n", int(kind), int(code), int(state), error_class_text(cls));
    if (m_error_guard) {
        // Raised while the handler runs (a retry that failed at once): handled right after it, so
        // the session never stays in a connecting state with no link and no error.
        if (!m_pending_error)
            m_pending_error = std::make_pair(kind, code);
        return;
    }
    m_error_guard = true;
    handle_error_once(cls, kind, code, data);
    m_error_guard = false;
    while (m_pending_error) {
        auto [k, c] = *m_pending_error;
        m_pending_error.reset();
        error_class pc = classify_error(k, c, state);
        log_printf("error %d, %d, %d -> %s\n", int(k), int(c), int(state), error_class_text(pc));
        m_error_guard = true;
        handle_error_once(pc, k, c, nullptr);
        m_error_guard = false;
    }
}

void session::handle_error_once(error_class cls, uint32_t kind, uint32_t code, msg_reader* data) {

    if ((kind == err_link && state == st_connecting) ||
        (kind == err_code && state == st_resolve_server)) {
        if (select_io_mode()) {
            if (state != st_proxy_detect)
                initiate_connection();
            return;
        }
    }
    if (state == st_disc && kind == err_code) {
        if (code == 128) {
            upnp_step();
            return;
        }
        if (m_disc_retries != 0) {
            log_printf("disc failed, but disc_retries is %d\n", int(m_disc_retries));
            --m_disc_retries;
            reconnect(0xFFFFFFFFu);
            return;
        }
    }
    if (cls == error_class::redirect) {
        redirect_target t;
        bool parsed = false;
        if (data) {
            try {
                t = parse_redirect(*data);
                parsed = true;
            } catch (const parser::err&) {
            }
        }
        if (!parsed) {
            // A redirect without exactly an address and a port is a malformed message.
            log_printf("the_session.error %d %d,%d\n", 40, int(err_malformed), 0);
            handle_error_once(error_class::fatal, err_malformed, 0, nullptr);
            return;
        }
        if (++m_redirects > max_redirects) {
            // A server that keeps redirecting would keep the client busy forever.
            log_printf("ses: too many redirects (%u)\n", m_redirects);
            m_cb->on_session_error(kind, code, 0);
            go_offline();
            return;
        }
        log_printf("ses: got redirect to %s:%d\n", ip_to_str(t.addr).c_str(), int(t.port));
        connect_to(t.addr, t.port);
        return;
    }
    if (cls != error_class::fatal) {
        if (auto_flag) {
            uint32_t delay = 0xFFFFFFFFu;
            if (cls == error_class::delayed_retry && data && data->remaining() >= 4)
                delay = get_u32(*data);
            reconnect(delay);
            return;
        }
        m_reconnect_count = 0;
        if (state == st_online) {
            reconnect(0xFFFFFFFFu);
            return;
        }
        m_cb->on_session_error(kind, code, 1);
        if (!auto_flag)
            go_offline();
        return;
    }
    if (kind == err_proxy_auth)
        go_offline();
    m_cb->on_session_error(kind, code, 0);
    if (kind != err_proxy_auth)
        go_offline();
}

// Link events.

void session::on_close() {
    fdl_assert_on_loop(0, "session::on_close");
    log_printf("c2s: connection closed\n");
    raise_error(20, err_link, 0);
}

void session::on_error(const char* tag, int32_t code) {
    fdl_assert_on_loop(0, "session::on_error");
    log_printf("c2s: connection failed: %s %d\n", tag, code);
    if (std::string_view(tag) == "proxy::bad_auth")
        raise_error(21, err_proxy_auth, uint32_t(code));
    else
        raise_error(22, err_link, uint32_t(code));
}

// The timer.

void session::on_event(fdl_entry&, uint32_t) { tick(); }

// Keepalives (15 s, a ghost's 4 s), ghost and zombi times, the login's and the adapter's deadlines,
// the reconnect wait and the server keepalive are seconds long: a tick a second late changes
// nothing there. The short timers are the reliable channels' (repeats from 250 ms, acknowledgements
// owed at once), the key exchange's repeats, and what the tunnels left for the next tick; while
// one of them runs, or the session is between rest and online, the timer keeps its period. An
// idle online client thus wakes loop 0 once a second, and everything that brings work wakes it
// at once (a server message, a datagram for loop 0, an operation, posted work).
int32_t session::wait_period(const fdl_entry& entry) {
    constexpr int32_t idle_us = 1000000;
    const int32_t busy_us = entry.period;
    if (state != st_online && state != st_offline)
        return busy_us;
    if (!m_rdd_owed.empty() || (m_tunnels && m_tunnels->tick_pending()))
        return busy_us;
    const uint64_t now = clock_ms();
    int64_t wait_us = idle_us;
    for (const auto& [id, rec] : m_members->peers()) {
        const peer& p = *rec;
        if (p.state < ps_direct || !p.primary_sa) {
            if (reliable_pending(p)) // dropped at the next slow tick
                return busy_us;
            continue;
        }
        // A held exchange message is tried again at the short period, but not while the server is
        // asked for the peer's key: its answer wakes the loop and ends the wait.
        if (p.keepalive_now || (!p.pke_early.empty() && !m_members->key_awaited(p.id)) ||
            !p.rdd.queue.empty() || p.rdd.ack_owed || p.rdd.nack_owed ||
            ((p.caps & cap_rim) && (!p.rim.queue.empty() || p.rim.due)))
            return busy_us;
        if (p.pke_deadline != 0 && p.pke_sa)
            wait_us = std::min<int64_t>(
                wait_us, p.pke_deadline > now ? int64_t(p.pke_deadline - now) * 1000 : 0);
    }
    return int32_t(std::max<int64_t>(wait_us, busy_us));
}

void session::tick() {
    fdl_assert_on_loop(0, "session::tick");
    uint64_t now = clock_ms();
    const bool slow = !m_slow_tick_ran || now >= m_last_slow_tick + 100;
    tunnel_tick(now, slow);
    if (!slow)
        return;
    m_slow_tick_ran = true;
    m_last_slow_tick = now;

    if (state == st_tap && m_tap_deadline && now >= *m_tap_deadline) {
        m_tap_deadline.reset();
        if (m_cb->on_tap_timeout())
            go_offline();
        return;
    }
    if (state >= st_resolve_server && state <= st_disc && m_login_deadline &&
        now >= *m_login_deadline) {
        m_login_deadline.reset();
        on_error("helo timeout", 0);
        return;
    }
    if (state == st_waiting && m_next_attempt && now >= *m_next_attempt) {
        m_next_attempt.reset();
        go_online();
        return;
    }
    if (state >= st_disc && now >= m_last_keepalive + keepalive_ms) {
        send_to_server(std::string(1, char(msg::keepalive)));
        m_last_keepalive = now;
        if (m_cfg.log_traffic())
            log_printf("< server keepalive\n");
    }
}

void session::on_addr_change() {
    fdl_assert_on_loop(0, "session::on_addr_change");
    log_printf("on_ip_change()\n");
    note_net_change();
}

void session::on_route_change() {
    fdl_assert_on_loop(0, "session::on_route_change");
    log_printf("on_rt_change()\n");
    note_net_change();
}

void session::note_net_change() {
    m_net_changed = true;
    if (state == st_waiting)
        m_next_attempt = clock_ms() + net_change_retry_ms;
}

} // namespace tv
