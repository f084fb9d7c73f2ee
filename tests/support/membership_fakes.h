// A stand-in for the session around the peer and network tables, shared by the membership unit
// tests and the fuzz targets of its handlers.
#pragma once

#include "engine/membership.h"
#include "engine/protocol.h"
#include "engine/tap_lock.h"
#include "foundation/bytes.h"
#include "tests/support/engine_fakes.h"

#include <string>
#include <vector>

namespace tv::test {

// Listener calls as short lines ("peer+ 5.1.0.2", "net~ home", ...), and result codes. A call made
// while the calling thread holds a tap lock breaks the tables' contract (the service's listener
// writes to another process meanwhile): its line says so, and no expected list matches it.
struct member_events : ses_cb, result_cb {
    std::vector<std::string> lines;
    std::vector<uint8_t> results;
    std::vector<sys_message> sys;
    std::vector<std::pair<uint32_t, bytes>> payloads; // way, payload from its kind byte
    int state_changes = 0;

    static std::string id(uint32_t v) { return std::to_string(v); }
    void record(std::string line) {
        if (tap_lock::any_held_by_me())
            line += " (under the tap lock)";
        lines.push_back(std::move(line));
    }
    void on_state_changed() override { ++state_changes; }
    void on_peer_added(peer* p) override { record("peer+ " + id(p->id)); }
    void on_peer_changed(peer* p) override {
        record(p ? "peer~ " + id(p->id) + " " + std::to_string(p->state) : "peer~ -");
    }
    void on_peer_removed(peer* p) override { record("peer- " + id(p->id)); }
    void on_network_added(network* n) override { record("net+ " + n->name); }
    void on_network_changed(network* n) override { record("net~ " + n->name); }
    void on_network_removed(network* n) override { record("net- " + n->name); }
    void on_member_unknown(network* n, uint32_t v) override {
        record("request " + n->name + " " + id(v));
    }
    void on_server_message(const sys_message& m) override { sys.push_back(m); }
    void on_peer_payload(peer*, msg_reader& r, uint32_t way) override {
        payloads.emplace_back(way, bytes(r.buffer().substr(r.pos())));
    }
    void on_result(uint8_t c) override { results.push_back(c); }
};

struct fake_member_host : membership_host {
    fake_settings cfg;
    member_events ev;
    bool link = true;
    uint32_t st = st_online;
    uint32_t flags = 0x1B3004;
    uint64_t now = 1000;
    std::vector<bytes> sent;
    std::vector<uint32_t> key_exchanges;

    bool linked() override { return link; }
    uint32_t session_state() override { return st; }
    void send_to_server(std::string_view m) override { sent.emplace_back(m); }
    ses_cb& listener() override { return ev; }
    result_cb& results() override { return ev; }
    session_settings& settings() override { return cfg; }
    tap_lock lock;
    tap_lock& table_lock() override { return lock; }
    tap* adapter_tap = nullptr;
    tap* adapter() override { return adapter_tap; }
    uint32_t own_flags() override { return flags; }
    void set_own_flags(uint32_t f) override { flags = f; }
    uint64_t now_ms() override { return now; }
    void start_key_exchange(peer& p) override { key_exchanges.push_back(p.id); }
    std::vector<uint32_t> released;
    void release_tunnel(peer& p) override { released.push_back(p.id); }
};

// Joins network "home" with members 200 and 300, as the server's network message would: the
// starting tables of the fuzz targets that feed peer messages.
inline void join_home_with_200_and_300(membership& m) {
    bytes b;
    put_blob(b, "home");
    b += "\x83\x10\x02";
    put_u32(b, 200);
    put_u32(b, 300);
    msg_reader r(b);
    m.on_network(r);
}

} // namespace tv::test
