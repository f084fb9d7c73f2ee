// The server's peer record (message 28) as the tunnels apply it to a peer record.
#include "engine/tunnels.h"
#include "engine/udp_sock.h"
#include "foundation/clock.h"
#include "tests/support/engine_fakes.h"

#include "tests/engine/log_capture.h"
#include "tests/engine/pke_pair.h"
#include "tests/support/test_clock.h"
#include "tests/support/tunnel_fakes.h"

#include <gtest/gtest.h>

#include <functional>

namespace tv::test {
namespace {

// The shared socket host, with keys for the exchange and counts of what the tunnels told it.
struct fake_host : socket_tunnels_host {
    uint32_t own_flags = cap_pke;
    int changed = 0, deactivated = 0, refreshed = 0;
    std::vector<uint32_t> resolved;
    int changed_under_lock = 0; // changes told while the tap lock is held
    std::vector<uint8_t> zombi_when_told;

    uint32_t tn_own_flags() override { return own_flags; }
    bool tn_sign(std::string_view d, bytes& sig) override {
        return rsa_sign(test_rsa(1).priv, d, sig);
    }
    const rsa_public_key* tn_peer_key(uint32_t) override { return &test_rsa(2).pub; }
    void tn_refresh(peer&) override { ++refreshed; }
    void tn_changed(peer& p) override {
        ++changed;
        if (lock.held_by_me())
            ++changed_under_lock;
        zombi_when_told.push_back(p.zombi);
    }
    void tn_resolve_ghost(uint32_t id) override { resolved.push_back(id); }
    void tn_deactivate(peer& p) override { ++deactivated, p.primary_sa.reset(); }
};

constexpr uint32_t peer_id = 0x05010002;

bytes h2_peer(uint32_t id, uint32_t spi_i, uint32_t spi_o, const bytes& relay_key, uint32_t rate,
              size_t keymat_len = 60) {
    bytes m;
    put_u32(m, id);
    put_u8(m, 1);
    put_u32(m, 0x0A4D0003);
    put_u16(m, 40001);
    put_u32(m, spi_i);
    put_u32(m, spi_o);
    put_blob(m, bytes(keymat_len, 'K'));
    put_blob(m, relay_key);
    put_u32(m, rate);
    return m;
}

struct tunnels_fixture : ::testing::Test {
    test_clock clock;
    fake_host host;
    tunnels t{host, test_group()};
    peer* p;
    tunnels_fixture() {
        auto rec = std::make_unique<peer>();
        rec->id = peer_id;
        rec->state = ps_reachable;
        p = rec.get();
        host.peers[peer_id] = std::move(rec);
    }
    void apply(const bytes& body) {
        msg_reader r(body);
        t.on_h2_peer(r);
    }
};

TEST_F(tunnels_fixture, peer_record_sets_state_keys_and_relay_mac) {
    const struct {
        const char* name;
        bytes relay_key;
        uint32_t rate;
        uint32_t state;
    } cases[] = {
        {"direct", "", 0x100000, ps_direct},
        {"slow relay", bytes(20, 'r'), 0x1FFFF, ps_relay_slow},
        {"fast relay", bytes(20, 'r'), 0x20000, ps_relay_fast},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        apply(h2_peer(peer_id, 7, 9, c.relay_key, c.rate));
        EXPECT_EQ(p->state, c.state);
        ASSERT_TRUE(p->primary_sa);
        EXPECT_TRUE(p->primary_sa->keyed());
        EXPECT_EQ(p->primary_sa->local_spi(), 7u);
        EXPECT_EQ(p->primary_sa->remote_spi(), 9u);
        EXPECT_EQ(p->relay_mac != nullptr, !c.relay_key.empty());
        EXPECT_EQ(p->udp_addr, 0x0A4D0003u);
        EXPECT_EQ(p->udp_port, 40001);
        EXPECT_EQ(p->keepalive_now, 1);
        EXPECT_EQ(t.path().find_spi(7), p);
    }
}

TEST_F(tunnels_fixture, key_exchange_starts_only_when_both_sides_allow_it) {
    const struct {
        const char* name;
        uint32_t caps, own;
        bool started;
    } cases[] = {
        {"both", cap_pke, cap_pke, true},
        {"peer lacks it", 0, cap_pke, false},
        {"own flags lack it", cap_pke, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        p->pke_sa.reset();
        p->caps = c.caps;
        host.own_flags = c.own;
        apply(h2_peer(peer_id, 9, 7, "", 0));
        EXPECT_EQ(p->pke_sa != nullptr, c.started);
        if (c.started) {
            EXPECT_EQ(p->pke_role, 1); // local SPI 9 > remote 7
        }
    }
}

TEST_F(tunnels_fixture, refused_unknown_and_malformed_records) {
    apply(h2_peer(peer_id, 7, 9, "", 0));
    int changed = host.changed;
    apply(h2_peer(0x05010009, 7, 9, "", 0)); // unknown peer: logged, nothing changes
    EXPECT_EQ(host.changed, changed);
    bytes refused;
    put_u32(refused, peer_id);
    put_u8(refused, 3);
    apply(refused);
    EXPECT_EQ(p->state, ps_refused);
    EXPECT_EQ(host.deactivated, 1);
    bytes trailing = h2_peer(peer_id, 7, 9, "", 0) + "x";
    EXPECT_THROW(apply(trailing), parser::err);
    bytes short_one = h2_peer(peer_id, 7, 9, "", 0);
    short_one.pop_back();
    EXPECT_THROW(apply(short_one), parser::err);
}

TEST_F(tunnels_fixture, a_record_with_short_keying_material_is_dropped_and_costs_only_its_peer) {
    // An association without keys would send in clear and take any datagram under its SPI; the
    // record is dropped with a line, and the server link, which the message came on, stays.
    const struct {
        const char* name;
        bool keyed_before; // the peer has a tunnel from an earlier record
        size_t len;
    } rows[] = {
        {"no keying material, new peer", false, 0},
        {"one byte short, new peer", false, sa::keymat_bytes - 1},
        {"short, keyed peer", true, 20},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        {
            tap_lock::guard g(host.lock);
            t.unbind(*p);
        }
        p->primary_sa.reset();
        p->state = ps_reachable;
        if (row.keyed_before)
            apply(h2_peer(peer_id, 7, 9, "", 0, sa::keymat_bytes));
        const int changed = host.changed;
        log_capture logs;
        EXPECT_NO_THROW(apply(h2_peer(peer_id, 8, 10, "", 0, row.len)));
        EXPECT_EQ(logs.count("received h2_peer for 05010002 with " + std::to_string(row.len) +
                             " bytes of keying material - dropped")
                      .written,
                  1u);
        EXPECT_EQ(host.changed, changed);
        EXPECT_EQ(t.path().find_spi(8), nullptr);
        // A keyed tunnel keeps its keys and index entry; a new peer stays without any.
        EXPECT_EQ(p->state, row.keyed_before ? uint32_t(ps_direct) : uint32_t(ps_reachable));
        EXPECT_EQ(t.path().find_spi(7), row.keyed_before ? p : nullptr);
        EXPECT_EQ(p->primary_sa != nullptr, row.keyed_before);
        if (row.keyed_before) {
            EXPECT_TRUE(p->primary_sa->keyed());
            EXPECT_EQ(p->primary_sa->local_spi(), 7u);
        }
    }
}

TEST_F(tunnels_fixture, a_peers_last_socket_reference_is_given_back_outside_the_tap_lock) {
    // Closing the socket waits for loop 1's pass, and loop 1 waits for the tap lock inside its
    // pass: the last reference must never go while loop 0 holds the tap lock.
    fdl_init();
    lock_watch watch(host.lock);
    host.udp = udp_sock_bind(0x7F000001, 0, false, &t);
    ASSERT_TRUE(host.udp);
    const size_t live = udp_sock::live_count();
    apply(h2_peer(peer_id, 7, 9, "", 0)); // the peer takes a reference
    ASSERT_EQ(p->udp.get(), host.udp.get());
    host.udp.reset(); // the session lets go; the peer's reference is the last
    EXPECT_EQ(udp_sock::live_count(), live);
    watch.probe = [] { return std::to_string(udp_sock::live_count()); };
    watch.arm();
    {
        tap_lock::guard g(host.lock); // as the tables hold it when they deactivate a peer
        t.unbind(*p);
    }
    EXPECT_FALSE(p->udp);
    EXPECT_EQ(watch.locked_changes, 0);
    t.tick(clock_ms(), false); // loop 0's next pass, outside the lock
    EXPECT_EQ(udp_sock::live_count(), live - 1);
    watch.probe = nullptr;
}

TEST_F(tunnels_fixture, a_timed_out_ghost_is_resolved_after_the_peer_loop) {
    apply(h2_peer(peer_id, 7, 9, "", 0));
    uint64_t start = clock.now_ms();
    peer_make_ghost(*p, start);
    while (host.resolved.empty() && clock.now_ms() - start < 40000) {
        clock.advance(100);
        t.tick(clock.now_ms(), true);
    }
    ASSERT_EQ(host.resolved, std::vector<uint32_t>{peer_id});
    EXPECT_EQ(clock.now_ms() - start, 32000u);
    EXPECT_EQ(p->zombi, 1);
}

// The listener hears that a ghost became a zombi once, after the tick let go of the tap lock.
TEST_F(tunnels_fixture, a_ghost_turning_zombi_is_told_outside_the_tap_lock) {
    apply(h2_peer(peer_id, 7, 9, "", 0));
    const uint64_t start = clock.now_ms();
    peer_make_ghost(*p, start);
    host.changed = 0;
    host.zombi_when_told.clear();
    while (!p->zombi && clock.now_ms() - start < 40000) {
        clock.advance(100);
        t.tick(clock.now_ms(), true);
    }
    ASSERT_EQ(p->zombi, 1);
    EXPECT_EQ(host.changed, 1);
    EXPECT_EQ(host.zombi_when_told, std::vector<uint8_t>{1});
    EXPECT_EQ(host.changed_under_lock, 0);
    // Later ticks until the timeout tell nothing more.
    while (host.resolved.empty() && clock.now_ms() - start < 40000) {
        clock.advance(100);
        t.tick(clock.now_ms(), true);
    }
    EXPECT_EQ(host.resolved, std::vector<uint32_t>{peer_id});
    EXPECT_EQ(host.changed, 1);
}

// The tunnels' lock rules: the datagram path's changes of a peer need the tap lock; a key-exchange
// message must not hold it (its signatures and Diffie-Hellman would stall loop 1).
TEST_F(tunnels_fixture, broken_lock_rules_abort) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    apply(h2_peer(peer_id, 7, 9, "", 0));
    const struct {
        const char* name;
        std::function<void()> act;
        const char* message;
    } cases[] = {
        {"unbind without the lock", [&] { t.unbind(*p); }, "not held in tunnels::unbind"},
        {"bind without the lock", [&] { t.bind_udp(*p); }, "not held in tunnels::bind_udp"},
        {"an exchange message under the lock",
         [&] {
             tap_lock::guard g(host.lock);
             t.pke_machine().receive(*p, "");
         },
         "held in pke::receive"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DEATH(c.act(), c.message);
    }
}

} // namespace
} // namespace tv::test
