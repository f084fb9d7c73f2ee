// Crypto beside loop 1: the worker pool, and tunnels whose datagrams the workers seal and open over
// real loopback sockets. Each flow's packets reach the adapter in the order they were sent and
// byte for byte, the replay window stays exact, a datagram whose keys change before its batch
// goes is dropped, and the workers end cleanly.
#include "engine/crypto_pool.h"
#include "engine/tunnels.h"
#include "engine/udp_sock.h"
#include "foundation/fdl.h"
#include "tests/engine/pke_pair.h"
#include "tests/engine/tap_frames.h"
#include "tests/support/engine_fakes.h"
#include "tests/support/tunnel_fakes.h"
#include "tests/support/udp_probe.h"
#include "transport/sa.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <thread>
#include <vector>

namespace tv::test {
namespace {

constexpr uint32_t loopback = 0x7f000001;
constexpr uint32_t id_a = 0x05010001, id_b = 0x05010002, id_c = 0x05010003;

// ---- the pool ----

struct item_log {
    std::vector<std::atomic<int>> runs;
    std::vector<std::atomic<unsigned>> lane;
    explicit item_log(unsigned n) : runs(n), lane(n) {}
    static void item(void* ctx, unsigned i, unsigned l) {
        auto* me = static_cast<item_log*>(ctx);
        me->runs[i].fetch_add(1);
        me->lane[i].store(l);
    }
};

TEST(crypto_pool, every_item_runs_once_in_a_lane_of_the_pool) {
    struct row {
        unsigned workers;
        bool caller_takes;
        unsigned items;
    };
    const row rows[] = {{0, true, 40}, {1, true, 40},  {1, false, 1},  {3, false, 64},
                        {3, true, 2},  {7, false, 33}, {16, true, 100}};
    for (const row& r : rows) {
        crypto_pool pool(r.workers);
        pool.set_caller_takes_items(r.caller_takes);
        EXPECT_EQ(pool.lanes(), r.workers + 1);
        for (int batch = 0; batch < 50; ++batch) {
            item_log log(r.items);
            // Every third batch is announced first, which wakes the workers early; every fifth
            // announcement comes to nothing before it.
            if (batch % 3 == 0)
                pool.expect();
            if (batch % 15 == 0)
                pool.expect_end();
            pool.run(r.items, &item_log::item, &log);
            for (unsigned i = 0; i < r.items; ++i) {
                ASSERT_EQ(log.runs[i].load(), 1) << r.workers << " " << i;
                ASSERT_LT(log.lane[i].load(), pool.lanes());
                if (!r.caller_takes) {
                    ASSERT_NE(log.lane[i].load(), 0u) << "the caller took an item";
                }
            }
        }
        if (!r.caller_takes) {
            EXPECT_EQ(pool.worker_items(), 50u * r.items);
        }
    }
}

// The workers join only while the caller alone would be nearly saturated. The estimate is the
// caller's busy time, with its time in run() replaced by the items' cost alone while the workers
// take part, so it does not fall once they do; between the two thresholds the state stays.
TEST(crypto_demand, the_workers_join_a_saturated_caller_and_leave_one_that_keeps_up) {
    crypto_demand d;
    int64_t now = 1000000000;
    uint64_t waited = 0;
    // ms milliseconds in which the caller's loop waits idle_us of each, and runs one batch of n
    // items that takes it run_us in run(); the state after them.
    auto feed = [&](int ms, uint64_t idle_us, unsigned n, uint64_t run_us) {
        for (int i = 0; i < ms; ++i) {
            const bool shared = d.decide(now, waited);
            d.ran(n, run_us * 1000, !shared);
            now += 1000000;
            waited += idle_us * 1000;
        }
        return d.engaged();
    };
    EXPECT_FALSE(feed(30, 0, 1, 0)) << "nothing learnt of an item's cost yet";
    const struct {
        const char* what;
        uint64_t idle_us, run_us;
        unsigned items;
        bool engaged;
    } rows[] = {
        // Alone, an item costs 2 us: 100 items a millisecond are 200 us of it.
        {"busy 50 %: alone", 500, 200, 100, false},
        {"busy 80 %: still alone", 200, 400, 200, false},
        {"busy 95 %: the workers join", 50, 460, 230, true},
        // With the workers the caller spends 100 us in run() for 230 items and waits 400 us: its
        // other work, 500 us, with the items' 460 us alone instead of its 100 us, is 96 %.
        {"the same rate with the workers: they stay", 400, 100, 230, true},
        {"75 % alone: between the thresholds, they stay", 450, 100, 150, true},
        {"40 % alone: alone again", 600, 200, 100, false},
    };
    for (const auto& row : rows)
        EXPECT_EQ(feed(40, row.idle_us, row.items, row.run_us), row.engaged) << row.what;
    EXPECT_EQ(d.item_ns(), 2000u) << "every batch that ran alone cost 2 us an item";
    // A pause: the first window after it is mostly wait.
    ASSERT_TRUE(feed(40, 50, 230, 460));
    now += 2000000000;
    waited += 2000000000;
    EXPECT_FALSE(d.decide(now, waited));
    // Dearer measurements move the cost slowly (one interrupted batch counts as twice the
    // estimate), cheaper ones quickly.
    d.ran(10, 10 * 18000, true);
    EXPECT_EQ(d.item_ns(), 2125u);
    d.ran(10, 10 * 125, true);
    EXPECT_EQ(d.item_ns(), 625u);
    // One saturated window between quiet ones is a burst the caller carries alone; two in a row
    // bring the workers in. (The windows start at the pause's decision.)
    EXPECT_FALSE(feed(20, 500, 100, 62));
    EXPECT_FALSE(feed(10, 0, 200, 125));
    EXPECT_FALSE(feed(20, 500, 100, 62));
    EXPECT_FALSE(feed(20, 0, 200, 125));
    EXPECT_TRUE(feed(1, 0, 200, 125));
}

TEST(crypto_pool, ends_cleanly_right_after_a_batch_and_without_one) {
    // Workers may still be on their way out of the last batch, spinning or asleep when the pool
    // goes, or woken for a batch that never comes: the destructor waits for each (AddressSanitizer
    // and ThreadSanitizer watch).
    for (int i = 0; i < 200; ++i) {
        crypto_pool pool(3);
        pool.set_caller_takes_items(i % 2 == 0);
        if (i % 3 == 1)
            pool.expect();
        if (i % 4 != 3) {
            item_log log(5);
            pool.run(5, &item_log::item, &log);
            for (unsigned k = 0; k < 5; ++k)
                ASSERT_EQ(log.runs[k].load(), 1);
        }
    }
}

// A posted batch: post() returns while the workers still hold its items, and whatever comes next
// (join, another post, a run, the pool's end) first waits for every one of them; each item runs
// once. The items here wait for the test's word, so a post that waited for them would never
// return.
struct gated_items {
    std::atomic<bool> open{false};
    std::atomic<int> started{0}, ran{0};
    static void item(void* ctx, unsigned, unsigned) {
        auto* me = static_cast<gated_items*>(ctx);
        me->started.fetch_add(1);
        while (!me->open.load())
            std::this_thread::yield();
        me->ran.fetch_add(1);
    }
};

TEST(crypto_pool, a_posted_batch_runs_beside_the_caller_and_ends_before_what_follows) {
    enum class next { join, post, run, end, append };
    for (next then : {next::join, next::post, next::run, next::end, next::append}) {
        SCOPED_TRACE(int(then));
        auto pool = std::make_unique<crypto_pool>(2);
        pool->set_caller_takes_items(false);
        gated_items first;
        pool->post(8, &gated_items::item, &first);
        EXPECT_TRUE(pool->posted());
        while (first.started.load() == 0)
            std::this_thread::yield(); // a worker holds one, and the caller is free
        EXPECT_EQ(first.ran.load(), 0);
        int expected = 8;
        if (then == next::append) {
            // Items added while the workers hold the first ones are taken by them too, and the
            // join waits for those as well.
            EXPECT_TRUE(pool->append(8));
            expected = 16;
        }
        first.open.store(true);
        item_log second(8);
        switch (then) {
        case next::join:
            pool->join();
            break;
        case next::post:
            pool->post(8, &item_log::item, &second);
            EXPECT_EQ(first.ran.load(), 8); // before any of the second's
            pool->join();
            break;
        case next::run:
            pool->run(8, &item_log::item, &second);
            EXPECT_EQ(first.ran.load(), 8);
            break;
        case next::end:
            pool.reset();
            break;
        case next::append:
            pool->join();
            EXPECT_FALSE(pool->append(1)); // nothing is out
            break;
        }
        EXPECT_EQ(first.ran.load(), expected);
        if (pool) {
            EXPECT_FALSE(pool->posted());
            EXPECT_EQ(pool->caller_items(), 0u);
        }
        if (then == next::post || then == next::run) {
            for (unsigned i = 0; i < 8; ++i) {
                EXPECT_EQ(second.runs[i].load(), 1);
            }
        }
    }
}

// Without workers, or while the caller keeps up alone, a post runs its items before it returns.
TEST(crypto_pool, a_batch_not_worth_sharing_is_run_at_once_by_post) {
    struct row {
        unsigned workers, items;
    };
    for (const row& r : {row{0, 20}, row{2, 1}, row{2, 5}}) {
        crypto_pool pool(r.workers);
        item_log log(r.items);
        pool.post(r.items, &item_log::item, &log);
        EXPECT_FALSE(pool.posted());
        for (unsigned i = 0; i < r.items; ++i) {
            EXPECT_EQ(log.runs[i].load(), 1);
        }
        EXPECT_EQ(pool.caller_items(), r.items);
    }
}

// A job beside the batches: the caller goes on while a worker runs it, one at a time, in the order
// given; with the workers not taking part it runs on the caller at once.
struct job_log {
    std::vector<int> order; // written by one job at a time
    std::vector<std::thread::id> threads;
    static void job(void* ctx) {
        auto* me = static_cast<job_log*>(ctx);
        me->order.push_back(int(me->order.size()));
        me->threads.push_back(std::this_thread::get_id());
    }
};

TEST(crypto_pool, jobs_beside_the_batches_run_once_in_order_on_a_worker) {
    // Two channels (the socket's sends, the adapter's writes), each in its own order.
    crypto_pool pool(2);
    pool.set_aside_always(true);
    job_log log[crypto_pool::aside_channels];
    item_log items(40);
    for (int i = 0; i < 600; ++i) {
        const auto ch = crypto_pool::channel(i * 7 % 3 == 0 ? 1 : 0);
        pool.aside(&job_log::job, &log[ch], ch);
        if (i % 20 == 0)
            pool.run(40, &item_log::item, &items); // batches in between take the same workers
    }
    pool.settle();
    ASSERT_EQ(log[0].order.size() + log[1].order.size(), 600u);
    for (const job_log& l : log)
        for (size_t i = 0; i < l.order.size(); ++i) {
            ASSERT_EQ(l.order[i], int(i));
            ASSERT_NE(l.threads[i], std::this_thread::get_id()) << "job " << i;
        }
    EXPECT_EQ(pool.aside_jobs(), 600u);
    EXPECT_EQ(pool.aside_handed(), 600u);
    for (unsigned k = 0; k < 40; ++k)
        ASSERT_EQ(items.runs[k].load(), 30);
}

TEST(crypto_pool, a_worker_beaten_to_the_work_watches_on_for_more) {
    // As a saturated send path hands out a batch: posted, then added to one item at a time while
    // the caller writes the next datagrams, joined, and its system call handed over as a job. Both
    // workers watch; each item and each job goes to one of them, and the other must watch on for
    // the next rather than sleep, or the caller pays a system call to wake it and the next items
    // wait for it.
    crypto_pool pool(2);
    pool.set_caller_takes_items(false); // every item goes to the workers
    pool.set_aside_always(true);
    // No watch runs out here, even on a loaded machine: a worker sleeps only when it chooses to.
    pool.set_min_watch(std::chrono::seconds(1));
    job_log log[crypto_pool::aside_channels]; // one per channel: their jobs may run at once
    constexpr unsigned per_batch = 8;
    item_log items(per_batch);
    constexpr int rounds = 1000;
    const auto caller_work = [] {
        // What the caller does between two hand-overs (writing datagrams, reading the adapter):
        // a few microseconds, well inside the workers' watch.
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(2);
        while (std::chrono::steady_clock::now() < until)
            ;
    };
    for (int i = 0; i < rounds; ++i) {
        pool.post(1, &item_log::item, &items, 0, /*grows=*/true);
        for (unsigned k = 1; k < per_batch; ++k) {
            caller_work();
            ASSERT_TRUE(pool.append(1));
            // A frame written to the adapter meanwhile (on a receiving side, one per joined run).
            pool.aside(&job_log::job, &log[crypto_pool::aside_adapter], crypto_pool::aside_adapter);
        }
        pool.join();
        pool.aside(&job_log::job, &log[crypto_pool::aside_udp], crypto_pool::aside_udp);
        caller_work();
    }
    pool.settle();
    ASSERT_EQ(log[crypto_pool::aside_udp].order.size(), size_t(rounds));
    ASSERT_EQ(log[crypto_pool::aside_adapter].order.size(), size_t(rounds * (per_batch - 1)));
    for (unsigned k = 0; k < per_batch; ++k)
        ASSERT_EQ(items.runs[k].load(), rounds);
    // A worker that slept whenever the other was first slept several times a batch.
    EXPECT_LT(pool.sleeps(), uint64_t(rounds / 4));
}

TEST(crypto_pool, a_job_of_one_channel_does_not_wait_for_the_other_channels) {
    // The adapter's write does not wait behind a send that takes long (a full socket buffer, a
    // preempted worker): it runs on the other worker meanwhile.
    crypto_pool pool(2);
    pool.set_aside_always(true);
    struct slow {
        std::atomic<bool> other_ran{false};
        bool saw_other = false;
        static void job(void* ctx) {
            auto* me = static_cast<slow*>(ctx);
            // Only a failure waits out the minute: the other job normally runs at once.
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!me->other_ran.load() && std::chrono::steady_clock::now() < end)
                std::this_thread::yield();
            me->saw_other = me->other_ran.load();
        }
        static void other(void* ctx) { static_cast<slow*>(ctx)->other_ran.store(true); }
    } s;
    pool.aside(&slow::job, &s, crypto_pool::aside_udp);
    pool.aside(&slow::other, &s, crypto_pool::aside_adapter);
    pool.settle();
    EXPECT_TRUE(s.saw_other);
    EXPECT_EQ(pool.aside_handed(), 2u);
}

TEST(crypto_pool, a_job_runs_on_the_caller_while_the_workers_keep_out) {
    // A fresh pool has not seen the caller saturated, and a pool without workers never does.
    for (unsigned workers : {0u, 2u}) {
        crypto_pool pool(workers);
        job_log log;
        pool.aside(&job_log::job, &log);
        ASSERT_EQ(log.order.size(), 1u); // ran before aside() returned
        EXPECT_EQ(log.threads[0], std::this_thread::get_id());
        EXPECT_EQ(pool.aside_handed(), 0u);
    }
}

TEST(crypto_pool, a_job_handed_over_runs_before_the_pool_ends) {
    for (int i = 0; i < 50; ++i) {
        job_log log;
        {
            crypto_pool pool(1 + unsigned(i % 3));
            pool.set_aside_always(true);
            pool.aside(&job_log::job, &log);
        }
        ASSERT_EQ(log.order.size(), 1u);
    }
}

// ---- tunnels with workers ----

// An adapter that keeps the packets written to it, and whether each came with its TCP checksum
// already checked.
struct recording_tap : fake_tap {
    std::vector<bytes> ip4;
    std::vector<bool> sum_ok;
    void write_ip4(uint8_t, const uint8_t* pkt, size_t len, bool tcp_sum_ok) override {
        ip4.emplace_back(reinterpret_cast<const char*>(pkt), len);
        sum_ok.push_back(tcp_sum_ok);
    }
};

struct tap_host : socket_tunnels_host {
    recording_tap adapter;
    tap* tn_tap() override { return &adapter; }
};

// One client: its tunnels on a loopback socket, its adapter, and the socket reader's entry.
struct node {
    uint32_t id;
    tap_host host;
    std::unique_ptr<tunnels> t;
    fdl_entry reader;
    std::vector<peer*> peers;

    node(uint32_t own, unsigned workers, bool caller_takes = true) : id(own) {
        t = std::make_unique<tunnels>(host, test_group(), workers);
        if (t->pool()) {
            t->pool()->set_caller_takes_items(caller_takes);
            t->pool()->set_aside_always(!caller_takes); // and the send batches go from a worker
        }
        host.udp = udp_sock_bind(loopback, 0, false, t.get());
        t->options().own_addr = own;
        reader.socket = host.udp->fd();
    }
    ~node() {
        {
            tap_lock::guard g(host.lock);
            for (peer* p : peers)
                t->unbind(*p);
        }
        t.reset();
    }
    uint16_t port() const { return host.udp->port(); }
    peer* link(uint32_t peer_id, uint16_t peer_port, uint32_t local_spi, uint32_t remote_spi) {
        peers.push_back(
            add_udp_peer(host, *t, peer_id, loopback, peer_port, local_spi, remote_spi));
        return peers.back();
    }
    // Reads what reached the socket, once the send batches workers may still send have gone (as
    // for any thread that takes loop 1's lock).
    void read() {
        { fdl_guard loop1(1); }
        t->on_event(reader, fdl_readable);
    }
};

// A UDP packet of one flow (its source port), numbered, with a payload that names both.
bytes flow_packet(uint32_t src, uint32_t dst, uint16_t flow, uint32_t number, size_t len) {
    bytes p = ip4_packet(src, dst, len, 17, flow, 9);
    for (size_t k = 28; k < len; ++k)
        p[k] = char(flow * 7 + number * 13 + k);
    if (len >= 32)
        store_be32(p.data() + 28, number);
    return p;
}

// One adapter frame for the peer, on loop 1 under the tap lock as the adapter's read path sends it.
void send_ip4(node& n, peer* to, const bytes& pkt) {
    fdl_guard loop1(1);
    tap_lock::guard g(n.host.lock);
    n.t->path().on_tap_ip4(1, reinterpret_cast<const uint8_t*>(pkt.data()), pkt.size(), to);
}

TEST(crypto_workers, each_flows_packets_arrive_in_order_and_byte_for_byte) {
    struct row {
        unsigned workers;
        bool caller_takes; // false: every datagram is sealed and opened by a worker
    };
    const row rows[] = {{0, true}, {1, false}, {2, true}, {3, false}, {7, false}};
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message()
                     << r.workers << " workers, caller takes " << r.caller_takes);
        fdl_init();
        node a(id_a, r.workers, r.caller_takes), b(id_b, r.workers, r.caller_takes),
            c(id_c, r.workers, r.caller_takes);
        peer* to_b = a.link(id_b, b.port(), 5, 3);
        peer* to_c = a.link(id_c, c.port(), 6, 4);
        b.link(id_a, a.port(), 3, 5);
        c.link(id_a, a.port(), 4, 6);
        // Three flows to b and two to c, interleaved; each round fills the send batch once before
        // it ends.
        constexpr unsigned frames = udp_send_batch::capacity + 8;
        std::map<std::pair<uint32_t, uint16_t>, std::vector<bytes>> sent, got;
        std::vector<uint32_t> next(8, 0);
        for (int round = 0; round < 60; ++round) {
            a.t->begin_round();
            for (unsigned i = 0; i < frames; ++i) {
                const uint16_t flow = uint16_t(1 + (round * frames + i) * 7 % 5);
                const bool for_b = flow <= 3;
                const size_t len =
                    (round + i) % 3 == 0 ? 1400 : 28 + (round * frames + i) * 53 % 1373;
                bytes pkt = flow_packet(id_a, for_b ? id_b : id_c, flow, next[flow]++, len);
                sent[{for_b ? id_b : id_c, flow}].push_back(pkt);
                send_ip4(a, for_b ? to_b : to_c, pkt);
            }
            a.t->end_round();
            b.read();
            c.read();
        }
        b.read(); // what one wake left for the next
        c.read();
        for (node* n : {&b, &c})
            for (const bytes& pkt : n->host.adapter.ip4)
                got[{n->id, load_be16(pkt.data() + 20)}].push_back(pkt);
        ASSERT_EQ(got.size(), sent.size());
        for (auto& [flow, pkts] : sent) {
            const std::vector<bytes>& in = got[flow];
            ASSERT_EQ(in.size(), pkts.size()) << "flow " << flow.second;
            for (size_t i = 0; i < pkts.size(); ++i)
                ASSERT_EQ(in[i], pkts[i]) << "flow " << flow.second << ", packet " << i;
        }
        if (r.workers && !r.caller_takes) {
            // Every datagram was sealed by a worker of a's (several to an item: runs of one
            // association's datagrams are sealed together), and opened by one of b's or c's
            EXPECT_EQ(a.t->pool()->caller_items(), 0u);
            EXPECT_GE(a.t->pool()->worker_items(), 60u * frames / 4);
            // (two of one peer to an item, their MACs checked together).
            EXPECT_EQ(b.t->pool()->caller_items() + c.t->pool()->caller_items(), 0u);
            EXPECT_GE(b.t->pool()->worker_items() + c.t->pool()->worker_items(), 60u * frames / 2);
            // Each round's datagrams went out in a worker's system calls.
            EXPECT_GE(a.t->pool()->aside_handed(), 60u);
            EXPECT_EQ(a.t->pool()->aside_handed(), a.t->pool()->aside_jobs());
        } else if (!r.workers) {
            EXPECT_EQ(a.t->pool(), nullptr);
        }
    }
}

// A sender outside the tunnels: datagrams of peer a to b sealed by hand, with the sequence
// numbers the test chooses, all in one read of b's socket.
struct hand_sender {
    sa s{test_group(), true};
    std::vector<unique_fd> sock;
    uint16_t port = 0;
    hand_sender() {
        s.set_keys(bytes(60, '\x42'));
        s.set_remote_spi(3);
        sock = udp_receivers(1, port);
    }
    // The datagram's packet carries seq as its number; forged: one bit of the MAC flipped.
    void send(uint16_t to_port, uint32_t seq, bool forged = false) {
        bytes w(8, '\0');
        w += char(dg_ip4);
        w += flow_packet(id_a, id_b, 1, seq, 200);
        s.set_tx_seq(seq);
        s.protect(w);
        if (forged)
            w.back() ^= 1;
        ASSERT_TRUE(udp_send_local(sock[0].get(), to_port, w));
    }
};

TEST(crypto_workers, the_replay_window_is_checked_and_moved_in_order_after_the_mac) {
    for (unsigned workers : {0u, 1u, 3u}) {
        SCOPED_TRACE(testing::Message() << workers << " workers");
        fdl_init();
        node b(id_b, workers, workers == 1);
        peer* from_a = b.link(id_a, 1, 3, 5);
        hand_sender a;
        ASSERT_EQ(a.sock.size(), 1u);
        auto numbers = [&] {
            std::vector<uint32_t> out;
            for (const bytes& pkt : b.host.adapter.ip4)
                out.push_back(load_be32(pkt.data() + 28));
            b.host.adapter.ip4.clear();
            return out;
        };
        // One read: a repeat within the read, the window's far edge (959 behind the newest) and
        // one past it, a forgery of a number not yet seen, then that number.
        for (uint32_t seq : {2000u, 2000u, 1041u, 1040u, 1999u, 2001u, 1041u})
            a.send(b.port(), seq);
        a.send(b.port(), 1500, true);
        a.send(b.port(), 1500);
        b.read();
        EXPECT_EQ(numbers(), (std::vector<uint32_t>{2000, 1041, 1999, 2001, 1500}));
        EXPECT_EQ(from_a->primary_sa->replay_drops(), 3u);
        // The window moves with each packet in the order they came: 3000 first pushes 2040 out
        // of it, though 2040 was inside when the read began.
        for (uint32_t seq : {3000u, 2041u, 2040u, 2999u, 3000u})
            a.send(b.port(), seq);
        b.read();
        EXPECT_EQ(numbers(), (std::vector<uint32_t>{3000, 2041, 2999}));
        EXPECT_EQ(from_a->primary_sa->replay_drops(), 5u);
        EXPECT_EQ(from_a->primary_sa->rx_seq(), 2999u);
    }
}

// Datagrams written before the keys change leave with no key at all: those still waiting and those
// the workers sealed early, in an earlier frame of the round, before the change.
TEST(crypto_workers, a_datagram_whose_keys_change_before_its_batch_goes_is_dropped) {
    for (int before : {3, 10}) {
        SCOPED_TRACE(testing::Message() << before << " written under the old keys");
        fdl_init();
        node a(id_a, 3, false);
        std::vector<unique_fd> rx;
        uint16_t rx_port = 0;
        rx = udp_receivers(1, rx_port);
        ASSERT_EQ(rx.size(), 1u);
        peer* to_b = a.link(id_b, rx_port, 5, 3);
        bytes pkt = ip4_packet(id_a, id_b, 300);
        a.t->begin_round();
        for (int i = 0; i < before; ++i)
            send_ip4(a, to_b, pkt);
        // Between two frames of the round, loop 0 gives the peer new keys (message 28 again).
        bytes m;
        put_u32(m, id_b);
        put_u8(m, 1);
        put_u32(m, loopback);
        put_u16(m, rx_port);
        put_u32(m, 5);
        put_u32(m, 3);
        put_blob(m, bytes(60, '\x43'));
        put_blob(m, "");
        put_u32(m, 0x100000);
        msg_reader r(m);
        a.t->on_h2_peer(r);
        for (int i = 0; i < 2; ++i)
            send_ip4(a, to_b, pkt);
        a.t->end_round();
        { fdl_guard loop1(1); } // the batch a worker may still send has gone
        // Only the two written under the new keys leave, and they open under them.
        sa new_keys(test_group(), false);
        new_keys.set_keys(bytes(60, '\x43'));
        auto arrived = udp_receive_all(rx[0].get());
        ASSERT_EQ(arrived.size(), 2u);
        for (auto& d : arrived) {
            bytes w = d.data;
            EXPECT_TRUE(new_keys.unprotect(w));
            EXPECT_EQ(w.substr(9), pkt);
        }
        EXPECT_EQ(a.t->send_batch().dropped(), uint64_t(before));
        EXPECT_EQ(a.t->pool()->caller_items(), 0u);
    }
}

TEST(crypto_workers, a_worker_vouches_only_for_tcp_checksums_that_are_right) {
    // The worker that opens a datagram also checks the TCP checksum of the segment in it, so that
    // the adapter can join segments without reading them again on loop 1. A segment whose sum is
    // wrong (the sender's fault: the tunnel's MAC is fine) must never be passed on as checked.
    struct row {
        unsigned workers;
        bool caller_takes;
    };
    for (const row& r : {row{0, true}, row{2, true}, row{2, false}}) {
        SCOPED_TRACE(testing::Message()
                     << r.workers << " workers, caller takes " << r.caller_takes);
        fdl_init();
        node a(id_a, r.workers), b(id_b, r.workers, r.caller_takes);
        peer* to_b = a.link(id_b, b.port(), 5, 3);
        b.link(id_a, a.port(), 3, 5);
        std::vector<bytes> sent;
        std::vector<bool> good;
        a.t->begin_round();
        for (uint32_t i = 0; i < 24; ++i) {
            const frame f = tcp4_data_packet(id_a, id_b, 1000 + i * 1200, uint16_t(i), 1200);
            bytes pkt(f.begin(), f.end());
            const bool bad_sum = i % 5 == 3;
            if (bad_sum)
                pkt[36] ^= 0x10;
            if (i % 7 == 6) // not TCP at all
                pkt = ip4_packet(id_a, id_b, 900, 17);
            sent.push_back(pkt);
            good.push_back(!bad_sum && i % 7 != 6);
            send_ip4(a, to_b, pkt);
        }
        a.t->end_round();
        b.read();
        ASSERT_EQ(b.host.adapter.ip4, sent);
        for (size_t i = 0; i < sent.size(); ++i) {
            if (!good[i]) {
                EXPECT_FALSE(b.host.adapter.sum_ok[i]) << "packet " << i;
            } else if (r.workers && !r.caller_takes) { // every one opened on a worker
                EXPECT_TRUE(b.host.adapter.sum_ok[i]) << "packet " << i;
            }
        }
    }
}

TEST(crypto_workers, zero_workers_seal_a_round_together_on_loop_1) {
    // Without workers loop 1 still seals a round's datagrams as one batch (the interleaved
    // crypto), runs every item itself, and makes its own system calls.
    fdl_init();
    node a(id_a, 0), b(id_b, 0);
    peer* to_b = a.link(id_b, b.port(), 5, 3);
    b.link(id_a, a.port(), 3, 5);
    EXPECT_EQ(a.t->pool(), nullptr); // the adapter writes for itself
    ASSERT_NE(a.t->path().pool(), nullptr);
    std::vector<bytes> sent;
    a.t->begin_round();
    for (size_t len : {60u, 500u, 1400u, 61u, 999u, 1400u, 300u}) {
        sent.push_back(ip4_packet(id_a, id_b, len));
        send_ip4(a, to_b, sent.back());
    }
    EXPECT_EQ(a.t->path().staged(), sent.size());
    a.t->end_round();
    b.read();
    EXPECT_EQ(b.host.adapter.ip4, sent);
    for (node* n : {&a, &b}) {
        EXPECT_EQ(n->t->path().pool()->worker_items(), 0u);
        EXPECT_GT(n->t->path().pool()->caller_items(), 0u);
    }
}

TEST(crypto_workers, tunnels_end_while_datagrams_wait_to_be_sealed) {
    // A round left open when the tunnels go (the session ends between two frames): nothing is
    // sealed or sent from freed memory (AddressSanitizer watches), and the workers end.
    for (int i = 0; i < 20; ++i) {
        fdl_init();
        auto a = std::make_unique<node>(id_a, 3, i % 2 == 0);
        auto b = std::make_unique<node>(id_b, 3);
        peer* to_b = a->link(id_b, b->port(), 5, 3);
        b->link(id_a, a->port(), 3, 5);
        bytes pkt = ip4_packet(id_a, id_b, 700);
        a->t->begin_round();
        for (int k = 0; k < 20; ++k)
            send_ip4(*a, to_b, pkt);
        a->t->end_round();
        a->t->begin_round();
        for (int k = 0; k < 5; ++k)
            send_ip4(*a, to_b, pkt);
        EXPECT_EQ(a->t->path().staged(), 5u);
        a.reset();
        b->read();
        EXPECT_EQ(b->host.adapter.ip4.size(), 20u);
        b.reset();
    }
}

} // namespace
} // namespace tv::test
