// The engine's control interface (session_api) and its two listener interfaces (ses_cb, result_cb).
#pragma once

#include "foundation/bytes.h"

#include <cstdint>
#include <set>

namespace tv {

class peer;
class network;
struct sys_message;
struct traffic_block;

// Events of the engine. Implemented by the main window (one process) and by the service end of the
// remote link; installed with session_api::set_ses_cb. Every call comes from loop 0's thread. The
// built-in listener (no_ses_cb) does nothing and answers false or 0.
class ses_cb {
public:
    virtual ~ses_cb() = default;
    virtual void on_state_changed() {}
    // retryable: 1 = the listener may call reconnect, else the session goes offline after the call.
    virtual void on_session_error(uint32_t kind, uint32_t code, uint8_t retryable) {
        (void)kind, (void)code, (void)retryable;
    }
    // true = go offline; false = keep waiting for the adapter without a further deadline.
    virtual bool on_tap_timeout() { return false; }
    virtual void on_peer_added(peer* p) { (void)p; }
    virtual void on_peer_changed(peer* p) { (void)p; }
    virtual void on_peer_removed(peer* p) { (void)p; }
    virtual void on_network_added(network* n) { (void)n; }
    virtual void on_network_changed(network* n) { (void)n; }
    virtual void on_network_removed(network* n) { (void)n; }
    virtual void on_member_unknown(network* n, uint32_t peer_id) { (void)n, (void)peer_id; }
    virtual void on_server_message(const sys_message& m) { (void)m; }
    virtual void on_message(peer* p, msg_reader& text, uint32_t zero) {
        (void)p, (void)text, (void)zero;
    }
    virtual void on_peer_payload(peer* p, msg_reader& payload, uint32_t way) {
        (void)p, (void)payload, (void)way;
    }
    virtual uint32_t on_close_gui() { return 0; }
};

// The server's answer code to the last network request or profile change (1 = success).
class result_cb {
public:
    virtual ~result_cb() = default;
    virtual void on_result(uint8_t code) { (void)code; }
    // The link ended while requests this listener sent were out: their answers will not come.
    virtual void on_no_answer() {}
};

// The built-in listeners that stand in when none is installed.
ses_cb& no_ses_cb();
result_cb& no_result_cb();

// The engine's control interface, implemented by the session and by the remote link's proxy. The
// status fields are read directly by the user interface; only the session writes them.
class session_api {
public:
    virtual ~session_api() = default;

    // Status fields.
    uint32_t state = 1;
    uint8_t substate = 1;
    uint32_t prev_state = 0;
    uint8_t prev_substate = 0;
    uint8_t auto_flag = 0;
    uint32_t io_mode = 0;
    uint8_t proxy_auth_bits = 0;
    bytes host;             // the host being contacted (proxy or server), UTF-8
    uint8_t proxy_flag = 0; // 1 while host names the proxy

    virtual void set_ses_cb(ses_cb* cb) = 0;
    virtual void set_result_cb(result_cb* cb) = 0;
    virtual result_cb& result_listener() = 0;
    // Takes cb out if it is still the installed listener; one installed after it stays.
    void release_result_cb(result_cb* cb) {
        if (&result_listener() == cb)
            set_result_cb(nullptr);
    }
    virtual void start(uint8_t flag) = 0;
    virtual void go_online() = 0;
    virtual void reconnect(uint32_t delay_ms) = 0; // 0xFFFFFFFF = random 60 to 119 s
    virtual void go_offline() = 0;
    virtual uint32_t close_gui() = 0;
    virtual void create_network(const bytes& name, const bytes& password) = 0;
    virtual void change_network(const bytes& name, const bytes& payload) = 0;
    virtual void join_network(const bytes& name, const bytes& password, uint8_t approval) = 0;
    virtual void send_netop(const bytes& name, uint8_t op) = 0;
    virtual void query_network(const bytes& name) = 0;
    virtual void req_nickname(uint32_t peer_id) = 0;
    virtual void req_public_key(uint32_t peer_id) = 0;
    virtual void reset_peer(uint32_t peer_id) = 0;
    virtual void resolve_ghost(uint32_t peer_id) = 0;
    virtual void set_peer_flag(uint32_t peer_id, uint8_t value) = 0;
    virtual bool get_peer_traffic(uint32_t peer_id, traffic_block& tx, traffic_block& rx,
                                  uint32_t unused) = 0;
    virtual uint32_t get_flags() = 0;
    virtual void change_info(const bytes& payload) = 0;
    virtual void set_own_bits() = 0;
    virtual void set_status_text() = 0;
    virtual void reserved_slot() {} // keeps the places of the operations after it
    virtual void confirm_join(const bytes& name, uint8_t answer) = 0;
    virtual void enqueue_rim(uint32_t peer_id, const bytes& text) = 0;
    virtual void queue_peer_message(uint32_t peer_id, const bytes& data) = 0;
    virtual void send_via_server(uint32_t peer_id, const bytes& blob) = 0;
    virtual bool any_peer_ghost() = 0;
    virtual bool any_peer_in_state_6() = 0;
    virtual bool any_peer_in_state_4() = 0;
    virtual bool any_network_marked() = 0;
    virtual bool is_network(const network* n) = 0;
    virtual void list_peers(std::set<uint32_t>& out) = 0;
    virtual void list_networks(std::set<bytes>& out) = 0;
    virtual peer* get_peer(uint32_t peer_id) = 0;
    virtual network* get_network(const bytes& name) = 0;
    virtual void set_network_field(const bytes& name, uint32_t value) = 0;
    virtual void set_peer_field(uint32_t peer_id, uint32_t value) = 0;
    // Whether the server link has so much waiting to go out that whoever hands the engine requests
    // should hold them until it drains (the link fails when its queue overflows).
    virtual bool server_link_busy() { return false; }
};

} // namespace tv
