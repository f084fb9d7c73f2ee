// Two engines paired over TCP by the test mediation server, through its TCP relay and directly
// (one engine listens, the other connects): reliable chat crosses the tunnel both ways, the peer
// record reaches the crypto trace, and a relay that goes away turns the peers to state 4 until the
// tunnel is made again by itself.
#include "engine/login_keys.h"
#include "engine/session.h"
#include "engine/tcp_tunnels.h"
#include "tests/engine/client_keys.h"
#include "foundation/log.h"
#include "foundation/text.h"
#include "tests/engine/pke_pair.h"
#include "tests/mediator/mediator.h"
#include "tests/support/child_process.h"
#include "tests/support/engine_fakes.h"
#include "tests/support/run_loop.h"
#include "tests/support/test_clock.h"
#include "transport/rsa.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace tv::test {
namespace {

struct table_tap : fake_tap {
    std::map<uint32_t, peer*> table;
    void add_l3_peer(uint32_t addr, peer* p) override { table[addr] = p; }
    void remove_l3_peers(uint32_t addr) override {
        if (addr == 0)
            table.clear();
        else
            table.erase(addr);
    }
};

// Chat texts by peer, and every state a peer was seen in.
struct watcher : ses_cb {
    std::map<uint32_t, bytes> texts;
    std::map<uint32_t, std::set<uint32_t>> states;
    void on_message(peer* p, msg_reader& text, uint32_t) override {
        bytes piece(text.take(text.remaining()));
        texts[p->id] += (!piece.empty() && piece[0] == '\x02') ? piece.substr(1) : piece;
    }
    void on_peer_changed(peer* p) override { states[p->id].insert(p->state); }
};

struct client {
    client_keys ck;
    fake_settings cfg;
    table_tap tp;
    watcher cb;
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
    bool keyed_over_tcp(const client& other, uint32_t state) {
        peer* p = peer_of(other);
        return p && p->state == state && p->tcp && p->tcp->state == tcp_link_ready && !p->udp &&
               p->pke_keyed();
    }
};

bytes long_text(size_t n, char base) {
    bytes t;
    for (size_t i = 0; i < n; ++i)
        t.push_back(char(base + i % 23));
    return t;
}

struct mode_case {
    const char* name;
    med::pair_mode mode;
    uint32_t state; // the peers' state once paired
};

class tcp_pair_fx : public ::testing::TestWithParam<mode_case> {
protected:
    void SetUp() override {
        fdl_init();
        log_crypto_setup(true, dir.file("crypto.log"));
        ASSERT_TRUE(m.start(med::mediator::options{}));
        m.with_knobs([](med::knobs& k) {
            k.pairing = GetParam().mode;
            k.auto_join = "lan";
        });
        m.start_thread();
        a = login();
        b = login();
        ASSERT_TRUE(a && b);
    }
    void TearDown() override {
        a.reset();
        b.reset();
        m.stop();
        log_crypto_setup(false, "");
    }
    std::unique_ptr<client> login() {
        auto c = std::make_unique<client>(m.key_file_record(), m.tcp_endpoint().port);
        c->s->go_online();
        if (!until([&] { return c->s->state == st_online; }))
            return nullptr;
        return c;
    }
    bool until(const std::function<bool()>& pred) {
        return run_until([&] {
            fdl_wait(0, 1);
            return pred();
        });
    }
    void slow_tick() {
        clk.advance(100);
        until([] { return true; });
        run_rounds(2);
        for (int i = 0; i < 4; ++i)
            fdl_wait(0, 1);
    }
    bool ticks_until(const std::function<bool()>& pred) {
        for (int i = 0; i < 300; ++i) {
            if (pred())
                return true;
            slow_tick();
        }
        return pred();
    }
    bool paired() {
        const uint32_t st = GetParam().state;
        return a->keyed_over_tcp(*b, st) && b->keyed_over_tcp(*a, st);
    }
    void chat_both_ways(char base) {
        const bytes to_b = long_text(2500, base), to_a = long_text(1100, char(base + 1));
        const size_t had_b = b->cb.texts[a->id()].size(), had_a = a->cb.texts[b->id()].size();
        a->s->enqueue_rim(b->id(), to_b);
        b->s->enqueue_rim(a->id(), to_a);
        ASSERT_TRUE(ticks_until([&] {
            return b->cb.texts[a->id()].size() == had_b + to_b.size() &&
                   a->cb.texts[b->id()].size() == had_a + to_a.size();
        }));
        EXPECT_EQ(b->cb.texts[a->id()].substr(had_b), to_b);
        EXPECT_EQ(a->cb.texts[b->id()].substr(had_a), to_a);
    }

    test_clock clk;
    temp_dir dir;
    med::mediator m;
    std::unique_ptr<client> a, b;
};

TEST_P(tcp_pair_fx, reliable_chat_crosses_the_tunnel_both_ways) {
    ASSERT_TRUE(ticks_until([&] { return paired(); }));
    chat_both_ways('a');
    // The peer record's trace names the tunnel socket, then the keying material.
    std::istringstream in(dir.read("crypto.log"));
    int records = 0;
    for (std::string l; std::getline(in, l);)
        if (l.find("c2s: received PEER, ") != std::string::npos &&
            l.find(" at conn ") != std::string::npos) {
            ++records;
            std::string next;
            ASSERT_TRUE(std::getline(in, next));
            EXPECT_NE(next.find("Keymat ="), std::string::npos);
        }
    EXPECT_EQ(records, 2);
}

TEST_P(tcp_pair_fx, a_lost_tunnel_turns_the_peers_to_state_4_and_comes_back) {
    ASSERT_TRUE(ticks_until([&] { return paired(); }));
    const uint32_t made = m.relay_counts().pairs_made;
    if (GetParam().mode == med::pair_mode::tcp_relay) {
        m.kill_tcp_relay();
    } else {
        // The listening end's connection goes: the server closes that socket.
        peer* p = a->peer_of(*b);
        bytes close(1, char(52));
        put_u32(close, p->tcp->first);
        put_u32(close, p->tcp->second);
        m.send_message(a->id(), close);
    }
    // The end that lost its socket turns the peer to state 4 and asks for the pair again with
    // flag 0 (the tunnel died by itself); relayed, both ends do, as the relay cut both streams.
    auto lost_by = [&](const client& c) {
        for (const med::net_event& e : m.net_events())
            if (e.from == c.id() && e.type == 44 && e.code == 0)
                return true;
        return false;
    };
    const bool both = GetParam().mode == med::pair_mode::tcp_relay;
    ASSERT_TRUE(ticks_until([&] {
        return a->cb.states[b->id()].count(ps_refused) && lost_by(*a) &&
               (!both || (b->cb.states[a->id()].count(ps_refused) && lost_by(*b)));
    }));
    // The pair is made again, and the tunnel is back.
    ASSERT_TRUE(ticks_until([&] { return m.relay_counts().pairs_made > made && paired(); }));
    chat_both_ways('k');
}

INSTANTIATE_TEST_SUITE_P(
    modes, tcp_pair_fx,
    ::testing::Values(mode_case{"relay", med::pair_mode::tcp_relay, ps_relay_fast},
                      mode_case{"direct", med::pair_mode::tcp_direct, ps_direct}),
    [](const auto& tp) { return std::string(tp.param.name); });

} // namespace
} // namespace tv::test
