// The user interface's end of the service link: requests, the handshake, the mirror of peers and
// networks, and the notifications turned back into listener calls.
#include "shell/rpc_client.h"

#include "engine/session_state.h"
#include "foundation/clock.h"
#include "foundation/fdl.h"
#include "foundation/log.h"
#include "foundation/text.h"
#include "shell/rpc_message.h"

#include <cstdio>

namespace tv {

// Keeps a local mirror of the service's session over one message link. init drives the handshake:
// a hello, a sync request, then a replay of settings, peers and networks that fills the mirror
// silently until the sync reply makes it ready. After that, incoming records update the mirror and
// call the listener, while outgoing calls become messages. A blocking request makes other input
// queue in m_held, which a posted task later drains in order. Setting changes are gathered into
// one record and sent before the next request. The first error is final and ends the link.
rpc_client::rpc_client(wait_scope scope)
    : m_scope(scope), m_self(std::make_shared<rpc_client*>(this)) {
    remote_mode = 1;
}

rpc_client::~rpc_client() {
    *m_self = nullptr;
    // m_io is cleared before close, so a call back into this object during the close finds no link
    // to close again.
    if (m_io != nullptr) {
        io* top = m_io;
        m_io = nullptr;
        top->close();
    }
}

// Works once per object and blocks until the handshake succeeds, fails or runs out of time. After
// false the object stays failed, and its link is closed.
bool rpc_client::init(io* top) {
    if (m_state != fresh || top == nullptr)
        return false;
    m_state = attached;
    m_io = top;
    // State and m_io are set before open, since on_ready acts only in the attached state and its
    // hello needs m_io to be sent.
    m_io->open(this);
    uint64_t start = clock_ms();
    while (m_state != ready && m_state != failed) {
        if (clock_ms() - start >= init_limit_ms) {
            log_printf("rpc: the service did not get ready in %llu ms\n",
                       static_cast<unsigned long long>(init_limit_ms));
            m_failure = "time-out";
            m_state = failed;
            break;
        }
        wait_step();
    }
    if (m_state == ready)
        return true;
    // Only the time-out leaves m_io set here; on_error has already closed the link in the other
    // failures. The failed state makes an on_error during this close return at once.
    if (m_io != nullptr) {
        io* old = m_io;
        m_io = nullptr;
        old->close();
    }
    return false;
}

void rpc_client::wait_step() {
    // With the own_link scope this link is served first, and the general loop runs only if
    // serve_now returns false. Any other scope goes straight to the loop, where other handlers can
    // run during the wait.
    if (m_scope == wait_scope::own_link && m_io != nullptr && m_io->serve_now(fdl_max_wait_ms))
        return;
    fdl_wait(fdl_max_wait_ms, 0);
}

void rpc_client::send(const bytes& msg) {
    // Without a usable link the message is dropped silently; callers learn of the lost link
    // through on_close_gui.
    if (m_io == nullptr || m_state == failed)
        return;
    // Settings changed before a request reach the service before it (a proxy password, then
    // "go online").
    if (m_save_pending && m_state == ready)
        flush_save();
    m_sent += msg.size();
    m_io->write(msg);
}

void rpc_client::send_asked(const bytes& msg) {
    // Only a request made while the session is online is entered in m_results, as one waiting for
    // a result.
    const bool answered =
        m_io != nullptr && m_state == ready && session_state(state) == session_state::online;
    send(msg);
    if (answered)
        m_results.sent(0, true);
}

// Sends a message and runs the wait until a reply with the given opcode is in m_reply. False means
// the link was not ready, failed meanwhile or gave no reply in time.
bool rpc_client::request(const bytes& msg, uint8_t opcode) {
    if (m_state != ready)
        return false;
    send(msg);
    // The value stays set after the wait. A reply that comes too late is then still recognised and
    // put aside, where handle would otherwise reject its opcode and end the link.
    m_awaited = opcode;
    m_reply.clear();
    m_reply_in = false;
    // A wait can start inside another one. Restoring the earlier value keeps messages held until
    // the outermost wait is over.
    bool outer = m_waiting;
    m_waiting = true;
    uint64_t start = clock_ms();
    while (m_state == ready && !m_reply_in) {
        if (clock_ms() - start >= request_limit_ms) {
            log_printf("rpc: no reply %u in %llu ms\n", opcode,
                       static_cast<unsigned long long>(request_limit_ms));
            break;
        }
        wait_step();
    }
    m_waiting = outer;
    // Held messages are left to a posted task, so the listener is not called from inside the
    // caller's request.
    if (!m_held.empty())
        post_drain();
    return m_state == ready && m_reply_in;
}

void rpc_client::post_drain() {
    // One posted task is enough, since it empties the queue as far as it may.
    if (m_drain_posted)
        return;
    m_drain_posted = true;
    // The task can run after this object is gone. It then finds the shared pointer expired or set
    // to null and does nothing.
    std::weak_ptr<rpc_client*> self = m_self;
    fdl_post(0, [self] {
        auto p = self.lock();
        if (p && *p != nullptr) {
            (*p)->m_drain_posted = false;
            (*p)->drain_held();
        }
    });
}

void rpc_client::drain_held() {
    // m_waiting is tested again for each message, because a listener called from dispatch may
    // start a new request; the rest then stays held until that request ends.
    while (!m_held.empty() && !m_waiting) {
        // The message leaves the queue before it is handled, so that nested calls do not meet it
        // again.
        bytes msg = std::move(m_held.front());
        m_held.pop_front();
        // An empty message is the mark on_error puts in the queue for the end of the link.
        if (msg.empty()) {
            m_cb->on_close_gui();
            continue;
        }
        dispatch(msg);
    }
}

// ---- handshake and input ----

void rpc_client::on_ready() {
    // Only the first call in the attached state sends the hello, so a repeated one cannot restart
    // the handshake.
    if (m_state != attached)
        return;
    m_state = hello_sent;
    send(rpc::encode(rpc::hello{}));
}

void rpc_client::on_error(const char* tag, int32_t code) {
    // The first error is kept: later ones change neither the failure text nor the code.
    if (m_state == failed)
        return;
    m_state = failed;
    m_failure = tag;
    m_code = code;
    log_printf("rpc: link ends (%s %d)\n", tag, code);
    // Requests still waiting for a result will not get one over a link that has ended.
    m_results.clear();
    if (m_io != nullptr) {
        io* top = m_io;
        m_io = nullptr;
        top->close();
    }
    if (m_waiting || !m_held.empty()) {
        // The end of the link queues behind messages that came before it, so the listener hears of
        // it last. During a wait no task is posted here, because request does that when it
        // finishes.
        m_held.emplace_back();
        if (!m_waiting)
            post_drain();
        return;
    }
    m_cb->on_close_gui();
}

void rpc_client::on_read(bytes& data) {
    if (m_state == failed)
        return;
    // The reply a wait is for is taken at once; while a wait runs or held messages are still to
    // come, everything else queues behind them, so the listener sees the service's order.
    if (data.size() >= 5 && m_awaited != 0 && static_cast<uint8_t>(data[4]) == m_awaited) {
        m_reply = std::move(data);
        m_reply_in = true;
        return;
    }
    // The handshake is not held up by this rule: before the ready state messages are handled at
    // once, which init needs to make progress.
    if (m_state == ready && (m_waiting || !m_held.empty())) {
        m_held.push_back(std::move(data));
        if (!m_waiting)
            post_drain();
        return;
    }
    dispatch(data);
}

void rpc_client::dispatch(std::string_view msg) {
    // A malformed message ends the link instead of being skipped, since the mirror could no longer
    // be relied on to match the service.
    try {
        handle(msg);
    } catch (const parser::err&) {
        on_error("syntax", 0);
    }
}

void rpc_client::handle(std::string_view msg) {
    msg_reader fields{{}};
    uint8_t opcode = rpc::open_message(msg, fields);
    if (opcode == m_awaited) {
        // A second reply of the kind last waited for, after its wait ended.
        m_reply = bytes(msg);
        m_reply_in = true;
        return;
    }
    switch (opcode) {
    case rpc::op_hello: {
        uint8_t s = rpc::decode<rpc::hello_reply>(msg).status;
        // Status 1 is the only success; any other value becomes the failure code that init's
        // caller can read.
        if (s != 1)
            return on_error("rc_init", s);
        m_state = accepted;
        send(rpc::encode(rpc::sync_request{}));
        return;
    }
    case rpc::op_sync: {
        uint8_t s = rpc::decode<rpc::sync_reply>(msg).status;
        if (s != 1)
            return on_error("rc_sync", s);
        // Ready without the service's settings, this copy would hold defaults and send them
        // back as the settings with its first save.
        if (!m_config_in)
            return on_error("no_config", 0);
        // From here on records reach the listener. Whatever the replay queued for saving is posted
        // now.
        m_state = ready;
        schedule_save();
        return;
    }
    case rpc::op_config:
        return apply_config(msg);
    case rpc::op_state: {
        auto s = rpc::decode<rpc::status_record>(msg);
        identity = s.identity;
        state = s.state;
        substate = s.substate;
        prev_state = s.prev_state;
        prev_substate = s.prev_substate;
        io_mode = s.io_mode;
        proxy_auth_bits = s.proxy_auth_bits;
        host = s.host;
        proxy_flag = s.proxy_flag;
        m_flags = s.flags;
        // The service's engine left its login: the answers to the requests out will not come.
        if (session_state(state) != session_state::online)
            m_results.clear();
        if (m_state == ready)
            m_cb->on_state_changed();
        return;
    }
    case rpc::op_peer:
        return on_peer(msg);
    case rpc::op_network:
        return on_network(msg);
    case rpc::op_server_message: {
        auto r = rpc::decode<rpc::server_message_record>(msg);
        sys_message m;
        m.time = r.time;
        m.kind = r.kind;
        m.flag = r.flag;
        m.text1 = r.text1;
        m.text2 = r.text2;
        m.value1 = r.value1;
        m.value2 = r.value2;
        m_cb->on_server_message(m);
        return;
    }
    case rpc::op_peer_infos:
        // The whole map is replaced, and the null peer tells the listener that all peers may have
        // changed.
        peer_infos = rpc::decode<rpc::all_peer_infos>(msg).infos;
        m_cb->on_peer_changed(nullptr);
        return;
    case rpc::op_session_error: {
        auto n = rpc::decode<rpc::session_error>(msg);
        if (m_state == ready)
            m_cb->on_session_error(n.kind, n.code, n.offer);
        return;
    }
    case rpc::op_tap_timeout:
        // The result is not used, but decoding still rejects a malformed message.
        rpc::decode<rpc::tap_timeout>(msg);
        if (m_state == ready)
            m_cb->on_tap_timeout(); // the service answered for itself
        return;
    case rpc::op_peer_removed: {
        uint32_t id = rpc::decode<rpc::peer_removed>(msg).peer;
        auto it = m_peers.find(id);
        if (it == m_peers.end())
            return;
        // The listener is called before the erase, so the pointer it gets is still valid and
        // get_peer still finds the peer.
        if (m_state == ready)
            m_cb->on_peer_removed(it->second.get());
        m_peers.erase(id); // the listener may have touched the map meanwhile
        return;
    }
    case rpc::op_network_removed: {
        bytes name = rpc::decode<rpc::network_removed>(msg).network;
        auto it = m_networks.find(name);
        if (it == m_networks.end())
            return;
        if (m_state == ready)
            m_cb->on_network_removed(it->second.get());
        m_networks.erase(name);
        // The mark goes with the network, so get_last_message then reports it as unknown.
        m_marks.erase(name);
        return;
    }
    case rpc::op_join_request: {
        auto n = rpc::decode<rpc::join_request>(msg);
        // A join request for a network that is not in the mirror is dropped, as are messages from
        // unknown peers below.
        if (network* nw = get_network(n.network))
            m_cb->on_member_unknown(nw, n.peer);
        return;
    }
    case rpc::op_message: {
        auto n = rpc::decode<rpc::message_notice>(msg);
        if (peer* p = get_peer(n.peer)) {
            msg_reader payload(n.payload);
            m_cb->on_message(p, payload, n.age);
        }
        return;
    }
    case rpc::op_peer_message: {
        auto n = rpc::decode<rpc::peer_message_notice>(msg);
        if (peer* p = get_peer(n.peer)) {
            msg_reader payload(n.payload);
            m_cb->on_peer_payload(p, payload, n.age);
        }
        return;
    }
    case rpc::op_close:
        rpc::decode<rpc::close_ui>(msg);
        m_cb->on_close_gui();
        return;
    case rpc::op_result:
        m_results.answered(0, static_cast<uint8_t>(rpc::decode<rpc::result>(msg).code),
                           clock_ms());
        return;
    default:
        // dispatch catches this and ends the link, so both ends must agree on the set of opcodes.
        throw parser::err{};
    }
}

void rpc_client::apply_config(std::string_view msg) {
    // Decoded whole into a scratch copy of this copy, then taken over: a short record changes
    // nothing. What describes this process stays this process's.
    config scratch;
    // Scratch starts from the current settings, so anything the record does not set keeps its
    // value.
    scratch.copy_settings_from(*this, *this);
    rpc::decode_config_a(msg, scratch);
    uint8_t remote = remote_mode;
    // Only the two settings parts are assigned; session state, peers and networks stay untouched.
    // remote_mode is overwritten along with them, hence the copy taken before.
    config_store::operator=(scratch);
    ui_settings::operator=(scratch);
    remote_mode = remote;
    // flush_save compares with this value to tell a name changed here from one the service sent.
    m_service_nickname = nickname;
    m_config_in = true;
}

void rpc_client::on_peer(std::string_view msg) {
    auto r = rpc::decode<rpc::peer_record>(msg);
    // A known peer is updated in place. Pointers the listener holds stay valid, and ui_word, which
    // belongs to this side, survives.
    std::unique_ptr<peer>& slot = m_peers[r.id];
    bool fresh_record = !slot;
    if (fresh_record)
        slot = std::make_unique<peer>();
    peer& p = *slot;
    p.id = r.id;
    p.networks = std::move(r.networks);
    p.state = r.state;
    p.negotiated = r.flags;
    p.blocked = r.blocked;
    p.zombi = r.zombi;
    p.udp_addr = r.addr;
    p.udp_port = r.port;
    p.addr_known = r.over_udp;
    p.status = std::move(r.status);
    p.caps = r.bits;
    p.p2p_bits = r.tunnel_bits;
    // This can create the peer's info record and request a save, even during the handshake.
    lookup_peer_info(r.id).text = std::move(r.text);
    // The replay before the ready state fills the mirror without calls; readers collect the result
    // with list_peers and get_peer.
    if (m_state != ready)
        return;
    if (fresh_record)
        m_cb->on_peer_added(&p);
    else
        m_cb->on_peer_changed(&p);
}

void rpc_client::on_network(std::string_view msg) {
    auto r = rpc::decode<rpc::network_record>(msg);
    // As with peers, the object is kept across updates, so ui_word and pointers to it survive a
    // new record.
    std::unique_ptr<network>& slot = m_networks[r.name];
    bool fresh_record = !slot;
    if (fresh_record)
        slot = std::make_unique<network>(r.name);
    network& n = *slot;
    n.online = r.online;
    n.owner = r.owner;
    n.members = std::move(r.members);
    n.online_members = std::move(r.online_members);
    n.banned = std::move(r.banned);
    n.requests = std::move(r.requests);
    n.bits = r.bits;
    n.perm = r.perm;
    n.admins = std::move(r.admins);
    n.admin_perm = r.admin_perm;
    n.capacity = r.capacity;
    n.welcome = std::move(r.welcome);
    n.welcome_flag = r.welcome_flag;
    n.announcement = std::move(r.announcement);
    n.announcement_word = r.announcement_no;
    // The mark is kept beside the network object, where get_last_message looks it up by name.
    m_marks[r.name] = r.last_message;
    if (m_state != ready)
        return;
    if (fresh_record)
        m_cb->on_network_added(&n);
    else
        m_cb->on_network_changed(&n);
}

peer_info& rpc_client::lookup_peer_info(uint32_t addr) {
    // Looking up an unknown address creates its record. When fill_peer_info returns true, the
    // settings are also sent to the service, so even a read can cause traffic.
    peer_info& p = peer_infos[addr];
    if (fill_peer_info(p, default_peer_info))
        request_save();
    return p;
}

// ---- session_api ----

void rpc_client::set_ses_cb(ses_cb* cb) { m_cb = cb != nullptr ? cb : &no_ses_cb(); }
void rpc_client::set_result_cb(result_cb* cb) { m_results.set_listener(cb); }
void rpc_client::go_online() { send(rpc::encode(rpc::go_online{})); }
void rpc_client::reconnect(uint32_t delay_ms) { send(rpc::encode(rpc::reconnect{delay_ms})); }
void rpc_client::go_offline() { send(rpc::encode(rpc::go_offline{})); }
uint32_t rpc_client::close_gui() {
    send(rpc::encode(rpc::close_gui{}));
    return 0;
}
void rpc_client::create_network(const bytes& name, const bytes& password) {
    // send_asked is for requests answered by a result; plain send leaves m_results alone.
    send_asked(rpc::encode(rpc::create_network{.name = name, .password = password}));
}
void rpc_client::change_network(const bytes& name, const bytes& payload) {
    send_asked(rpc::encode(rpc::change_network{.network = name, .change = payload}));
}
void rpc_client::join_network(const bytes& name, const bytes& password, uint8_t approval) {
    send_asked(rpc::encode(rpc::join_network{.name = name, .password = password, .approval = approval}));
}
void rpc_client::send_netop(const bytes& name, uint8_t op) {
    send_asked(rpc::encode(rpc::send_netop{.network = name, .netop = op}));
}
void rpc_client::query_network(const bytes& name) { send(rpc::encode(rpc::query_network{name})); }
void rpc_client::req_nickname(uint32_t id) { send(rpc::encode(rpc::req_nickname{id})); }
void rpc_client::req_public_key(uint32_t id) { send(rpc::encode(rpc::req_public_key{id})); }
void rpc_client::reset_peer(uint32_t id) { send(rpc::encode(rpc::reset_peer{id})); }
void rpc_client::resolve_ghost(uint32_t id) { send(rpc::encode(rpc::resolve_ghost{id})); }

void rpc_client::set_peer_flag(uint32_t id, uint8_t value) {
    peer* p = get_peer(id);
    if (p == nullptr)
        return;
    // The mirror changes at once, without waiting for the service's next record. An unknown peer
    // is ignored and nothing is sent.
    p->blocked = value;
    send(rpc::encode(rpc::set_peer_flag{.peer = id, .blocked = value}));
}

void rpc_client::change_info(const bytes& payload) { send_asked(rpc::encode(rpc::change_info{payload})); }

void rpc_client::set_own_bits() {
    // The engine takes the bits from its configuration: the record goes first.
    request_save();
    flush_save();
    send(rpc::encode(rpc::set_own_bits{}));
}

void rpc_client::set_status_text() {
    // The message below is built without a text, so the settings record holding it has to go out
    // first.
    request_save();
    flush_save();
    send(rpc::encode(rpc::set_status_text{}));
}

void rpc_client::confirm_join(const bytes& name, uint8_t answer) {
    send(rpc::encode(rpc::confirm_join{.name = name, .answer = answer}));
}
void rpc_client::enqueue_rim(uint32_t id, const bytes& text) {
    send(rpc::encode(rpc::enqueue_rim{.peer = id, .payload = text}));
}
void rpc_client::queue_peer_message(uint32_t id, const bytes& data) {
    send(rpc::encode(rpc::queue_peer_message{.peer = id, .payload = data}));
}
void rpc_client::send_via_server(uint32_t id, const bytes& blob) {
    send(rpc::encode(rpc::send_via_server{.peer = id, .payload = blob}));
}

bool rpc_client::any_peer_in(uint32_t s) const {
    for (auto& [id, p] : m_peers)
        if (p->state == s)
            return true;
    return false;
}

bool rpc_client::any_network_marked() {
    // Networks with a nonzero leaving value do not count, even if they still have requests.
    for (auto& [name, n] : m_networks)
        if (n->leaving == 0 && !n->requests.empty())
            return true;
    return false;
}

// Compares addresses only and does not read through n, so it can be asked about a pointer whose
// network was removed.
bool rpc_client::is_network(const network* n) {
    for (auto& [name, nw] : m_networks)
        if (nw.get() == n)
            return true;
    return false;
}

void rpc_client::list_peers(std::set<uint32_t>& out) {
    // The caller gets a copy of the ids and can go on walking it while the mirror changes.
    out.clear();
    for (auto& [id, p] : m_peers)
        out.insert(id);
}

void rpc_client::list_networks(std::set<bytes>& out) {
    out.clear();
    for (auto& [name, n] : m_networks)
        out.insert(name);
}

// The map owns the peer: the pointer is good until a removal record for this id is handled or the
// client is destroyed.
peer* rpc_client::get_peer(uint32_t id) {
    auto it = m_peers.find(id);
    return it == m_peers.end() ? nullptr : it->second.get();
}

network* rpc_client::get_network(const bytes& name) {
    auto it = m_networks.find(name);
    return it == m_networks.end() ? nullptr : it->second.get();
}

void rpc_client::set_network_field(const bytes& name, uint32_t value) {
    // ui_word stays on this side and is not sent; an unknown name is ignored.
    if (network* n = get_network(name))
        n->ui_word = value;
}

void rpc_client::set_peer_field(uint32_t id, uint32_t value) {
    if (peer* p = get_peer(id))
        p->ui_word = value;
}

// ---- config_store and ui_settings ----

void rpc_client::delete_peer_key(uint32_t addr) { send(rpc::encode(rpc::delete_peer_key{addr})); }

// Blocks in request, during which events can be processed. If it fails, the visitor is not called
// at all.
void rpc_client::for_each_peer_key(peer_key_visitor& v) {
    if (!request(rpc::encode(rpc::key_request{}), rpc::op_peer_keys))
        return;
    rpc::key_list keys;
    try {
        // All keys are decoded into a list of their own first, so the visitor sees none of a
        // malformed reply and may start another request that overwrites m_reply.
        keys = rpc::decode<rpc::peer_keys>(m_reply).keys;
    } catch (const parser::err&) {
        // This runs outside dispatch, so the malformed reply has to end the link here.
        on_error("syntax", 0);
        return;
    }
    for (auto& [addr, key] : keys)
        v.on_peer_key(addr, key);
}

void rpc_client::request_save() {
    // Only marks the settings as changed. Three calls before the posted task runs lead to one
    // record, not three.
    m_save_pending = true;
    schedule_save();
}

void rpc_client::schedule_save() {
    // During the handshake the replay creates a per-peer record for every new peer; the one record
    // they ask for goes out once the link is ready.
    if (m_save_posted || !m_save_pending || m_state != ready)
        return;
    m_save_posted = true;
    std::weak_ptr<rpc_client*> self = m_self;
    fdl_post(0, [self] {
        auto p = self.lock();
        if (p && *p != nullptr) {
            (*p)->m_save_posted = false;
            (*p)->flush_save();
        }
    });
}

void rpc_client::flush_save() {
    // A send may have flushed the changes before the posted task runs; the task then has nothing
    // to do.
    if (!m_save_pending)
        return;
    // Cleared before sending, because send calls flush_save while a save is pending and the two
    // would otherwise call each other without end.
    m_save_pending = false;
    config record;
    record.copy_settings_from(*this, *this);
    if (nickname == m_service_nickname) {
        send(rpc::encode_config_b(record));
        return;
    }
    // Only a name changed here is sent: the service learns its own from the server too, and a
    // copy that missed that must not undo it.
    send(rpc::encode_config_b(record, &nickname));
    // The sent name becomes the new point of comparison, so later saves leave it out until it
    // changes again.
    m_service_nickname = nickname;
}

bool rpc_client::has_startup_link() {
    // Copied before each use, since the folder in m_local is separate and would not follow a
    // change here.
    m_local.program_folder = program_folder;
    return m_local.has_startup_link();
}

void rpc_client::create_startup_link() {
    m_local.program_folder = program_folder;
    m_local.create_startup_link();
}

void rpc_client::remove_startup_link() {
    m_local.program_folder = program_folder;
    m_local.remove_startup_link();
}

uint32_t rpc_client::get_last_message(std::string_view network) {
    auto it = m_marks.find(bytes(network));
    // 0xFFFFFFFF is the answer for a network without a mark.
    return it == m_marks.end() ? 0xFFFFFFFFu : it->second;
}

void rpc_client::set_last_message(std::string_view network, uint32_t value) {
    auto it = m_marks.find(bytes(network));
    // An unknown network gets no local mark, but the value is still sent to the service.
    if (it != m_marks.end())
        it->second = value;
    send(rpc::encode(rpc::set_last_message{.network = bytes(network), .mark = value}));
}

// ---- text report ----

namespace {

// Text from the other end shown on one line: control characters become '?'.
std::string printable(std::string_view s) {
    // At most 64 bytes are shown. Bytes from 0x80 up pass unchanged, so "a\nb" becomes "a?b" while
    // UTF-8 letters survive.
    std::string out(s.substr(0, 64));
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    return out;
}

std::string ids(const std::set<uint32_t>& s) {
    std::string out;
    for (uint32_t id : s) {
        if (!out.empty())
            out += ',';
        out += ip_to_str(id);
    }
    // The dash keeps an empty list visible as a field, so a line has the same number of words
    // either way.
    return out.empty() ? "-" : out;
}

} // namespace

std::string describe_client(rpc_client& c) {
    std::string out;
    char line[512];
    std::snprintf(line, sizeof line, "identity %s\nnickname %s\nstate %u.%u\nflags 0x%x\n",
                  ip_to_str(c.identity).c_str(), printable(c.nickname).c_str(), c.state, c.substate,
                  c.get_flags());
    out += line;
    std::set<bytes> names;
    c.list_networks(names);
    for (const bytes& name : names) {
        // The names were listed just before and no events run in this loop, so the lookup finds
        // each of them.
        network* n = c.get_network(name);
        std::snprintf(line, sizeof line,
                      "network %s online %u owner %s members %s online-members %s requests %s\n",
                      printable(name).c_str(), n->online, ip_to_str(n->owner).c_str(),
                      ids(n->members).c_str(), ids(n->online_members).c_str(),
                      ids(n->requests).c_str());
        out += line;
    }
    std::set<uint32_t> peers;
    // The set is ordered by id, so two reports of the same state list the peers in the same order.
    c.list_peers(peers);
    for (uint32_t id : peers) {
        peer* p = c.get_peer(id);
        std::string nets;
        for (const bytes& n : p->networks)
            nets += (nets.empty() ? "" : ",") + printable(n);
        std::snprintf(line, sizeof line, "peer %s state %u networks %s blocked %u status \"%s\"\n",
                      ip_to_str(id).c_str(), p->state, nets.empty() ? "-" : nets.c_str(),
                      p->blocked, printable(p->status).c_str());
        out += line;
    }
    return out;
}

} // namespace tv
