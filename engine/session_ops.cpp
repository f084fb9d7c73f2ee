// Network and peer operations of the control interface: the requests to the server and the local
// queries over the peer and network tables.
#include "engine/session.h"
#include "engine/tunnels.h"
#include "foundation/clock.h"
#include "foundation/log.h"
#include "foundation/text.h"

namespace tv {

// The session as its tables see it.
class session_member_host : public membership_host {
public:
    explicit session_member_host(session& s) : m_s(s) {}
    // True as soon as the session has an IO stack, whatever the session state is; how far the
    // login has got must be read from session_state().
    bool linked() override { return m_s.m_io != nullptr; }
    uint32_t session_state() override { return m_s.state; }
    void send_to_server(std::string_view m) override { m_s.send_to_server(m); }
    ses_cb& listener() override { return *m_s.m_cb; }
    result_cb& results() override { return m_netop_answers; }
    session_settings& settings() override { return m_s.m_cfg; }
    tap_lock& table_lock() override { return m_s.m_tap_lock; }
    tap* adapter() override { return m_s.m_tap; }
    uint32_t own_flags() override { return m_s.m_flags; }
    void set_own_flags(uint32_t f) override { m_s.m_flags = f; }
    uint64_t now_ms() override { return clock_ms(); }
    // Needs m_tunnels to exist, whereas release_tunnel accepts a session without tunnels and then
    // has nothing to unbind.
    void start_key_exchange(peer& p) override { m_s.m_tunnels->pke_machine().start(p); }
    void release_tunnel(peer& p) override {
        if (m_s.m_tunnels)
            m_s.m_tunnels->unbind(p);
    }

private:
    // The tables pass on the answer code of a netop; it goes to whoever asked for that netop.
    struct netop_answers final : result_cb {
        explicit netop_answers(session& s) : m_s(s) {}
        // Answers are matched by message type and arrival time alone: neither the network's name
        // nor the operation is passed on here.
        void on_result(uint8_t code) override {
            m_s.m_results.answered(msg::netop_answer, code, clock_ms());
        }
        session& m_s;
    };
    session& m_s;
    // Must stay declared after m_s: members are initialised in declaration order, and this
    // initialiser reads m_s.
    netop_answers m_netop_answers{m_s};
};

// The host comes first because the membership is built on a reference to it. The methods below
// that go through m_members do not test it, so this has to run before them.
void session::make_members() {
    m_member_host = std::make_unique<session_member_host>(*this);
    m_members = std::make_unique<membership>(*m_member_host);
}

namespace {
// The count-and-character constructor gives a buffer holding just the type byte; each request then
// appends its fields behind it.
bytes message(uint8_t type) { return bytes(1, static_cast<char>(type)); }
} // namespace

void session::create_network(const bytes& name, const bytes& password) {
    fdl_assert_on_loop(0, "session::create_network");
    // The fields carry no tags, so their order is the format: type, name, two zero bytes,
    // password, one zero byte.
    bytes m = message(msg::create_network);
    put_blob(m, name);
    put_u8(m, 0);
    put_u8(m, 0);
    put_blob(m, password);
    put_u8(m, 0);
    send_to_server(m, true);
}

void session::change_network(const bytes& name, const bytes& payload) {
    fdl_assert_on_loop(0, "session::change_network");
    bytes m = message(msg::change_network);
    put_blob(m, name);
    // Appended raw, without put_blob, so the caller must hand over the payload already encoded as
    // the server expects it after the name.
    m += payload;
    send_to_server(m, true);
}

void session::join_network(const bytes& name, const bytes& password, uint8_t approval) {
    fdl_assert_on_loop(0, "session::join_network");
    bytes m = message(msg::join_network);
    put_blob(m, name);
    put_blob(m, password);
    put_u8(m, approval);
    send_to_server(m, true);
}

// Returns before the outcome is known: the answer code arrives later through netop_answers in
// session_member_host. The operation is not checked here, so callers should pass a value of the
// netop enumeration.
void session::send_netop(const bytes& name, uint8_t op) {
    fdl_assert_on_loop(0, "session::send_netop");
    bytes m = message(msg::netop);
    put_blob(m, name);
    put_u8(m, op);
    send_to_server(m, true);
}

void session::query_network(const bytes& name) {
    fdl_assert_on_loop(0, "session::query_network");
    bytes m = message(msg::query_network);
    put_blob(m, name);
    // A query names the wanted attribute by its tag and sends no value after it, unlike own_info,
    // where the value follows the tag.
    put_u8(m, ntlv::announcement);
    send_to_server(m);
}

void session::req_nickname(uint32_t peer_id) {
    fdl_assert_on_loop(0, "session::req_nickname");
    bytes m = message(msg::query_peer);
    put_u32(m, peer_id);
    put_u8(m, itag::nickname);
    log_printf("req nickname for %s ..\n", ip_to_str(peer_id).c_str());
    send_to_server(m);
}

void session::req_public_key(uint32_t peer_id) {
    fdl_assert_on_loop(0, "session::req_public_key");
    m_members->req_public_key(peer_id);
}

void session::reset_peer(uint32_t peer_id) {
    fdl_assert_on_loop(0, "session::reset_peer");
    bytes m = message(msg::reset_peer);
    put_u32(m, peer_id);
    put_u8(m, 1);
    send_to_server(m);
}

void session::resolve_ghost(uint32_t peer_id) {
    fdl_assert_on_loop(0, "session::resolve_ghost");
    m_members->resolve_ghost(peer_id);
}

void session::set_peer_flag(uint32_t peer_id, uint8_t value) {
    fdl_assert_on_loop(0, "session::set_peer_flag");
    // An id that is not in the table is ignored, and the caller gets no sign that nothing was set.
    if (peer* p = m_members->find_peer(peer_id)) {
        // The packet thread reads the block flag under the tap lock.
        tap_lock::guard g(m_tap_lock);
        p->blocked = value;
    }
}

// On false, tx and rx keep what the caller had in them, so the result must be tested before they
// are used. The last parameter is ignored.
bool session::get_peer_traffic(uint32_t peer_id, traffic_block& tx, traffic_block& rx, uint32_t) {
    peer* p = m_members->find_peer(peer_id);
    if (!p)
        return false;
    // The packet thread counts traffic under the tap lock.
    tap_lock::guard g(m_tap_lock);
    // Both directions are copied under one hold of the lock, so the two blocks belong to the same
    // moment.
    tx = p->tx;
    rx = p->rx;
    return true;
}

void session::change_info(const bytes& payload) {
    fdl_assert_on_loop(0, "session::change_info");
    // The cast keeps bytes from 0x80 up positive: a first byte of 0xFF is logged as 255, which
    // stays distinct from the -1 of an empty payload.
    log_printf("ses: change_info() %d\n", payload.empty() ? -1 : static_cast<uint8_t>(payload[0]));
    bytes m = message(msg::own_info);
    m += payload;
    send_to_server(m, true);
}

void session::set_own_bits() {
    fdl_assert_on_loop(0, "session::set_own_bits");
    bytes m = message(msg::own_info);
    put_u8(m, itag::bits);
    // These are the configured bits alone; the extra ones that send_sync() ORs in are not added,
    // and m_flags is left as it is.
    put_u32(m, m_cfg.bits());
    send_to_server(m);
}

void session::set_status_text() {
    fdl_assert_on_loop(0, "session::set_status_text");
    // The listener is told in every state, the server only when online. A text set earlier is
    // caught up by on_sync(), which compares it with m_status_sent.
    m_cb->on_state_changed();
    if (state == st_online)
        send_status();
}

void session::send_status() {
    bytes m = message(msg::own_info);
    // Remembered so that on_sync() can tell whether the text has changed since it was last sent
    // and skip the message if not.
    m_status_sent = m_cfg.status_text();
    put_u8(m, itag::status);
    put_blob(m, m_status_sent);
    send_to_server(m);
}

void session::confirm_join(const bytes& name, uint8_t answer) {
    fdl_assert_on_loop(0, "session::confirm_join");
    bytes m = message(msg::join_confirm);
    put_blob(m, name);
    put_u8(m, answer);
    send_to_server(m);
}

void session::send_via_server(uint32_t peer_id, const bytes& blob) {
    fdl_assert_on_loop(0, "session::send_via_server");
    bytes m = message(msg::relay);
    put_u32(m, peer_id);
    put_blob(m, blob);
    send_to_server(m);
}

bool session::any_peer_ghost() { return m_members->any_peer_in(ps_ghost); }
bool session::any_peer_in_state_6() { return m_members->any_peer_in(ps_relay_slow); }
bool session::any_peer_in_state_4() { return m_members->any_peer_in(ps_refused); }
bool session::any_network_marked() { return m_members->any_network_marked(); }
bool session::is_network(const network* n) { return m_members->is_network(n); }

void session::list_peers(std::set<uint32_t>& out) {
    // Earlier contents of the set are dropped, so the result is exactly the current table. The ids
    // are copies and stay usable when the table changes later.
    out.clear();
    for (const auto& [id, p] : m_members->peers())
        out.insert(id);
}

void session::list_networks(std::set<bytes>& out) {
    out.clear();
    for (const auto& [name, n] : m_members->networks())
        out.insert(name);
}

// Gives access to the record itself, not a copy, and null for an unknown id. Fields shared with
// the packet thread, such as blocked, tx and rx, need the tap lock.
peer* session::get_peer(uint32_t peer_id) { return m_members->find_peer(peer_id); }
network* session::get_network(const bytes& name) { return m_members->find_network(name); }

void session::set_network_field(const bytes& name, uint32_t value) {
    if (network* n = m_members->find_network(name))
        n->ui_word = value;
}

void session::set_peer_field(uint32_t peer_id, uint32_t value) {
    if (peer* p = m_members->find_peer(peer_id))
        p->ui_word = value;
}

// Assigning a fresh block resets every field to its initial value, including fields added later.
// No lock is taken here, so for a peer in use the caller must hold the tap lock.
void clear_traffic_counters(traffic_block& b) { b = traffic_block{}; }

// The packet path of the adapter belongs to the datagram part of the engine.
void session::on_tap_ip4(uint8_t link, const uint8_t* pkt, size_t len, peer* to) {
    // Packets come in with both locks already held, so nothing is locked per packet here.
    fdl_assert_held(1, "session::on_tap_ip4");
    m_tap_lock.assert_held("session::on_tap_ip4");
    m_tunnels->path().on_tap_ip4(link, pkt, len, to);
}
void session::on_tap_ipx(uint8_t link, const uint8_t* pkt, size_t len, peer* to) {
    fdl_assert_held(1, "session::on_tap_ipx");
    m_tap_lock.assert_held("session::on_tap_ipx");
    m_tunnels->path().on_tap_ipx(link, pkt, len, to);
}
void session::on_tap_round_begin() {
    fdl_assert_held(1, "session::on_tap_round_begin");
    // The tap lock must be free here, the reverse of the packet calls: a caller takes it after
    // this returns and lets it go before on_tap_round_end().
    m_tap_lock.assert_not_held("session::on_tap_round_begin");
    m_tunnels->begin_round();
}
void session::on_tap_round_end() {
    fdl_assert_held(1, "session::on_tap_round_end");
    m_tap_lock.assert_not_held("session::on_tap_round_end");
    m_tunnels->end_round();
}

} // namespace tv
