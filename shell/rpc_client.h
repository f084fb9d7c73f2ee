// The user interface's end of the service link: stands in for the engine and the configuration, so
// that the window works alike with the engine in its own process and with the service's engine.
#pragma once

#include "engine/network.h"
#include "engine/peer.h"
#include "engine/result_router.h"
#include "engine/session_api.h"
#include "foundation/config.h"
#include "transport/io.h"

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>

namespace tv {

// Implements session_api, config_store and ui_settings for the window: control operations become
// requests to the service, queries are answered from a mirror of the service engine's peers and
// networks and from a copy of its configuration, and the service's notifications become ses_cb and
// result_cb calls. Everything runs on loop 0's thread (the user-interface thread). Waits (init,
// for_each_peer_key) have a limit and serve only the link's own socket; notifications that arrive
// during a wait for a reply are held and handed to the listener at the next pass of loop 0, so the
// window is never called from inside its own call into this object.
class rpc_client final : public session_api,
                         public config_store,
                         public ui_settings,
                         public io_sink {
public:
    enum link_state : uint32_t {
        fresh = 0,
        attached = 1,
        hello_sent = 2,
        accepted = 3,
        ready = 4,
        failed = 5,
    };
    static constexpr uint64_t init_limit_ms = 15000;
    static constexpr uint64_t request_limit_ms = 15000;

    // Where a wait (init, for_each_peer_key) looks: only the link's own socket, or, where the
    // service end runs on the same loop (both ends in one test process), every entry of loop 0.
    enum class wait_scope { own_link, whole_loop };

    explicit rpc_client(wait_scope scope = wait_scope::own_link);
    ~rpc_client() override;
    rpc_client(const rpc_client&) = delete;
    rpc_client& operator=(const rpc_client&) = delete;

    // Opens top, runs the handshake and waits (clock_ms(), at most init_limit_ms) until the link is
    // ready. False when called a second time (nothing changes), or when the link failed or did not
    // become ready in time (the io is closed then; the client stays failed).
    bool init(io* top);

    uint32_t state_no() const { return m_state; }
    // Why the link failed: "closed", "syntax", "rc_init", "rc_sync", "no_config" (the sync ended
    // without the service's configuration) or "time-out"; empty while up.
    const std::string& failure() const { return m_failure; }
    int32_t failure_code() const { return m_code; }
    // Bytes handed to the io so far (length words included).
    uint64_t bytes_sent() const { return m_sent; }
    // Sends a save that request_save asked for and that has not gone out yet.
    void flush_save();
    // The service's per-peer record of a peer as this copy holds it, created from the default one.
    peer_info& lookup_peer_info(uint32_t addr);

    // session_api
    void set_ses_cb(ses_cb* cb) override;
    void set_result_cb(result_cb* cb) override;
    result_cb& result_listener() override { return m_results.listener(); }
    void start(uint8_t) override {} // the service started its engine itself
    void go_online() override;
    void reconnect(uint32_t delay_ms) override;
    void go_offline() override;
    uint32_t close_gui() override;
    void create_network(const bytes& name, const bytes& password) override;
    void change_network(const bytes& name, const bytes& payload) override;
    void join_network(const bytes& name, const bytes& password, uint8_t approval) override;
    void send_netop(const bytes& name, uint8_t op) override;
    void query_network(const bytes& name) override;
    void req_nickname(uint32_t peer_id) override;
    void req_public_key(uint32_t peer_id) override;
    void reset_peer(uint32_t peer_id) override;
    void resolve_ghost(uint32_t peer_id) override;
    void set_peer_flag(uint32_t peer_id, uint8_t value) override;
    bool get_peer_traffic(uint32_t, traffic_block&, traffic_block&, uint32_t) override {
        return false; // the counters stay in the service
    }
    uint32_t get_flags() override { return m_flags; }
    void change_info(const bytes& payload) override;
    void set_own_bits() override;
    void set_status_text() override;
    void confirm_join(const bytes& name, uint8_t answer) override;
    void enqueue_rim(uint32_t peer_id, const bytes& text) override;
    void queue_peer_message(uint32_t peer_id, const bytes& data) override;
    void send_via_server(uint32_t peer_id, const bytes& blob) override;
    bool any_peer_ghost() override { return any_peer_in(ps_ghost); }
    bool any_peer_in_state_6() override { return any_peer_in(ps_relay_slow); }
    bool any_peer_in_state_4() override { return any_peer_in(ps_refused); }
    bool any_network_marked() override;
    bool is_network(const network* n) override;
    void list_peers(std::set<uint32_t>& out) override;
    void list_networks(std::set<bytes>& out) override;
    peer* get_peer(uint32_t peer_id) override;
    network* get_network(const bytes& name) override;
    void set_network_field(const bytes& name, uint32_t value) override;
    void set_peer_field(uint32_t peer_id, uint32_t value) override;

    // config_store
    bool get_peer_key(uint32_t, bytes&) override { return false; } // no key cache here
    void put_peer_key(uint32_t, const bytes&) override {}
    void delete_peer_key(uint32_t addr) override;
    void for_each_peer_key(peer_key_visitor& v) override;
    bool in_peer_routes(uint32_t, uint32_t) override { return true; }
    // Asks for one configuration record to the service; every request made before the next pass
    // of loop 0 (or, during the handshake, before the link is ready) goes out as that one record.
    void request_save() override;

    // ui_settings
    bool has_startup_link() override;
    void create_startup_link() override;
    void remove_startup_link() override;
    uint32_t get_last_message(std::string_view network) override;
    void set_last_message(std::string_view network, uint32_t value) override;

    // io_sink
    void on_ready() override;
    void on_read(bytes& data) override;
    void on_close() override { on_error("closed", 0); }
    void on_error(const char* tag, int32_t code) override;

private:
    void send(const bytes& msg);
    // Sends a request that the service answers with a result code.
    void send_asked(const bytes& msg);
    // Waits for a reply with the opcode; true when it came while the link stayed ready.
    bool request(const bytes& msg, uint8_t opcode);
    // Runs one message; a decoding failure ends the link.
    void dispatch(std::string_view msg);
    void handle(std::string_view msg);
    void on_peer(std::string_view msg);
    void on_network(std::string_view msg);
    void apply_config(std::string_view msg);
    // Hands the messages held during a wait to the listener, in order.
    void drain_held();
    void post_drain();
    void schedule_save();
    bool any_peer_in(uint32_t state) const;
    // One step of a wait: the link's own socket, or a pass of loop 0.
    void wait_step();

    wait_scope m_scope;
    io* m_io = nullptr;
    uint32_t m_state = fresh;
    std::string m_failure;
    int32_t m_code = 0;
    uint64_t m_sent = 0;
    ses_cb* m_cb = &no_ses_cb();
    // The result listener and the requests whose answer codes the service still owes. The
    // service passes on only the answers to this link's requests, in the order its engine sent
    // them; a request made while its engine is not logged in is never answered.
    result_router m_results{"rpc: "};
    uint32_t m_flags = 0;
    uint8_t m_awaited = 0;
    bytes m_reply;
    bool m_reply_in = false;
    // A wait for a reply runs: other messages are held (an empty entry stands for the link's end).
    bool m_waiting = false;
    std::deque<bytes> m_held;
    bool m_drain_posted = false;
    bool m_config_in = false;    // the service's configuration record arrived
    // The nickname as the service last knew it: a name changed here goes with the next record.
    bytes m_service_nickname;
    bool m_save_pending = false; // a record is owed to the service
    bool m_save_posted = false;  // its sending is posted to loop 0
    std::map<uint32_t, std::unique_ptr<peer>> m_peers;
    std::map<bytes, std::unique_ptr<network>> m_networks;
    std::map<bytes, uint32_t> m_marks; // last-message mark of each mirrored network
    config m_local;                    // the start-up entry of this machine
    // Work posted to loop 0 checks that this object still lives.
    std::shared_ptr<rpc_client*> m_self;
};

// A plain-text report of a client's view of the service: identity, state, networks and peers, one
// per line in a fixed order, so that two views of the same engine compare equal as text.
std::string describe_client(rpc_client& c);

} // namespace tv
