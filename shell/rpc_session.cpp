// Requests of the user interface served against the engine, and engine events sent back to it.
#include "shell/rpc_session.h"

#include "engine/network.h"
#include "engine/peer.h"
#include "foundation/clock.h"
#include "foundation/config.h"
#include "foundation/log.h"

#include <exception>
#include <set>
#include <vector>

namespace tv {

rpc_session::rpc_session(session_api& api, config& cfg, rpc::sender_rights rights)
    : m_api(api), m_cfg(cfg), m_rights(rights), m_drain_entry(&m_drain, 0) {
    m_drain.s = this;
    m_drain_entry.period = 0; // every pass of loop 0 while requests are held
}

rpc_session::~rpc_session() { detach(); }

void rpc_session::attach(io* top) {
    detach();
    m_state = attached;
    m_io = top;
    m_io->open(this);
    m_api.set_ses_cb(this);
    m_api.set_result_cb(this);
}

void rpc_session::detach() {
    m_held.clear();
    fdl_remove(m_drain_entry);
    m_paused = false;
    if (m_io != nullptr) {
        io* top = m_io;
        m_io = nullptr;
        top->close();
        m_api.set_ses_cb(nullptr);
        m_api.set_result_cb(nullptr);
    }
    m_state = detached;
}

void rpc_session::on_error(const char* tag, int32_t code) {
    if (m_io != nullptr)
        log_printf("rpc: link ends (%s %d)\n", tag, code);
    detach();
}

void rpc_session::send(const bytes& msg, bool ready_only) {
    if (m_io == nullptr || (ready_only && m_state != synchronised))
        return;
    m_io->write(msg);
}

void rpc_session::send_notice(rpc::notice n, bool ready_only) {
    send(rpc::encode_notice(n), ready_only);
}

// While the server link is busy the requests wait here, in order, and the link is not read: a
// user interface that asks faster than the server link drains is slowed down, instead of filling
// the link's queue until it fails.
void rpc_session::on_read(bytes& data) {
    if (!m_held.empty() || m_api.server_link_busy()) {
        m_held.push_back(std::move(data));
        if (!m_paused && m_io != nullptr) {
            m_paused = true;
            m_io->pause_read();
            fdl_add(m_drain_entry);
            if (auto v = m_log_held.allow(clock_ms())) {
                log_printf("rpc: server link busy, requests wait\n");
                log_held("rpc: ", v.held);
            }
        }
        return;
    }
    serve_one(data);
}

void rpc_session::serve_held() {
    while (!m_held.empty() && m_io != nullptr && !m_api.server_link_busy()) {
        bytes data = std::move(m_held.front());
        m_held.pop_front();
        serve_one(data); // may detach
    }
    if (!m_held.empty() || m_io == nullptr)
        return;
    fdl_remove(m_drain_entry);
    if (m_paused) {
        m_paused = false;
        m_io->resume_read();
    }
}

void rpc_session::serve_one(bytes& data) {
    try {
        serve(data);
    } catch (const parser::err&) {
        on_error("syntax", 0);
    } catch (const std::exception& e) {
        log_printf("rpc: request failed: %s\n", e.what());
        on_error("syntax", 0);
    }
}

void rpc_session::serve(std::string_view msg) {
    msg_reader fields{{}};
    uint8_t opcode = rpc::open_message(msg, fields);
    switch (opcode) {
    case rpc::op_hello: {
        rpc::hello h = rpc::decode_hello(msg);
        uint8_t status = 1;
        if (m_state != attached)
            status = 2;
        else if (h.version != rpc::protocol_version)
            status = 3;
        else
            m_state = hello_accepted;
        send(rpc::encode_status_reply(rpc::op_hello, status), false);
        return;
    }
    case rpc::op_sync:
        rpc::decode_sync(msg);
        if (m_state != hello_accepted)
            send(rpc::encode_status_reply(rpc::op_sync, 2), true);
        else
            sync();
        return;
    case rpc::op_config: {
        int skipped = rpc::apply_config_b(msg, m_cfg, m_rights);
        if (skipped != 0)
            log_printf("rpc: %d settings of another user not taken\n", skipped);
        return;
    }
    case rpc::op_peer_keys: {
        rpc::expect_end(fields);
        std::vector<std::pair<uint32_t, bytes>> keys;
        struct collect final : peer_key_visitor {
            std::vector<std::pair<uint32_t, bytes>>* out;
            void on_peer_key(uint32_t addr, const bytes& key) override {
                out->emplace_back(addr, key);
            }
        } v;
        v.out = &keys;
        m_cfg.for_each_peer_key(v);
        send(rpc::encode_key_reply(keys), true);
        return;
    }
    default:
        if (opcode != rpc::op_nothing && rpc::is_request(opcode))
            serve_request(rpc::decode_request(msg));
        // Every other opcode is dropped, whatever follows it.
        return;
    }
}

void rpc_session::serve_request(const rpc::request& q) {
    switch (q.op) {
    case rpc::op_delete_peer_key:
        m_cfg.delete_peer_key(q.num);
        break;
    case rpc::op_set_last_message:
        m_cfg.set_last_message(q.name, q.num);
        break;
    case rpc::op_go_online:
        m_api.go_online();
        break;
    case rpc::op_reconnect:
        m_api.reconnect(q.num);
        break;
    case rpc::op_go_offline:
        m_api.go_offline();
        break;
    case rpc::op_close_gui:
        m_api.close_gui();
        break;
    case rpc::op_create_network:
        m_api.create_network(q.name, q.data);
        break;
    case rpc::op_change_network:
        m_api.change_network(q.name, q.data);
        break;
    case rpc::op_join_network:
        m_api.join_network(q.name, q.data, q.flag);
        break;
    case rpc::op_send_netop:
        m_api.send_netop(q.name, q.flag);
        break;
    case rpc::op_query_network:
        m_api.query_network(q.name);
        break;
    case rpc::op_req_nickname:
        m_api.req_nickname(q.num);
        break;
    case rpc::op_req_public_key:
        m_api.req_public_key(q.num);
        break;
    case rpc::op_reset_peer:
        m_api.reset_peer(q.num);
        break;
    case rpc::op_resolve_ghost:
        m_api.resolve_ghost(q.num);
        break;
    case rpc::op_set_peer_flag:
        m_api.set_peer_flag(q.num, q.flag);
        break;
    case rpc::op_change_info:
        m_api.change_info(q.data);
        break;
    case rpc::op_set_own_bits:
        m_api.set_own_bits();
        break;
    case rpc::op_set_status_text:
        m_api.set_status_text();
        break;
    case rpc::op_confirm_join:
        m_api.confirm_join(q.name, q.flag);
        break;
    case rpc::op_enqueue_rim:
        m_api.enqueue_rim(q.num, q.data);
        break;
    case rpc::op_queue_peer_message:
        m_api.queue_peer_message(q.num, q.data);
        break;
    case rpc::op_send_via_server:
        m_api.send_via_server(q.num, q.data);
        break;
    default:
        break;
    }
}

void rpc_session::sync() {
    send(rpc::encode_config_a(m_cfg), false);
    m_state = synchronised;
    std::set<uint32_t> ids;
    m_api.list_peers(ids);
    for (uint32_t id : ids)
        if (peer* p = m_api.get_peer(id))
            on_peer_added(p);
    std::set<bytes> names;
    m_api.list_networks(names);
    for (const bytes& name : names)
        if (network* n = m_api.get_network(name))
            on_network_added(n);
    on_state_changed();
    send(rpc::encode_status_reply(rpc::op_sync, 1), true);
}

void rpc_session::on_state_changed() {
    rpc::status_record s;
    s.flags = m_api.get_flags();
    s.identity = m_cfg.identity;
    s.state = static_cast<uint8_t>(m_api.state);
    s.substate = m_api.substate;
    s.prev_state = static_cast<uint8_t>(m_api.prev_state);
    s.prev_substate = m_api.prev_substate;
    s.io_mode = m_api.io_mode;
    s.proxy_auth_bits = m_api.proxy_auth_bits;
    s.host = m_api.host;
    s.proxy_flag = m_api.proxy_flag;
    send(rpc::encode_status(s), true);
}

void rpc_session::on_session_error(uint32_t kind, uint32_t code, uint8_t retryable) {
    send_notice({rpc::op_session_error, kind, code, retryable, {}, {}}, true);
}

bool rpc_session::on_tap_timeout() {
    send_notice({rpc::op_tap_timeout, 0, 0, 0, {}, {}}, true);
    return true; // the user interface's own answer is never awaited
}

void rpc_session::on_peer_added(peer* p) {
    if (p == nullptr)
        return;
    rpc::peer_record r;
    r.id = p->id;
    r.networks = p->networks;
    r.state = static_cast<uint8_t>(p->state);
    r.flags = p->negotiated;
    r.blocked = p->blocked;
    r.zombi = p->zombi;
    r.addr = p->udp_addr;
    r.port = p->udp_port;
    r.over_udp = p->addr_known;
    r.status = p->status;
    r.bits = p->caps;
    r.tunnel_bits = p->p2p_bits;
    if (m_io != nullptr && m_state == synchronised)
        r.text = m_cfg.lookup_peer_info(p->id, false).text;
    send(rpc::encode_peer(r), true);
}

void rpc_session::on_peer_changed(peer* p) {
    if (p != nullptr)
        on_peer_added(p);
    else
        send(rpc::encode_peer_infos(m_cfg.peer_infos), true);
}

void rpc_session::on_peer_removed(peer* p) {
    if (p != nullptr)
        send_notice({rpc::op_peer_removed, p->id, 0, 0, {}, {}}, true);
}

void rpc_session::on_network_added(network* n) {
    if (n == nullptr)
        return;
    rpc::network_record r;
    r.last_message = m_cfg.get_last_message(n->name);
    r.name = n->name;
    r.online = n->online;
    r.owner = n->owner;
    r.members = n->members;
    r.online_members = n->online_members;
    r.banned = n->banned;
    r.requests = n->requests;
    r.bits = n->bits;
    r.perm = n->perm;
    r.admins = n->admins;
    r.admin_perm = n->admin_perm;
    r.capacity = n->capacity;
    r.welcome = n->welcome;
    r.welcome_flag = n->welcome_flag;
    r.announcement = n->announcement;
    r.announcement_no = n->announcement_word;
    send(rpc::encode_network(r), true);
}

void rpc_session::on_network_changed(network* n) { on_network_added(n); }

void rpc_session::on_network_removed(network* n) {
    if (n != nullptr)
        send_notice({rpc::op_network_removed, 0, 0, 0, n->name, {}}, true);
}

void rpc_session::on_member_unknown(network* n, uint32_t peer_id) {
    if (n != nullptr)
        send_notice({rpc::op_join_request, peer_id, 0, 0, n->name, {}}, true);
}

void rpc_session::on_server_message(const sys_message& m) {
    send(rpc::encode_server_message({m.time, m.kind, m.flag, m.text1, m.text2, m.value1, m.value2}),
         false);
}

void rpc_session::on_message(peer* p, msg_reader& text, uint32_t value) {
    if (p == nullptr)
        return;
    bytes rest(text.buffer().substr(text.pos()));
    send_notice({rpc::op_message, p->id, value, 0, {}, rest}, false);
}

void rpc_session::on_peer_payload(peer* p, msg_reader& payload, uint32_t way) {
    if (p == nullptr)
        return;
    bytes rest(payload.buffer().substr(payload.pos()));
    send_notice({rpc::op_peer_message, p->id, way, 0, {}, rest}, false);
}

uint32_t rpc_session::on_close_gui() {
    send_notice({rpc::op_close, 0, 0, 0, {}, {}}, false);
    m_stop = true;
    return 0;
}

void rpc_session::on_result(uint8_t code) {
    send_notice({rpc::op_result, code, 0, 0, {}, {}}, false);
}

} // namespace tv
