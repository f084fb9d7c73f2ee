// Feeds the server's peer records for UDP tunnels (message 28) to tunnels wired to peer tables that
// hold one network with two peers, between ticks, peer departures and ghost timeouts.
#include "engine/tunnels.h"
#include "engine/membership.h"
#include "foundation/clock.h"
#include "foundation/fdl.h"
#include "foundation/log.h"
#include "fuzz/records.h"
#include "tests/support/membership_fakes.h"
#include "tests/support/test_clock.h"

#include <cstddef>
#include <cstdint>

namespace {

// The session's side of the tunnels, answered by the peer tables. No socket: nothing leaves the
// process whatever address a record names.
struct table_host : tv::tunnels_host {
    tv::membership& m;
    tv::tap_lock& lock;
    tv::tap* adapter;
    tv::udp_ref no_socket;
    table_host(tv::membership& mm, tv::tap_lock& l, tv::tap* t) : m(mm), lock(l), adapter(t) {}

    tv::peer* tn_find_peer(uint32_t id) override { return m.find_peer(id); }
    void tn_for_each_peer(const std::function<void(tv::peer&)>& fn) override {
        for (auto& [id, p] : m.peers())
            fn(*p);
    }
    tv::tap_lock& tn_lock() override { return lock; }
    tv::tap* tn_tap() override { return adapter; }
    const tv::udp_ref& tn_udp() override { return no_socket; }
    uint32_t tn_own_flags() override { return tv::cap_pke; }
    bool tn_sign(std::string_view d, tv::bytes& sig) override {
        sig = "sig:" + tv::bytes(d);
        return true;
    }
    const tv::rsa_public_key* tn_peer_key(uint32_t) override { return nullptr; }
    void tn_request_key(uint32_t id) override { m.req_public_key(id); }
    void tn_refresh(tv::peer& p) override { m.refresh_peer(p); }
    void tn_changed(tv::peer&) override {}
    void tn_resolve_ghost(uint32_t id) override { m.resolve_ghost(id); }
    void tn_send_bits(tv::peer&) override {}
    void tn_deactivate(tv::peer& p) override { m.deactivate_peer(p); }
    void tn_peer_message(tv::peer&, uint8_t, std::string_view) override {}
    void tn_unpeered(const tv::dg_event&) override {}
    bool tn_log_traffic() override { return false; }
    bool tn_no_udp() override { return false; }
};

// The session's side of the peer tables: a peer that leaves gives its tunnel back.
struct tables_host : tv::test::fake_member_host {
    tv::tunnels* tunnels = nullptr;
    uint64_t now_ms() override { return tv::clock_ms(); }
    void start_key_exchange(tv::peer& p) override {
        if (tunnels)
            tunnels->pke_machine().start(p);
    }
    void release_tunnel(tv::peer& p) override {
        if (tunnels)
            tunnels->unbind(p);
    }
};

const tv::dh_group& group() {
    static const tv::dh_group g;
    return g;
}

} // namespace

// Input: records of [selector u8][length u8][body]. Selectors 0-3: the body is one message 28 for
// the tunnels; 4: a tick (the 100 ms part) 10 s later; 5: peer 300 leaves the network; 6: peer 200
// goes offline (its tunnel is released); 7: every ghost times out.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool once = [] {
        tv::fdl_init();
        tv::log_set_file("");
        return true;
    }();
    (void)once;
    tv::test::test_clock clock;
    tv::test::fake_tap adapter;
    tables_host host;
    host.cfg.id = 100;
    host.adapter_tap = &adapter;
    tv::membership m(host);
    tv::test::join_home_with_200_and_300(m);
    // Peer 200 may run the key exchange, peer 300 may not.
    if (tv::peer* p = m.find_peer(200))
        p->caps |= tv::cap_pke;
    table_host th(m, host.lock, &adapter);
    tv::tunnels t(th, group());
    host.tunnels = &t;
    tv::fuzz::for_each_record(data, size, [&](uint8_t sel, const std::string& body) {
        switch (sel % 8) {
        case 4:
            clock.advance(10000);
            t.tick(clock.now_ms(), true);
            break;
        case 5:
            if (tv::network* n = m.find_network("home"))
                m.remove_member(*n, 300);
            break;
        case 6:
            if (tv::network* n = m.find_network("home"))
                m.member_offline(*n, 200);
            break;
        case 7:
            clock.advance(3600000);
            t.tick(clock.now_ms(), true);
            break;
        default: {
            tv::msg_reader r(body);
            try {
                t.on_h2_peer(r);
            } catch (const tv::parser::err&) {
            }
            break;
        }
        }
    });
    // Loop 1 runs what the tunnels posted while they still exist; the peers leave their tunnels.
    tv::fdl_wait(0, 1);
    {
        tv::tap_lock::guard g(host.lock);
        for (auto& [id, p] : m.peers())
            t.unbind(*p);
    }
    t.tick(clock.now_ms(), false);
    host.tunnels = nullptr;
    return 0;
}
