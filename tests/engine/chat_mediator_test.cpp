// Two engines paired over direct UDP by the test mediation server talk through the control
// interface: long chat texts arrive once and in order, the peer bits agree on compression which
// the datagram path then uses, a message for a peer that leaves is dropped, and the peer record
// reaches the crypto trace.
#include "engine/login_keys.h"
#include "engine/membership.h"
#include "engine/session.h"
#include "tests/engine/client_keys.h"
#include "foundation/text.h"
#include "tests/engine/log_capture.h"
#include "tests/engine/pke_pair.h"
#include "tests/mediator/mediator.h"
#include "tests/support/child_process.h"
#include "tests/support/engine_fakes.h"
#include "tests/support/run_loop.h"
#include "tests/support/test_clock.h"
#include "transport/rsa.h"
#include "transport/sa.h"

#include <gtest/gtest.h>

#include <thread>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <memory>
#include <vector>

namespace tv::test {
namespace {

// An adapter with a peer table, as the read path routes by it, and the packets written to it.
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

// The user interface's view: chat texts and peer payloads as they are handed over, by peer.
struct chat_window : ses_cb {
    std::map<uint32_t, std::vector<bytes>> texts, payloads;
    void on_message(peer* p, msg_reader& text, uint32_t) override {
        texts[p->id].emplace_back(text.take(text.remaining()));
    }
    void on_peer_payload(peer* p, msg_reader& payload, uint32_t) override {
        payloads[p->id].emplace_back(payload.take(payload.remaining()));
    }
};

struct chat_settings : fake_settings {
    uint32_t pbits = 1; // PeerBits: compression allowed
    uint32_t peer_bits() override { return pbits; }
    int key_looks = 0; // lookups in the key cache
    bool get_peer_key(uint32_t p, bytes& rec) override {
        ++key_looks;
        return fake_settings::get_peer_key(p, rec);
    }
};

struct client {
    client_keys ck;
    chat_settings cfg;
    packet_tap tp;
    chat_window cb;
    std::unique_ptr<session> s;

    client(const bytes& server_record, uint16_t port, uint32_t peer_bits) : ck(server_record) {
        cfg.host = "127.0.0.1";
        cfg.port = port;
        cfg.online_nets = {"lan"};
        cfg.pbits = peer_bits;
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
    bool keyed_with(const client& other) {
        peer* p = peer_of(other);
        return p && p->state >= ps_direct && p->state <= ps_relay_fast && p->pke_keyed();
    }
    // The joined text the chat window shows for the other client.
    bytes shown(const client& other) {
        bytes out;
        for (const bytes& piece : cb.texts[other.id()])
            out += (!piece.empty() && piece[0] == '\x02') ? piece.substr(1) : piece;
        return out;
    }
};

// A peer payload of kind 1, as the user interface queues its messages.
bytes item(const std::string& text) { return bytes(1, '\x01') + text; }

bytes long_text(size_t n, char base) {
    bytes t;
    for (size_t i = 0; i < n; ++i)
        t.push_back(char(base + i % 23));
    return t;
}

class chat_fx : public ::testing::Test {
protected:
    void SetUp() override {
        fdl_init();
        log_crypto_setup(true, dir.file("crypto.log"));
        med::mediator::options o;
        ASSERT_TRUE(m.start(o));
        m.with_knobs([](med::knobs& k) {
            k.pairing = med::pair_mode::udp;
            k.auto_join = "lan";
        });
        m.start_thread();
    }
    void TearDown() override {
        a.reset();
        b.reset();
        m.stop();
        log_crypto_setup(false, "");
    }
    // Both log in and finish their key exchange; logged_in runs once both are in.
    void pair(uint32_t a_bits = 1, uint32_t b_bits = 1,
              const std::function<void()>& logged_in = nullptr) {
        a = login(a_bits);
        b = login(b_bits);
        ASSERT_TRUE(a && b);
        if (logged_in)
            logged_in();
        // A first message of the exchange may reach a client before its own record of the
        // other one does: the exchange's resends run on the slow tick.
        ASSERT_TRUE(ticks_until([&] { return a->keyed_with(*b) && b->keyed_with(*a); }));
        slow_tick(); // the datagram path learns the own address
    }
    std::unique_ptr<client> login(uint32_t peer_bits) {
        auto c = std::make_unique<client>(m.key_file_record(), m.tcp_endpoint().port, peer_bits);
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
    // One slow tick of both sessions (the 100 ms part of their timers) and what it sends.
    void slow_tick() {
        clk.advance(100);
        until([] { return true; });
        run_rounds(2);
        for (int i = 0; i < 4; ++i)
            fdl_wait(0, 1);
    }
    // Slow ticks until pred holds (the reliable channels move on the session's tick). Each tick
    // first lets the server's thread take every datagram sent so far, so a busy machine slows the
    // test down instead of losing datagrams to the clock.
    // Ticks of the test clock, not time: on a loaded machine a datagram read late costs a repeat,
    // and the repeats back off, so the budget is generous.
    bool ticks_until(const std::function<bool()>& pred) {
        for (int i = 0; i < 1200; ++i) {
            if (pred())
                return true;
            while (!m.udp_quiet())
                std::this_thread::yield();
            for (int k = 0; k < 4; ++k)
                fdl_wait(0, 1); // the clients read what the server relayed
            slow_tick();
        }
        return pred();
    }

    test_clock clk;
    temp_dir dir;
    med::mediator m;
    std::unique_ptr<client> a, b;
};

TEST_F(chat_fx, long_texts_arrive_once_and_in_order_both_ways) {
    pair();
    const bytes to_b = long_text(2500, 'a'), to_a = long_text(1100, 'A');
    a->s->enqueue_rim(b->id(), to_b);
    b->s->enqueue_rim(a->id(), to_a);
    a->s->enqueue_rim(b->id(), "and a short one");
    ASSERT_TRUE(ticks_until(
        [&] { return b->shown(*a) == to_b + "and a short one" && a->shown(*b) == to_a; }));
    // Acknowledged: later ticks repeat nothing and deliver nothing twice.
    ASSERT_TRUE(ticks_until(
        [&] { return a->peer_of(*b)->rim.queue.empty() && b->peer_of(*a)->rim.queue.empty(); }));
    for (int i = 0; i < 5; ++i)
        slow_tick();
    EXPECT_EQ(b->cb.texts[a->id()].size(), 4u); // 1024, 1 + 1024, 1 + 452, then the short one
    EXPECT_EQ(a->cb.texts[b->id()].size(), 2u);
    EXPECT_EQ(b->shown(*a), to_b + "and a short one");
}

TEST_F(chat_fx, long_texts_arrive_once_and_in_order_through_a_relay_that_loses_and_reorders) {
    m.with_knobs([](med::knobs& k) {
        k.pairing = med::pair_mode::udp_relay;
        k.relay_drop_every = 3;
        k.relay_swap = true;
    });
    pair();
    ASSERT_NE(a->peer_of(*b)->state, ps_direct); // through the relay
    const bytes to_b = long_text(6000, 'a'), to_a = long_text(3000, 'A');
    a->s->enqueue_rim(b->id(), to_b);
    b->s->enqueue_rim(a->id(), to_a);
    ASSERT_TRUE(ticks_until([&] {
        return b->shown(*a) == to_b && a->shown(*b) == to_a && a->peer_of(*b)->rim.queue.empty() &&
               b->peer_of(*a)->rim.queue.empty();
    }));
    for (int i = 0; i < 5; ++i)
        slow_tick();
    EXPECT_EQ(b->cb.texts[a->id()].size(), 6u);
    EXPECT_EQ(a->cb.texts[b->id()].size(), 3u);
    EXPECT_EQ(b->shown(*a), to_b);
    const med::relay_stats st = m.relay_counts();
    EXPECT_GT(st.impaired, 0u);
    EXPECT_GT(st.overtaken, 0u);
}

TEST_F(chat_fx, peer_bits_agree_on_compression_which_the_datagram_path_then_uses) {
    const struct {
        uint32_t a_bits, b_bits;
        bool agreed;
    } rows[] = {
        {1, 1, true},
        {1, 0, false},
        {0, 0, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << row.a_bits << "/" << row.b_bits);
        // What the packet thread reads of A's record of B changes only under the tap lock.
        std::unique_ptr<lock_watch> wt;
        pair(row.a_bits, row.b_bits, [&] {
            wt = std::make_unique<lock_watch>(a->s->table_lock());
            wt->probe = [&] {
                peer* p = a->peer_of(*b);
                return p ? std::to_string(p->p2p_bits) + "/" + std::to_string(p->negotiated)
                         : std::string("none");
            };
            wt->arm();
        });
        ASSERT_TRUE(wt);
        peer* ab = a->peer_of(*b);
        peer* ba = b->peer_of(*a);
        // Each side's bits travel over the reliable data channel and are acknowledged.
        ASSERT_TRUE(ticks_until([&] {
            return ab->p2p_bits == row.b_bits && ba->p2p_bits == row.a_bits &&
                   ab->rdd.queue.empty() && ba->rdd.queue.empty() && ab->rdd.send_base == 2 &&
                   ba->rdd.send_base == 2;
        }));
        EXPECT_EQ(wt->unlocked_changes(), 0);
        EXPECT_GT(wt->locked_changes, 0);
        wt.reset();
        EXPECT_EQ((ab->negotiated & neg_compress) != 0, row.agreed);
        EXPECT_EQ((ba->negotiated & neg_compress) != 0, row.agreed);
        ASSERT_TRUE(ab->caps & cap_tagged);
        // A compressible packet: fewer bytes on the wire, the same packet at the other adapter.
        const traffic_block before = ab->tx;
        bytes pkt = ip4_packet(a->id(), b->id(), 1400);
        const size_t seen = b->tp.written.size();
        {
            // As the adapter's read path sends it: on loop 1, under the tap lock.
            fdl_guard loop1(1);
            tap_lock::guard table(a->s->table_lock());
            a->s->on_tap_ip4(1, reinterpret_cast<const uint8_t*>(pkt.data()), pkt.size(),
                             a->tp.table.at(b->id()));
        }
        ASSERT_TRUE(until([&] { return b->tp.written.size() > seen; }));
        EXPECT_EQ(b->tp.written.back(), pkt);
        const uint64_t payload = ab->tx.payload_bytes - before.payload_bytes;
        const uint64_t wire = ab->tx.wire_bytes - before.wire_bytes;
        EXPECT_EQ(payload, pkt.size() + 2);
        if (row.agreed) {
            EXPECT_LT(wire * 10, payload);
        } else {
            EXPECT_EQ(wire, payload);
        }
        a.reset();
        b.reset();
    }
}

// A data item is acknowledged in the pass of loop 0 that received it: the sender, whose first
// repeat may come a quarter second after the item, does not wait for the receiver's next tick.
TEST_F(chat_fx, a_data_item_is_acknowledged_when_it_arrives_not_at_the_next_tick) {
    pair();
    peer* ab = a->peer_of(*b);
    peer* ba = b->peer_of(*a);
    ASSERT_TRUE(ticks_until([&] { return ab->rdd.queue.empty() && ba->rdd.queue.empty(); }));
    const uint32_t next = ba->rdd.rx_next;
    bytes item;
    put_u8(item, 3);
    put_u32(item, 1);
    a->s->queue_peer_message(b->id(), item);
    slow_tick(); // A sends the item at its tick; the clock stands still from here on
    ASSERT_TRUE(until([&] { return ba->rdd.rx_next == next + 1; }));
    EXPECT_FALSE(ba->rdd.ack_owed);
    EXPECT_TRUE(until([&] { return ab->rdd.queue.empty(); }));
    EXPECT_EQ(ab->rdd.queue.size(), 0u);
}

// Once the exchange is over and nothing is owed, both sessions let loop 0 sleep as long as a round
// may; a text or a data item brings the timer's period back until it is acknowledged.
TEST_F(chat_fx, an_idle_tunnel_lets_loop_zero_sleep_until_a_message_needs_the_timer) {
    pair();
    auto wait_ms = [] { return fdl_round_wait_ms(fdl_longest_wait_ms, 0); };
    ASSERT_TRUE(ticks_until([&] { return wait_ms() == fdl_longest_wait_ms; }));
    a->s->enqueue_rim(b->id(), "are you there");
    EXPECT_EQ(wait_ms(), 50);
    ASSERT_TRUE(ticks_until([&] { return a->peer_of(*b)->rim.queue.empty(); }));
    EXPECT_EQ(b->shown(*a), "are you there");
    ASSERT_TRUE(ticks_until([&] { return wait_ms() == fdl_longest_wait_ms; }));
    bytes item;
    put_u8(item, 3);
    put_u32(item, 1);
    b->s->queue_peer_message(a->id(), item);
    EXPECT_EQ(wait_ms(), 50);
    ASSERT_TRUE(ticks_until([&] { return b->peer_of(*a)->rdd.queue.empty(); }));
    EXPECT_TRUE(ticks_until([&] { return wait_ms() == fdl_longest_wait_ms; }));
}

// An exchange message that needs a key the server was asked for waits for the answer without
// keeping loop 0's timer at its short period or looking in the key cache at every pass; a request
// that went unanswered is made again when it expires, and the key finishes the exchange.
TEST_F(chat_fx, an_exchange_waiting_for_a_peer_key_lets_loop_zero_sleep) {
    m.with_knobs([](med::knobs& k) { k.ignore_key_queries = true; });
    a = login(1);
    b = login(1);
    ASSERT_TRUE(a && b);
    auto held = [&] {
        peer* ab = a->peer_of(*b);
        peer* ba = b->peer_of(*a);
        return ab && ba && (!ab->pke_early.empty() || !ba->pke_early.empty());
    };
    ASSERT_TRUE(ticks_until(held));
    auto wait_ms = [] { return fdl_round_wait_ms(fdl_longest_wait_ms, 0); };
    for (int i = 0; i < 4; ++i)
        slow_tick();
    const int looks = a->cfg.key_looks + b->cfg.key_looks;
    int short_waits = 0;
    for (int i = 0; i < 20; ++i) {
        until([] { return true; });
        short_waits += wait_ms() <= 50 ? 1 : 0;
    }
    EXPECT_EQ(short_waits, 0);
    for (int i = 0; i < 5; ++i)
        slow_tick();
    EXPECT_EQ(a->cfg.key_looks + b->cfg.key_looks, looks);
    EXPECT_TRUE(held());

    m.with_knobs([](med::knobs& k) { k.ignore_key_queries = false; });
    clk.advance(membership::key_request_expiry_ms);
    EXPECT_TRUE(ticks_until([&] { return a->keyed_with(*b) && b->keyed_with(*a); }));
}

TEST_F(chat_fx, a_peer_without_reliable_chat_gets_one_datagram_of_bounded_size) {
    pair();
    log_capture logs;
    a->peer_of(*b)->caps &= ~cap_rim;
    a->s->enqueue_rim(b->id(), bytes(chat_max_text + 1, 'x'));
    EXPECT_EQ(logs.count("ses: chat of 16385 bytes for " + ip_to_str(b->id()) + " refused").written,
              1u);
    const bytes text = long_text(3000, 'a');
    a->s->enqueue_rim(b->id(), text);
    EXPECT_TRUE(a->peer_of(*b)->rim.queue.empty());
    ASSERT_TRUE(until([&] { return !b->cb.texts[a->id()].empty(); }));
    EXPECT_EQ(b->cb.texts[a->id()], std::vector<bytes>{text}); // whole, not in pieces
}

TEST_F(chat_fx, a_message_for_a_peer_that_leaves_is_dropped_with_a_log_line) {
    pair();
    log_capture logs;
    // B goes; A has not heard of it yet when it sends, so the pieces wait for an acknowledgement.
    b->s->go_offline();
    a->s->enqueue_rim(b->id(), long_text(1500, 'a'));
    peer* ab = a->peer_of(*b);
    ASSERT_NE(ab, nullptr);
    ASSERT_EQ(ab->rim.queue.size(), 2u);
    ASSERT_TRUE(until([&] {
        peer* p = a->peer_of(*b);
        return !p || p->state < ps_direct;
    }));
    slow_tick();
    EXPECT_EQ(logs.count(ip_to_str(b->id()) + " left: 2 rim pieces").written, 1u);
    peer* p = a->peer_of(*b);
    if (p) {
        EXPECT_TRUE(p->rim.queue.empty());
    }
    // Later texts for it are dropped at once.
    a->s->enqueue_rim(b->id(), "anyone?");
    EXPECT_GE(logs.count("no tunnel, 7 bytes dropped").written, 1u);
}

// B loses its server link and logs in again while A still has it: the server pairs the two anew,
// and one end dropped its channels with the old tunnel while the other kept them. Both must start
// from the same numbers, or nothing of B's reaches A and A's next texts are taken as repeats.
TEST_F(chat_fx, texts_and_data_items_flow_both_ways_after_a_quick_new_login) {
    pair();
    // Both channels move on from their first numbers.
    for (int i = 0; i < 3; ++i) {
        a->s->enqueue_rim(b->id(), "a" + std::to_string(i));
        b->s->enqueue_rim(a->id(), "b" + std::to_string(i));
        bytes item(1, char('0' + i));
        a->s->queue_peer_message(b->id(), item);
        b->s->queue_peer_message(a->id(), item);
    }
    ASSERT_TRUE(ticks_until([&] { return b->shown(*a) == "a0a1a2" && a->shown(*b) == "b0b1b2"; }));
    ASSERT_TRUE(ticks_until([&] {
        peer* ab = a->peer_of(*b);
        peer* ba = b->peer_of(*a);
        return !reliable_pending(*ab) && !reliable_pending(*ba);
    }));
    const uint32_t old_spi = a->peer_of(*b)->primary_sa->local_spi();

    m.drop_links(b->id());
    ASSERT_TRUE(until([&] { return b->s->state == st_waiting; }));
    b->s->on_addr_change(); // the retry comes 5 s later
    clk.advance(5000);
    ASSERT_TRUE(ticks_until([&] {
        peer* ab = a->peer_of(*b);
        return b->s->state == st_online && ab && ab->primary_sa &&
               ab->primary_sa->local_spi() != old_spi && a->keyed_with(*b) && b->keyed_with(*a);
    }));

    a->s->enqueue_rim(b->id(), "after");
    b->s->enqueue_rim(a->id(), "back");
    a->s->queue_peer_message(b->id(), bytes(1, 'x'));
    b->s->queue_peer_message(a->id(), bytes(1, 'y'));
    EXPECT_TRUE(ticks_until(
        [&] { return b->shown(*a) == "a0a1a2after" && a->shown(*b) == "b0b1b2back"; }));
    EXPECT_TRUE(ticks_until([&] {
        return !reliable_pending(*a->peer_of(*b)) && !reliable_pending(*b->peer_of(*a));
    }));
}

// A user interface asks for a new login a second later and at once sends five texts and five
// data items to a peer: the end that logs in again keeps the peer's tunnel meanwhile, and the
// server pairs the two anew. What was queued arrives after the new pairing, every text and item
// once and in order, whichever end logs in again; and the channels go on from there both ways.
TEST_F(chat_fx, what_is_sent_during_a_quick_new_login_arrives_once_and_in_order) {
    const struct {
        const char* name;
        bool a_logs_in_again;
    } rows[] = {
        {"A logs in again and sends to B", true},
        {"B logs in again and sends to A", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        pair();
        client& again = row.a_logs_in_again ? *a : *b;
        client& other = row.a_logs_in_again ? *b : *a;
        // Both channels move on from their first numbers, both ways.
        for (int i = 0; i < 3; ++i) {
            again.s->enqueue_rim(other.id(), "old" + std::to_string(i));
            other.s->enqueue_rim(again.id(), "old" + std::to_string(i));
            again.s->queue_peer_message(other.id(), item("old" + std::to_string(i)));
            other.s->queue_peer_message(again.id(), item("old" + std::to_string(i)));
        }
        ASSERT_TRUE(ticks_until([&] {
            return !reliable_pending(*a->peer_of(*b)) && !reliable_pending(*b->peer_of(*a));
        }));
        const std::vector<bytes> old_texts{"old0", "old1", "old2"};
        const std::vector<bytes> old_items{item("old0"), item("old1"), item("old2")};
        ASSERT_EQ(other.cb.texts[again.id()], old_texts);
        ASSERT_EQ(other.cb.payloads[again.id()], old_items);
        const uint32_t old_spi = again.peer_of(other)->primary_sa->local_spi();

        again.s->reconnect(1000);
        std::vector<bytes> texts = old_texts, items = old_items;
        for (int i = 0; i < 5; ++i) {
            texts.push_back("chat " + std::to_string(i));
            items.push_back(item("item " + std::to_string(i)));
            again.s->enqueue_rim(other.id(), texts.back());
            again.s->queue_peer_message(other.id(), items.back());
        }
        ASSERT_TRUE(ticks_until([&] {
            peer* p = again.peer_of(other);
            return again.s->state == st_online && p && p->primary_sa &&
                   p->primary_sa->local_spi() != old_spi && again.keyed_with(other) &&
                   other.keyed_with(again);
        }));
        ASSERT_TRUE(ticks_until([&] {
            return !reliable_pending(*a->peer_of(*b)) && !reliable_pending(*b->peer_of(*a));
        }));
        EXPECT_EQ(other.cb.texts[again.id()], texts);
        EXPECT_EQ(other.cb.payloads[again.id()], items);
        // The channels go on from here, both ways.
        again.s->enqueue_rim(other.id(), "after");
        other.s->enqueue_rim(again.id(), "back");
        again.s->queue_peer_message(other.id(), item("after"));
        other.s->queue_peer_message(again.id(), item("back"));
        texts.push_back("after");
        items.push_back(item("after"));
        EXPECT_TRUE(ticks_until([&] {
            return !reliable_pending(*a->peer_of(*b)) && !reliable_pending(*b->peer_of(*a));
        }));
        for (int i = 0; i < 5; ++i)
            slow_tick();
        EXPECT_EQ(other.cb.texts[again.id()], texts);
        EXPECT_EQ(other.cb.payloads[again.id()], items);
        EXPECT_EQ(again.cb.texts[other.id()], (std::vector<bytes>{"old0", "old1", "old2", "back"}));
        EXPECT_EQ(again.cb.payloads[other.id()],
                  (std::vector<bytes>{item("old0"), item("old1"), item("old2"), item("back")}));
        a.reset();
        b.reset();
    }
}

TEST_F(chat_fx, the_peer_record_reaches_the_crypto_trace) {
    pair();
    std::vector<std::string> lines;
    {
        std::istringstream in(dir.read("crypto.log"));
        // Each line: day, time and process id, then the text.
        for (std::string l; std::getline(in, l);) {
            size_t at = 0;
            for (int i = 0; i < 3 && at != std::string::npos; ++i)
                at = l.find(' ', at == 0 ? 0 : at + 1);
            lines.push_back(at == std::string::npos ? l : l.substr(at + 1));
        }
    }
    for (const client* c : {a.get(), b.get()}) {
        SCOPED_TRACE(ip_to_str(c->id()));
        // The record's line, then its keying material (60 bytes: three hex lines), then the
        // relay key (none on a direct tunnel).
        const std::string head = "c2s: received PEER, " + ip_to_str(c->id()) + " at ";
        auto it = std::find_if(lines.begin(), lines.end(),
                               [&](const std::string& l) { return l.rfind(head, 0) == 0; });
        ASSERT_NE(it, lines.end());
        ASSERT_GE(lines.end() - it, 6);
        EXPECT_EQ(it[1], "Keymat =");
        EXPECT_EQ(it[2].size() + it[3].size() + it[4].size(), 120u);
        EXPECT_EQ(it[5], "RelayK =");
    }
}

} // namespace
} // namespace tv::test
