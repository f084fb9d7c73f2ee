// Two engines paired over direct UDP while the test mediation server restarts: the tunnel carries
// packets across each client's new login until the server pairs the two anew, and a peer kept
// across a new login goes when the restarted server no longer lists it.
#include "engine/login_keys.h"
#include "engine/peer_life.h"
#include "engine/session.h"
#include "tests/engine/client_keys.h"
#include "tests/engine/pke_pair.h"
#include "tests/mediator/mediator.h"
#include "tests/support/child_process.h"
#include "tests/support/engine_fakes.h"
#include "tests/support/run_loop.h"
#include "tests/support/test_clock.h"
#include "transport/rsa.h"
#include "transport/sa.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace tv::test {
namespace {

// An adapter with a peer table, as the read path routes by it, and the packets written to the
// system.
struct packet_tap : fake_tap {
    std::map<uint32_t, peer*> table;
    std::vector<bytes> written;
    void add_l3_peer(uint32_t addr, peer* p) override { table[addr] = p; }
    void remove_l3_peers(uint32_t addr) override {
        if (addr == 0)
            table.clear();
        else
            table.erase(addr);
    }
    void write_ip4(uint8_t, const uint8_t* pkt, size_t len, bool) override {
        written.emplace_back(reinterpret_cast<const char*>(pkt), len);
    }
};

struct removals : ses_cb {
    std::vector<uint32_t> removed;
    void on_peer_removed(peer* p) override { removed.push_back(p->id); }
};

struct client {
    client_keys ck;
    fake_settings cfg;
    packet_tap tp;
    removals cb;
    std::unique_ptr<session> s;

    client(const bytes& server_record, uint16_t port) : ck(server_record) {
        cfg.host = "127.0.0.1";
        cfg.port = port;
        cfg.online_nets = {"lan"};
        s = std::make_unique<session>(cfg, *ck.keys);
        s->set_tap(&tp);
        s->set_ses_cb(&cb);
        s->start(0);
    }
    ~client() {
        s->go_offline();
        s->set_ses_cb(nullptr);
    }
    uint32_t id() const { return cfg.id; }
    peer* peer_of(const client& other) { return s->get_peer(other.id()); }
    uint32_t state_of(const client& other) {
        peer* p = peer_of(other);
        return p ? p->state : 0;
    }
    std::optional<uint32_t> spi_of(const client& other) {
        peer* p = peer_of(other);
        if (!p || !p->primary_sa)
            return std::nullopt;
        return p->primary_sa->local_spi();
    }
    // Hands one packet for the other client to the engine as the adapter's read path would:
    // through the adapter's peer table. False when the table has no entry for it.
    bool send_to(const client& other) {
        auto it = tp.table.find(other.id());
        if (it == tp.table.end())
            return false;
        bytes pkt = ip4_packet(id(), other.id());
        fdl_guard loop1(1);
        tap_lock::guard table(s->table_lock());
        s->on_tap_ip4(1, reinterpret_cast<const uint8_t*>(pkt.data()), pkt.size(), it->second);
        return true;
    }
};

class relogin_fx : public ::testing::Test {
protected:
    void SetUp() override {
        fdl_init();
        ASSERT_TRUE(start_server(first));
        a = login();
        b = login();
        ASSERT_TRUE(a && b);
        ASSERT_TRUE(
            until([&] { return a->state_of(*b) == ps_direct && b->state_of(*a) == ps_direct; }));
        slow_tick(); // the datagram path learns the own address
        ASSERT_TRUE(flows(*a, *b));
        ASSERT_TRUE(flows(*b, *a));
    }
    void TearDown() override {
        a.reset();
        b.reset();
        first.stop();
        second.stop();
    }
    bool start_server(med::mediator& m) {
        med::mediator::options o;
        o.accounts_file = dir.file("accounts");
        if (&m == &second) {
            o.tcp.port = first.tcp_endpoint().port;
            o.key_record = first.private_key_record();
        }
        if (!m.start(o))
            return false;
        m.with_knobs([](med::knobs& k) {
            k.pairing = med::pair_mode::udp;
            k.auto_join = "lan";
        });
        m.start_thread();
        return true;
    }
    std::unique_ptr<client> login() {
        auto c = std::make_unique<client>(first.key_file_record(), first.tcp_endpoint().port);
        c->s->go_online();
        if (!until([&] { return c->s->state == st_online; }))
            return nullptr;
        return c;
    }
    // Rounds of loop 0 with loop 1 (the UDP socket's reader, the send-queue flush) in between.
    bool until(const std::function<bool()>& pred) {
        return run_until([&] {
            fdl_wait(0, 1);
            return pred();
        });
    }
    // One slow tick of both sessions (the 100 ms part of their timers).
    void slow_tick() {
        clk.advance(100);
        until([] { return true; });
        run_rounds(2);
    }
    // A packet from one client reaches the other's adapter. A packet sent while the two switch to
    // new keys may be lost, as on any network: up to three go, 50 rounds apart, while it waits.
    bool flows(client& from, client& to) {
        const size_t before = to.tp.written.size();
        if (!from.send_to(to))
            return false;
        int rounds = 0, sent = 1;
        return until([&] {
            if (++rounds % 50 == 0 && sent < 3 && from.send_to(to))
                ++sent;
            return to.tp.written.size() > before;
        });
    }
    // Both ends run on keys of their own key exchange.
    bool exchanged(client& c, const client& other) {
        peer* p = c.peer_of(other);
        return p && p->state == ps_direct && p->pke_keyed();
    }
    // The server goes and comes back on the same port with its key and accounts; both clients
    // lose their link and wait to reconnect.
    void restart_server() {
        first.stop();
        ASSERT_TRUE(until([&] { return a->s->state == st_waiting && b->s->state == st_waiting; }));
        ASSERT_TRUE(start_server(second));
    }
    // A change of the machine's addresses brings the client's retry forward to 5 s; the other
    // client still waits its own 60-119 s.
    void log_in_again(client& c) {
        c.s->on_addr_change();
        clk.advance(5000);
        ASSERT_TRUE(until([&] { return c.s->state == st_online && c.s->get_network("lan"); }));
        run_rounds(20); // what the server sends with the network record arrives
    }

    test_clock clk;
    temp_dir dir;
    med::mediator first, second;
    std::unique_ptr<client> a, b;
};

TEST_F(relogin_fx, tunnel_carries_packets_across_a_server_restart_until_the_peers_are_paired_anew) {
    const std::optional<uint32_t> old_spi = a->spi_of(*b);
    ASSERT_TRUE(old_spi);
    restart_server();
    // While the server is away the tunnel is untouched.
    EXPECT_TRUE(flows(*a, *b));
    EXPECT_TRUE(flows(*b, *a));

    // A logs in again while B still waits: A keeps B's tunnel, the same association, as a ghost.
    log_in_again(*a);
    ASSERT_EQ(b->s->state, st_waiting);
    EXPECT_EQ(a->state_of(*b), ps_ghost);
    EXPECT_EQ(a->spi_of(*b), old_spi);
    EXPECT_TRUE(flows(*a, *b));
    EXPECT_TRUE(flows(*b, *a));
    // Its ghost timers keep it: keepalives go out and the peer's packets keep it heard.
    for (int i = 0; i < 50; ++i)
        slow_tick();
    EXPECT_TRUE(flows(*b, *a));
    EXPECT_EQ(a->state_of(*b), ps_ghost);

    // B logs in again: the server pairs the two anew and the new tunnel replaces the kept one.
    log_in_again(*b);
    ASSERT_TRUE(
        until([&] { return exchanged(*a, *b) && exchanged(*b, *a) && a->spi_of(*b) != old_spi; }));
    EXPECT_TRUE(flows(*a, *b));
    EXPECT_TRUE(flows(*b, *a));
    EXPECT_TRUE(a->cb.removed.empty());
}

TEST_F(relogin_fx, link_loss_makes_ghosts_that_time_out_when_the_peer_falls_silent) {
    first.stop();
    ASSERT_TRUE(until([&] { return a->s->state == st_waiting && b->s->state == st_waiting; }));
    // Both ends keep the working tunnel as a ghost at once.
    EXPECT_EQ(a->state_of(*b), ps_ghost);
    EXPECT_EQ(b->state_of(*a), ps_ghost);
    EXPECT_TRUE(a->s->any_peer_ghost());
    EXPECT_TRUE(flows(*a, *b));
    // B goes away without a word: A's ghost turns zombi 10 s after B was last heard (or after
    // its start, which counts as heard 16 s ahead) and is resolved 16 s after it.
    b->s->go_offline();
    peer* p = a->peer_of(*b);
    ASSERT_NE(p, nullptr);
    const uint64_t heard = p->last_receive;
    ASSERT_GE(heard, clk.now_ms());
    clk.set(heard + zombi_ms - 200);
    slow_tick();
    EXPECT_EQ(p->zombi, 0);
    clk.set(heard + zombi_ms - 100);
    slow_tick();
    EXPECT_EQ(p->zombi, 1);
    EXPECT_EQ(a->state_of(*b), ps_ghost);
    clk.set(heard + ghost_timeout_ms - 200);
    slow_tick();
    EXPECT_EQ(a->state_of(*b), ps_ghost);
    clk.set(heard + ghost_timeout_ms - 100);
    slow_tick();
    // Its networks wait for the next login: the record stays, without a tunnel.
    EXPECT_EQ(a->state_of(*b), ps_no_network);
    EXPECT_EQ(a->spi_of(*b), std::nullopt);
    EXPECT_EQ(a->tp.table.count(b->id()), 0u);
}

TEST_F(relogin_fx, kept_peer_goes_when_the_restarted_server_no_longer_lists_it) {
    // The server comes back without B's account: its network no longer lists B.
    std::map<uint32_t, med::account> accounts = med::decode_accounts(dir.read("accounts"));
    ASSERT_EQ(accounts.erase(b->id()), 1u);
    dir.write("accounts", med::encode_accounts(accounts));
    restart_server();
    log_in_again(*a);
    EXPECT_EQ(a->peer_of(*b), nullptr);
    EXPECT_EQ(a->tp.table.count(b->id()), 0u);
    EXPECT_EQ(a->cb.removed, std::vector<uint32_t>{b->id()});
    EXPECT_FALSE(a->send_to(*b));
}

} // namespace
} // namespace tv::test
