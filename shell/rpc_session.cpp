// Requests of the user interface served against the engine, and engine events sent back to it.
#include "shell/rpc_session.h"

#include "engine/network.h"
#include "engine/peer.h"
#include "engine/tap_lock.h"
#include "foundation/clock.h"
#include "foundation/config.h"
#include "foundation/fdl.h"
#include "foundation/log.h"
#include "foundation/text.h"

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
    // Loop 1 may be waiting for the tap lock while the notification goes out.
    fdl_assert_on_loop(0, "rpc_session::send");
    tap_lock::assert_none_held("rpc_session::send");
    if (m_io == nullptr || (ready_only && m_state != synchronised))
        return;
    m_io->write(msg);
}

namespace {

// Messages that a busy server link does not hold back: the handshake and the key list, which never
// reach the server, and Offline and Exit, which are how the user leaves a stalled link (Offline
// adds one byte to the queue, then closes the link with it).
bool passes_busy_link(const bytes& data) {
    if (data.size() < 5)
        return false;
    switch (static_cast<uint8_t>(data[4])) {
    case rpc::op_hello:
    case rpc::op_sync:
    case rpc::op_peer_keys:
    case rpc::op_go_offline:
    case rpc::op_close_gui:
        return true;
    default:
        return false;
    }
}

} // namespace

// While the server link is busy the requests wait here, in order, and the link is not read: a
// user interface that asks faster than the server link drains is slowed down, instead of filling
// the link's queue until it fails. What passes a busy link still waits behind what is held.
void rpc_session::on_read(bytes& data) {
    if (!m_held.empty() || (m_api.server_link_busy() && !passes_busy_link(data))) {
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
        auto h = rpc::decode<rpc::hello>(msg);
        uint8_t status = 1;
        if (m_state != attached)
            status = 2;
        else if (h.version != rpc::protocol_version)
            status = 3;
        else
            m_state = hello_accepted;
        send(rpc::encode(rpc::hello_reply{status}), false);
        return;
    }
    case rpc::op_sync:
        rpc::decode<rpc::sync_request>(msg);
        if (m_state != hello_accepted)
            send(rpc::encode(rpc::sync_reply{2}), true);
        else
            sync();
        return;
    case rpc::op_config: {
        // Records are added only for the engine's peers: any other address would stay in the
        // saved peer list for good, and grow every later configuration record sent to a user
        // interface.
        uint32_t unknown = 0, first_unknown = 0;
        int skipped = rpc::apply_config_b(msg, m_cfg, m_rights, [&](uint32_t addr) {
            if (m_api.get_peer(addr))
                return true;
            if (unknown++ == 0)
                first_unknown = addr;
            return false;
        });
        if (unknown != 0)
            if (auto v = m_log_unknown_peers.allow(clock_ms())) {
                log_printf("rpc: per-peer settings for %u addresses the engine does not know not "
                           "taken (the first %s)\n",
                           unknown, ip_to_str(first_unknown).c_str());
                log_held("rpc: ", v.held);
            }
        if (skipped != 0)
            log_printf("rpc: %d settings of another user not taken\n", skipped);
        return;
    }
    case rpc::op_peer_keys: {
        rpc::decode<rpc::key_request>(msg);
        rpc::peer_keys reply;
        struct collect final : peer_key_visitor {
            rpc::key_list* out;
            void on_peer_key(uint32_t addr, const bytes& key) override {
                out->emplace_back(addr, key);
            }
        } v;
        v.out = &reply.keys;
        m_cfg.for_each_peer_key(v);
        send(rpc::encode(reply), true);
        return;
    }
    default:
        if (rpc::is_request(opcode))
            serve_request(rpc::decode_request(msg));
        // Every other opcode is dropped, whatever follows it.
        return;
    }
}

namespace {

// Each request becomes the engine or configuration call it names.
struct request_server {
    session_api& api;
    config& cfg;
    void operator()(const rpc::delete_peer_key& q) const { cfg.delete_peer_key(q.addr); }
    void operator()(const rpc::set_last_message& q) const {
        cfg.set_last_message(q.network, q.mark);
    }
    void operator()(const rpc::go_online&) const { api.go_online(); }
    void operator()(const rpc::reconnect& q) const { api.reconnect(q.delay_ms); }
    void operator()(const rpc::go_offline&) const { api.go_offline(); }
    void operator()(const rpc::close_gui&) const { api.close_gui(); }
    void operator()(const rpc::create_network& q) const { api.create_network(q.name, q.password); }
    void operator()(const rpc::change_network& q) const { api.change_network(q.network, q.change); }
    void operator()(const rpc::join_network& q) const {
        api.join_network(q.name, q.password, q.approval);
    }
    void operator()(const rpc::send_netop& q) const { api.send_netop(q.network, q.netop); }
    void operator()(const rpc::query_network& q) const { api.query_network(q.network); }
    void operator()(const rpc::req_nickname& q) const { api.req_nickname(q.peer); }
    void operator()(const rpc::req_public_key& q) const { api.req_public_key(q.peer); }
    void operator()(const rpc::reset_peer& q) const { api.reset_peer(q.peer); }
    void operator()(const rpc::resolve_ghost& q) const { api.resolve_ghost(q.peer); }
    void operator()(const rpc::set_peer_flag& q) const { api.set_peer_flag(q.peer, q.blocked); }
    void operator()(const rpc::nothing&) const {}
    void operator()(const rpc::change_info& q) const { api.change_info(q.change); }
    void operator()(const rpc::set_own_bits&) const { api.set_own_bits(); }
    void operator()(const rpc::set_status_text&) const { api.set_status_text(); }
    void operator()(const rpc::confirm_join& q) const { api.confirm_join(q.name, q.answer); }
    void operator()(const rpc::enqueue_rim& q) const { api.enqueue_rim(q.peer, q.payload); }
    void operator()(const rpc::queue_peer_message& q) const {
        api.queue_peer_message(q.peer, q.payload);
    }
    void operator()(const rpc::send_via_server& q) const { api.send_via_server(q.peer, q.payload); }
};

} // namespace

void rpc_session::serve_request(const rpc::request& q) {
    std::visit(request_server{m_api, m_cfg}, q);
    // The engine raises no event for a block; its record goes back at once, so that a record the
    // user interface had from before the block cannot outlive it there.
    if (const auto* flag = std::get_if<rpc::set_peer_flag>(&q))
        on_peer_changed(m_api.get_peer(flag->peer));
}

void rpc_session::sync() {
    // Without the configuration the user interface would start from its defaults and send them
    // back as the settings: a record that cannot go out ends the link instead.
    const bytes record = rpc::encode_config_a(m_cfg);
    if (m_io->write(record) != record.size()) {
        log_printf("rpc: configuration record of %zu bytes not sent, link ends\n", record.size());
        detach();
        return;
    }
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
    send(rpc::encode(rpc::sync_reply{1}), true);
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
    send(rpc::encode(s), true);
}

void rpc_session::on_session_error(uint32_t kind, uint32_t code, uint8_t retryable) {
    send(rpc::encode(rpc::session_error{kind, code, retryable}), true);
}

bool rpc_session::on_tap_timeout() {
    send(rpc::encode(rpc::tap_timeout{}), true);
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
    send(rpc::encode(r), true);
}

void rpc_session::on_peer_changed(peer* p) {
    if (p != nullptr)
        on_peer_added(p);
    else
        send(rpc::encode(rpc::all_peer_infos{m_cfg.peer_infos}), true);
}

void rpc_session::on_peer_removed(peer* p) {
    if (p != nullptr)
        send(rpc::encode(rpc::peer_removed{p->id}), true);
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
    send(rpc::encode(r), true);
}

void rpc_session::on_network_changed(network* n) { on_network_added(n); }

void rpc_session::on_network_removed(network* n) {
    if (n != nullptr)
        send(rpc::encode(rpc::network_removed{n->name}), true);
}

void rpc_session::on_member_unknown(network* n, uint32_t peer_id) {
    if (n != nullptr)
        send(rpc::encode(rpc::join_request{n->name, peer_id}), true);
}

void rpc_session::on_server_message(const sys_message& m) {
    send(rpc::encode(rpc::server_message_record{m.time, m.kind, m.flag, m.text1, m.text2, m.value1,
                                                m.value2}),
         false);
}

void rpc_session::on_message(peer* p, msg_reader& text, uint32_t value) {
    if (p == nullptr)
        return;
    bytes rest(text.buffer().substr(text.pos()));
    send(rpc::encode(rpc::message_notice{p->id, value, rest}), false);
}

void rpc_session::on_peer_payload(peer* p, msg_reader& payload, uint32_t way) {
    if (p == nullptr)
        return;
    bytes rest(payload.buffer().substr(payload.pos()));
    send(rpc::encode(rpc::peer_message_notice{p->id, way, rest}), false);
}

uint32_t rpc_session::on_close_gui() {
    send(rpc::encode(rpc::close_ui{}), false);
    m_stop = true;
    return 0;
}

void rpc_session::on_result(uint8_t code) { send(rpc::encode(rpc::result{code}), false); }

} // namespace tv
