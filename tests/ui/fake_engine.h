// A scripted engine for the user interface's tests and pictures: it implements the engine's
// control interface and the configuration the window reads, keeps networks and peers in memory,
// records every request it gets and plays scenario steps to the installed listeners.
#pragma once

#include "engine/network.h"
#include "engine/peer.h"
#include "engine/session_api.h"
#include "foundation/config.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tv {

class fake_config final : public config_store, public ui_settings {
public:
    bool get_peer_key(uint32_t, bytes&) override { return false; }
    void put_peer_key(uint32_t, const bytes&) override {}
    void delete_peer_key(uint32_t) override {}
    void for_each_peer_key(peer_key_visitor&) override {}
    bool in_peer_routes(uint32_t, uint32_t) override { return false; }
    void request_save() override { ++saves; }
    bool has_startup_link() override { return false; }
    void create_startup_link() override {}
    void remove_startup_link() override {}
    uint32_t get_last_message(std::string_view n) override { return last_messages[std::string(n)]; }
    void set_last_message(std::string_view n, uint32_t v) override {
        last_messages[std::string(n)] = v;
    }

    int saves = 0;
    std::map<std::string, uint32_t> last_messages;
};

class fake_engine final : public session_api {
public:
    explicit fake_engine(fake_config& cfg) : m_cfg(cfg) {}

    // session_api
    void set_ses_cb(ses_cb* cb) override { m_cb = cb ? cb : &no_ses_cb(); }
    void set_result_cb(result_cb* cb) override { m_rcb = cb ? cb : &no_result_cb(); }
    result_cb& result_listener() override { return *m_rcb; }
    void start(uint8_t) override { log("start"); }
    void go_online() override { log("go_online"); }
    void reconnect(uint32_t delay) override { log("reconnect " + std::to_string(int32_t(delay))); }
    void go_offline() override;
    uint32_t close_gui() override { return m_cb->on_close_gui(); }
    void create_network(const bytes& n, const bytes&) override { log("create_network " + n); }
    void change_network(const bytes& n, const bytes& p) override {
        log("change_network " + n);
        changes.push_back({n, p});
    }
    void join_network(const bytes& n, const bytes&, uint8_t approval) override {
        log("join_network " + n + (approval ? " approval" : ""));
    }
    void send_netop(const bytes& n, uint8_t op) override {
        log("send_netop " + n + " " + std::to_string(op));
    }
    void query_network(const bytes& n) override { log("query_network " + n); }
    void req_nickname(uint32_t id) override { log("req_nickname " + hex(id)); }
    void req_public_key(uint32_t id) override { log("req_public_key " + hex(id)); }
    void reset_peer(uint32_t id) override { log("reset_peer " + hex(id)); }
    void resolve_ghost(uint32_t id) override { log("resolve_ghost " + hex(id)); }
    void set_peer_flag(uint32_t id, uint8_t v) override {
        log("set_peer_flag " + hex(id) + " " + std::to_string(v));
    }
    bool get_peer_traffic(uint32_t id, traffic_block& tx, traffic_block& rx, uint32_t) override;
    uint32_t get_flags() override { return flags; }
    void change_info(const bytes& p) override {
        log("change_info");
        infos.push_back(p);
    }
    void set_own_bits() override { log("set_own_bits"); }
    void set_status_text() override { log("set_status_text " + m_cfg.status); }
    void confirm_join(const bytes& n, uint8_t a) override {
        log("confirm_join " + n + " " + std::to_string(a));
    }
    void enqueue_rim(uint32_t id, const bytes& m) override { sent("enqueue_rim", id, m); }
    void queue_peer_message(uint32_t id, const bytes& m) override {
        sent("queue_peer_message", id, m);
    }
    void send_via_server(uint32_t id, const bytes& m) override { sent("send_via_server", id, m); }
    bool any_peer_ghost() override;
    bool any_peer_in_state_6() override;
    bool any_peer_in_state_4() override;
    bool any_network_marked() override;
    bool is_network(const network* n) override;
    void list_peers(std::set<uint32_t>& out) override;
    void list_networks(std::set<bytes>& out) override;
    peer* get_peer(uint32_t id) override;
    network* get_network(const bytes& name) override;
    void set_network_field(const bytes& name, uint32_t v) override;
    void set_peer_field(uint32_t id, uint32_t v) override;

    // Scenario steps: each changes the records and tells the listener as the session would.
    void set_state(uint32_t s);
    network& add_network(const bytes& name, uint32_t owner, bool online, uint32_t perm = 0x4,
                         uint32_t bits = netbit_encrypted);
    // A member with its peer record (state, online in the network, nickname, presence text).
    peer& add_member(const bytes& net, uint32_t id, uint32_t state, bool online,
                     const bytes& nick = {}, const bytes& status = {});
    void add_request(const bytes& net, uint32_t id, const bytes& nick = {});
    // A network as the server lists it at a login: its members' peer records (state, online
    // in it) and the network's whole record are in place before the network is announced.
    struct listed_member {
        uint32_t id, state;
        bool online;
    };
    network& list_network(const bytes& name, uint32_t owner, const std::vector<listed_member>& m);
    void set_peer_state(uint32_t id, uint32_t state);
    void set_peer_online(const bytes& net, uint32_t id, bool online);
    void set_peer_status(uint32_t id, const bytes& status);
    void remove_network(const bytes& name);
    void session_error(uint32_t kind, uint32_t code, uint8_t retryable);
    void result(uint8_t code) { m_rcb->on_result(code); }
    void count_traffic(uint32_t id, uint64_t tx_packets, uint64_t tx_bytes, uint64_t rx_packets,
                       uint64_t rx_bytes, uint64_t last_tick);

    // Every request the engine got, in order ("reset_peer 0a000002").
    std::vector<std::string> calls;
    // The messages of the three chat paths, in order: (call, peer id, payload).
    struct message {
        std::string call;
        uint32_t peer;
        bytes payload;
    };
    std::vector<message> messages;
    // Payloads of the network changes (network, payload) and of the profile changes.
    std::vector<std::pair<bytes, bytes>> changes;
    std::vector<bytes> infos;
    uint32_t flags = 0x1000;
    std::map<bytes, uint32_t> network_fields;
    std::map<uint32_t, uint32_t> peer_fields;
    ses_cb& listener() { return *m_cb; }

private:
    static std::string hex(uint32_t v);
    void log(std::string s) { calls.push_back(std::move(s)); }
    void sent(const char* call, uint32_t id, const bytes& m) {
        log(call + (" " + hex(id)));
        messages.push_back({call, id, m});
    }

    fake_config& m_cfg;
    ses_cb* m_cb = &no_ses_cb();
    result_cb* m_rcb = &no_result_cb();
    std::map<uint32_t, std::unique_ptr<peer>> m_peers;
    std::map<bytes, std::unique_ptr<network>> m_networks;
};

// The scene the pictures show: logged in as 10.77.0.1, two networks; members online direct,
// relayed, unreachable, offline and a ghost, one member waiting for approval, and a member with a
// presence text.
void play_demo_scenario(fake_engine& eng, fake_config& cfg);

} // namespace tv
