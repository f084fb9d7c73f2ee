// The session's server connection: IO-mode choice, look-up, the link's io stack, sending and
// dispatch.
#include "engine/login.h"
#include "engine/session.h"
#include "engine/session_state.h"
#include "engine/tunnels.h"
#include "foundation/clock.h"
#include "foundation/log.h"
#include "foundation/text.h"
#include "transport/frame_io.h"
#include "transport/proxy_pipe.h"
#include "transport/ssl_io.h"

namespace tv {

// Takes candidates from pick_io_mode until one is usable. False means none is left. True means
// either that io_mode is ready for initiate_connection, or that proxy discovery has been started;
// the state is then st_proxy_detect and on_proxy_detected carries on.
bool session::select_io_mode() {
    for (;;) {
        uint32_t last = m_cfg.conn_last();
        uint32_t mask = m_cfg.conn_mask();
        io_pick p = pick_io_mode(mask, last, m_tried_modes, io_mode);
        // The remembered mode was given up, so 0 is saved in its place and the next run does not
        // begin with it.
        if (p.cleared_last) {
            m_cfg.set_conn_last(0);
            m_cfg.request_save();
        }
        if (p.mode == 0) {
            log_printf("ses: no more IO types, mask %02x/%02x\n", m_tried_modes, mask);
            return false;
        }
        log_printf("ses: selected IO type %d, mask %02x/%02x\n", int(p.mode), m_tried_modes, mask);
        // Set before the proxy checks below, so a mode they reject is what the next pass hands to
        // pick_io_mode as the current one.
        io_mode = p.mode;
        if (p.mode == io_proxy && !m_cfg.proxy_auto() &&
            (m_cfg.proxy_host().empty() || m_cfg.proxy_port() == 0)) {
            log_printf("ses: invalid proxy config\n");
            continue;
        }
        // The state is set before the discovery starts because on_proxy_detected drops a result
        // that arrives in any other state.
        if (p.mode == io_proxy && m_cfg.proxy_auto()) {
            // The connection goes on when the discovery reports (on_proxy_detected).
            set_state(st_proxy_detect, 0);
            bytes target = m_cfg.current_ssl_host();
            // No host has been chosen yet: discovery gets the pattern with number 0 filled in, or
            // the bare pattern if it cannot be formatted.
            if (target.empty())
                target = format_host_pattern(m_cfg.ssl_host_pattern(), 0)
                             .value_or(m_cfg.ssl_host_pattern());
            // Made on first use; one installed earlier by set_proxy_sources is kept.
            if (!m_discovery)
                m_discovery = std::make_unique<proxy_discovery>();
            m_discovery->start(this, m_proxy_fresh, target);
            // The flag serves one discovery: later ones get false until it is set again.
            m_proxy_fresh = false;
            return true;
        }
        // Copies the configured proxy into m_proxy_host and m_proxy_port, which
        // initiate_connection then resolves.
        if (p.mode == io_proxy && !configured_proxy(m_proxy_host, m_proxy_port)) {
            log_printf("ses: no proxy to use\n");
            continue;
        }
        return true;
    }
}

// Picks one host of the numbered server family and stores it in the settings, where
// initiate_connection and proxy_dest read it back. A pattern that cannot be formatted is used
// literally, so the answer is true in either case.
bool session::choose_ssl_host() {
    bytes pattern = m_cfg.ssl_host_pattern();
    if (pattern.size() > 256)
        pattern.resize(256);
    // The mask keeps the low five bits, giving a number from 0 to 31: a random value of 90 gives
    // 26.
    auto name = format_host_pattern(pattern, int(random() & 31));
    if (!name) {
        log_printf("ssl: host pattern has no single number field, used as it stands\n");
        name = pattern;
    }
    m_cfg.set_current_ssl_host(*name);
    m_cfg.request_save();
    log_printf("ssl: selected %s\n", name->c_str());
    return true;
}

// Expects io_mode to be chosen and, for a proxy, m_proxy_host and m_proxy_port to be filled. It
// drops the old link and starts the look-up; on_resolved continues from there.
void session::initiate_connection() {
    log_printf("ses: initiating connection using '%s' type ..\n", io_mode_name(io_mode));
    close_link();
    // The previous attempt's deadline must not run on into this one; send_helo sets a new one.
    m_login_deadline.reset();
    if (io_mode == io_proxy) {
        set_state(st_resolve_proxy, 0);
        host = m_proxy_host;
        proxy_flag = 1;
        log_printf("resolving (proxy) %s ..\n", host.c_str());
    } else {
        set_state(st_resolve_server, 0);
        if (io_mode == io_native) {
            host = m_cfg.server_host();
        } else {
            // Chosen before the look-up, since this name is the one to resolve. With a proxy the
            // choice waits for on_resolved, because there the proxy's own name is looked up.
            choose_ssl_host();
            host = m_cfg.current_ssl_host();
        }
        proxy_flag = 0;
        log_printf("resolving %s ..\n", host.c_str());
    }
    log_printf("c2s: resolving %s ..\n", host.c_str());
    begin_lookup(host);
}

void session::on_resolved(int32_t error, int32_t count, const uint32_t* addrs) {
    if (state != st_resolve_proxy && state != st_resolve_server)
        return; // a late answer after the session moved on
    // Also keeps a count of 0 away from the modulo below, which would divide by zero.
    if (error != 0 || count < 1 || addrs == nullptr) {
        log_printf("dns: failed to resolve %d\n", error);
        log_printf("c2s: failed to resolve server hostname (%d)\n", error);
        raise_error(30, err_code, uint32_t(error));
        return;
    }
    std::string all;
    for (int32_t i = 0; i < count; ++i) {
        if (!all.empty())
            all += ' ';
        all += ip_to_str(addrs[i]);
    }
    log_printf("dns: resolved -> %s\n", all.c_str());
    // Spreads clients over the addresses: with 3 addresses and a random value of 10, addrs[1] is
    // taken.
    uint32_t pick = addrs[random() % uint32_t(count)];
    log_printf("dns: selected -> %s\n", ip_to_str(pick).c_str());
    if (state == st_resolve_server) {
        m_server_addr = pick;
        m_server_port = io_mode == io_native ? m_cfg.server_port() : m_cfg.ssl_port();
        m_last_server_addr = m_server_addr;
        set_state(st_resolve_server, 1);
    } else {
        // The server's address stays unresolved here: proxy_dest gives the proxy a host name,
        // which therefore has to be chosen before the link opens.
        m_proxy_addr = pick;
        choose_ssl_host();
        set_state(st_resolve_proxy, 1);
    }
    open_link();
}

// Opens a link to a known address without a look-up, keeping the current io_mode. The peers are
// ghosted before the new link starts.
void session::connect_to(uint32_t addr, uint16_t port) {
    close_link();
    m_members->ghost_peers();
    m_server_addr = addr;
    m_server_port = port;
    open_link();
}

// Builds the link from the bottom up: a socket or the proxy pipe, then the secure channel for the
// SSL and proxy modes, then the framing. The state comes first because on_ready accepts the link
// in st_connecting, substate 0, and in no other.
void session::open_link() {
    set_state(st_connecting, 0);
    io* bottom =
        io_mode == io_proxy ? open_proxy_io() : open_bottom_io(m_server_addr, m_server_port);
    if (!bottom)
        return; // the failure has been raised
    io* stack = bottom;
    if (io_mode == io_ssl || io_mode == io_proxy) {
        stack = open_secure_channel(bottom);
        if (!stack) {
            log_printf("ses: secure channel not available\n");
            raise_error(32, err_link, 0);
            return;
        }
    }
    // Stored in m_io before open is called, so that a callback during open can already send
    // through it.
    m_io = frame_io_new(stack, server_frame_limit, false);
    m_io->open(this);
}

io* session::open_secure_channel(io* bottom) { return ssl_io_new(bottom, this); }

io* session::open_proxy_io() {
    // Forgets the scheme of the last pipe. m_proxy_scheme_good is kept, so proxy_auth can begin
    // with what worked before.
    m_proxy_scheme = 0;
    return proxy_pipe_new(this, nullptr);
}

// Both outputs are written even when the answer is false, so they may then hold an empty host or
// port 0.
bool session::configured_proxy(bytes& h, uint16_t& port) {
    h = m_cfg.proxy_host();
    port = m_cfg.proxy_port();
    return !h.empty() && port != 0;
}

void session::on_proxy_detected(const proxy_result& r) {
    // Saved before the state check: a late result, or one that found nothing, still replaces the
    // stored pair, though it no longer moves the connection.
    m_cfg.set_discovered_proxy(r.host, r.port);
    m_cfg.request_save();
    if (state != st_proxy_detect)
        return;
    if (!r.found()) {
        raise_error(14, err_link, 0);
        return;
    }
    m_proxy_host = r.host;
    m_proxy_port = r.port;
    initiate_connection();
}

void session::set_proxy_sources(proxy_discovery::sources_fn sources) {
    m_discovery = std::make_unique<proxy_discovery>(std::move(sources));
}

// The server link's proxy pipe asks these.

void session::proxy_address(uint32_t& ip, uint16_t& port) {
    ip = m_proxy_addr;
    port = m_proxy_port;
    log_printf("pxy: proxy at %s:%d ..\n", ip_to_str(ip).c_str(), int(port));
}

void session::proxy_dest(std::string& dest, uint16_t& port) {
    dest = m_cfg.current_ssl_host();
    port = m_cfg.ssl_port();
    // From here the status fields name the server instead of the proxy.
    host = dest;
    proxy_flag = 0;
    log_printf("pxy: dest to %s:%d ..\n", dest.c_str(), int(port));
}

// Returns the scheme to try next, or 0 when none is left. With nothing remembered and a user name
// set: the first call gives 1; offered 3 and tried 1 gives 2; offered 3 and tried 3 gives 0 and
// sets the user-login bit.
uint8_t session::proxy_auth(uint8_t offered, uint8_t tried) {
    uint8_t scheme = 0;
    if (tried == 0) {
        // The first try starts with the scheme that last brought a link up, or with 1, without
        // looking at what is offered.
        scheme = m_proxy_scheme_good ? m_proxy_scheme_good : 1;
        proxy_auth_bits &= uint8_t(~proxy_auth_user_login);
    } else {
        // Being asked again means the remembered scheme did not settle it. on_ready stores the one
        // that does work.
        m_proxy_scheme_good = 0;
        if ((offered & 1) && !(tried & 1))
            scheme = 1;
        else if ((offered & 2) && !(tried & 2) && !m_cfg.proxy_user().empty())
            scheme = 2;
    }
    // The proxy wants Basic credentials that are missing or were refused: only the user can
    // give them (the proxy login), so the attempt ends here instead of asking again.
    if (scheme == 0 && (offered & 2))
        proxy_auth_bits |= proxy_auth_user_login;
    log_printf("pxy: auth_type %02x, avail %02x, tried %02x\n", scheme, offered, tried);
    m_proxy_scheme = scheme;
    return scheme;
}

void session::proxy_basic(std::string& text) {
    // User and password are joined by a colon before encoding, as HTTP Basic requires: "ab" and
    // "c" become "ab:c", then "YWI6Yw==".
    text = b64_encode(m_cfg.proxy_user() + ":" + m_cfg.proxy_password());
}

void session::proxy_ntlm(std::string& text) { text.clear(); } // no NTLM token is offered

// The local end of the pipe's connection to the proxy is this machine's address on the way out: the
// session's local address in mode 4, announced in DISC and used for the UDP socket.
void session::proxy_local(uint32_t ip, uint16_t port) {
    log_printf("pxy: local %s:%d\n", ip_to_str(ip).c_str(), int(port));
    m_local_addr = ip;
}

void session::on_ready() {
    fdl_assert_on_loop(0, "session::on_ready");
    if (state != st_connecting || substate != 0)
        return;
    log_printf("connected\n");
    // Leaving substate 0 makes a repeated ready report return at the check above.
    set_state(st_connecting, 1);
    if (io_mode == io_proxy) {
        // The link came up through the proxy, so the scheme in use is remembered for the next
        // pipe. The local address is not read here, as proxy_local supplies it.
        m_proxy_scheme_good = m_proxy_scheme;
        log_printf("pxy: IO auth is %02x\n", m_proxy_scheme);
    } else {
        uint32_t local = 0;
        int err = 0;
        if (!read_local_addr(local, err)) {
            log_printf("the_session.error %d %d,%d\n", 33, int(err_local), err);
            raise_error(33, err_local, uint32_t(err));
            return;
        }
        m_local_addr = local;
    }
    log_printf("local addr: %s\n", ip_to_str(m_local_addr).c_str());
    log_printf("c2s: connected\n");
    send_helo();
}

namespace {
// Requests the server answers with a message of the same type carrying a code.
bool answered_with_code(uint8_t type) {
    // send_to_server enters these types in m_results, so that a later code, or the end of the
    // link, can be reported to whoever asked.
    return type == msg::create_network || type == msg::change_network ||
           type == msg::join_network || type == msg::netop || type == msg::own_info;
}
} // namespace

// False means the message was neither recorded nor written. True means it was handed to the link,
// not that it arrived: a failure inside the write still ends in true.
bool session::send_to_server(std::string_view message, bool asked) {
    // Relies on the numeric order of the states: those below st_connecting have no usable link,
    // and st_connecting has one from substate 1 on.
    if (state < st_connecting || (state == st_connecting && substate == 0)) {
        if (auto v = m_log_cant_send.allow(clock_ms())) {
            log_printf("ses: cant send %d.%d\n", int(state), int(substate));
            log_held("ses: ", v.held);
        }
        return false;
    }
    if (!m_io) {
        if (auto v = m_log_cant_send.allow(clock_ms())) {
            log_printf("the_session.assert %d\n", 4);
            log_printf("ses: cant send %d.%d (io)\n", int(state), int(substate));
            log_held("ses: ", v.held);
        }
        return false;
    }
    bytes frame = frame_from_message(message);
    // In native mode the session's own association protects the frame. In the other modes the
    // secure channel beneath m_io encrypts, so the frame gets the plain seal.
    if (io_mode == io_native && m_csx) {
        store_be32(frame.data() + 4, 0);
        m_csx->protect(frame);
    } else {
        seal_plain_frame(frame);
    }
    // Kept before the write: a write that fails the link is handled inside it, and the requests
    // the link ends with are reported unanswerable there.
    if (!message.empty() && answered_with_code(static_cast<uint8_t>(message[0])))
        m_results.sent(static_cast<uint8_t>(message[0]), asked);
    m_io->write(frame);
    return true;
}

// Without a link the answer is false, so callers are not held back by a queue that does not exist.
bool session::server_link_busy() { return m_io && m_io->queued() >= server_link_busy_bytes; }

void session::on_read(bytes& frame) {
    fdl_assert_on_loop(0, "session::on_read");
    dispatch(frame);
}

// Takes one frame through decryption, the type byte, the state and trust check, and the handler. A
// frame that fails decryption or parsing raises an error; a message that merely comes at the wrong
// time is logged and dropped.
void session::dispatch(bytes& frame) {
    if (auto v = m_log_read.allow(clock_ms())) {
        log_printf("read %d bytes\n", int(frame.size()));
        log_held("ses: ", v.held);
    }
    // Frames of the SSL and proxy modes were already decrypted by the secure channel, so this step
    // is for native mode.
    if (io_mode == io_native) {
        if (!m_csx) {
            log_printf("no csx !\n");
            return;
        }
        if (!m_csx->unprotect(frame)) {
            log_printf("failed to decrypt\n");
            raise_error(10, err_crypto, 0);
            return;
        }
    }
    msg_reader r(frame);
    uint8_t type = 0;
    try {
        // A frame too short for its header and type byte ends up in the catch below as error 11; a
        // malformed body is error 12, raised further down.
        r.skip(frame_header_bytes);
        type = get_u8(r);
    } catch (const parser::err&) {
        raise_error(11, err_malformed, 0);
        return;
    }
    if (auto v = m_log_msg.allow(clock_ms())) {
        log_printf("ses: msg %d\n", int(type));
        log_held("ses: ", v.held);
    }
    // The first value is whether the link is encrypted: given in the SSL and proxy modes, set by
    // on_helo in native mode. The second is set once on_enrl or on_auth has verified the server's
    // signature.
    link_trust trust{m_link_keyed || io_mode != io_native, m_server_verified};
    switch (check_inbound(type, state, substate, trust)) {
    case inbound_verdict::ignored:
        log_printf("msg - ignored\n");
        return;
    case inbound_verdict::bad_state:
        log_printf("msg - bad state\n");
        return;
    case inbound_verdict::accept:
        break;
    }
    // A message that may end a peer's tunnel or give it another association: what loop 0 queued
    // for the peers goes first, under the associations it was written for. Among it are the
    // acknowledgements of what was just delivered: the peer would send it again after a new
    // pairing, and it would be delivered twice.
    switch (type) {
    case msg::auth_answer:
    case msg::network:
    case msg::leave:
    case msg::status:
    case msg::peer_reset:
    case msg::h2_peer:
    case msg::h15_peer:
        m_tunnels->send_queued_now();
        break;
    default:
        break;
    }
    try {
        // The reader now stands just behind the type byte, so handlers read the body alone. One
        // that throws may already have acted on the fields before the error.
        call_handler(type, r);
    } catch (const parser::err&) {
        raise_error(12, err_malformed, 0);
    } catch (const bad_state&) {
        log_printf("msg - bad state\n");
    }
}

// Login messages stay in the session, networks and peers go to m_members, and tunnels to
// m_tunnels. An exception from a handler passes through to dispatch.
void session::call_handler(uint8_t type, msg_reader& r) {
    switch (type) {
    case msg::helo_answer:
        on_helo(r);
        break;
    case msg::enrl_answer:
        on_enrl(r);
        break;
    case msg::auth_answer:
        on_auth(r);
        break;
    case msg::sync_answer:
        on_sync(r);
        break;
    case msg::error:
        on_error_msg(r);
        break;
    case msg::secret:
        on_secret(r);
        break;
    case msg::disc_answer:
        on_disc(r);
        break;
    case msg::h2_preq:
        on_h2_preq(r);
        break;
    case msg::h5_ereq:
        on_h5_ereq(r);
        break;
    case msg::relay_ack:
        on_relay_ack(r);
        break;
    case msg::noop:
        break;
    case msg::create_result:
    case msg::change_result:
    case msg::join_result:
    case msg::own_info_result:
        // These four carry just a code, so they share a handler; the type goes along to tell
        // m_results which request was answered.
        on_result_msg(type, r);
        break;
    case msg::netop_answer:
        m_members->on_netop_answer(r);
        break;
    case msg::network:
        m_members->on_network(r);
        break;
    case msg::leave:
        m_members->on_leave(r);
        break;
    case msg::system_message:
        m_members->on_system_message(r);
        break;
    case msg::peer_info:
        m_members->on_peer_info(r);
        break;
    case msg::query_answer:
        m_members->on_query_answer(r);
        break;
    case msg::status:
        m_members->on_status(r);
        break;
    case msg::relayed_payload:
        m_members->on_relayed_payload(r);
        break;
    case msg::peer_reset:
        m_members->on_peer_reset(r);
        break;
    case msg::h2_peer:
        m_tunnels->on_h2_peer(r);
        break;
    case msg::h15_peer:
        m_tunnels->on_h15_peer(r);
        break;
    case msg::h15_create:
        m_tunnels->tcp().on_create(r);
        break;
    case msg::h15_connect:
        m_tunnels->tcp().on_connect(r);
        break;
    case msg::h15_accept:
        m_tunnels->tcp().on_accept(r);
        break;
    case msg::h15_close:
        m_tunnels->tcp().on_close(r);
        break;
    case msg::h15_ereq:
        m_tunnels->tcp().on_echo_request(r);
        break;
    default:
        // Network records, peer records, tunnels and relayed payloads are handled by the parts of
        // the engine that keep those tables.
        log_printf("ses: msg %u (%s) not handled here\n", type, inbound_name(type));
        break;
    }
}

void session::on_error_msg(msg_reader& r) {
    uint8_t code = get_u8(r);
    log_printf("c2s: server error %u\n", code);
    // The reader is passed on with whatever follows the code still unread.
    raise_error(13, err_code, code, &r);
}

void session::on_result_msg(uint8_t type, msg_reader& r) {
    uint8_t code = get_u8(r);
    // Checked before m_results is told, so a message with extra bytes does not count as an answer.
    expect_end(r);
    m_results.answered(type, code, clock_ms());
}

} // namespace tv
