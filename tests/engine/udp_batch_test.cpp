// Batched sends and receives on real loopback UDP sockets: rounds, full batches, partial and
// refused sends, segmented runs, and the receive buffers.
#include "engine/udp_batch.h"

#include "engine/crypto_pool.h"
#include "engine/os/datagram_os.h"
#include "engine/os/udp_os.h"
#include "tests/support/netns.h"
#include "tests/support/udp_probe.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

namespace tv {
namespace {

constexpr uint32_t loopback = 0x7f000001;

// The kernel as the batch sees it: the real system call, made to take fewer datagrams than asked
// or to fail at chosen calls. Every call is recorded.
struct kernel_script {
    unsigned max_per_call = 0; // 0: as many as asked
    std::vector<int> fail;     // error number injected at call i (0: the real call)
    int gso_error = 0;         // error of every call that asks for segmentation
    struct call {
        unsigned asked;
        bool gso;
        std::thread::id thread;
    };
    std::vector<call> calls;
};
kernel_script g_kernel;

int scripted_send(int fd, const udp_os_dgram* d, unsigned n, bool gso, int& err) {
    size_t i = g_kernel.calls.size();
    g_kernel.calls.push_back({n, gso, std::this_thread::get_id()});
    if (i < g_kernel.fail.size() && g_kernel.fail[i] != 0) {
        err = g_kernel.fail[i];
        return -1;
    }
    if (gso && g_kernel.gso_error != 0) {
        err = g_kernel.gso_error;
        return -1;
    }
    if (g_kernel.max_per_call != 0 && n > g_kernel.max_per_call)
        n = g_kernel.max_per_call;
    return udp_os_send_many(fd, d, n, gso, err);
}

// Datagram i: its number in front, then filler; len >= 4.
std::string dgram(int i, size_t len) {
    std::string s(len, char('a' + i % 26));
    s[0] = '#';
    s[1] = char('0' + i / 100 % 10);
    s[2] = char('0' + i / 10 % 10);
    s[3] = char('0' + i % 10);
    return s;
}

struct sender {
    udp_os_bound b;
    bool ok;
    sender() : ok(udp_os_open(loopback, 0, b)) {}
    ~sender() {
        if (ok)
            udp_os_close(b.fd);
    }
};

class udp_send_batch_test : public ::testing::Test {
protected:
    void SetUp() override {
        g_kernel = {};
        rx = test::udp_receivers(1, port);
        ASSERT_EQ(rx.size(), 1u);
        ASSERT_TRUE(tx.ok);
    }

    std::vector<std::string> received() {
        std::vector<std::string> out;
        for (auto& d : test::udp_receive_all(rx[0].get()))
            out.push_back(d.data);
        return out;
    }
    // Datagrams 0 .. n-1, each a byte longer than the one before (so no two form a run).
    std::vector<std::string> growing(int n) {
        std::vector<std::string> v;
        for (int i = 0; i < n; ++i)
            v.push_back(dgram(i, 100 + size_t(i)));
        return v;
    }
    void send_all(udp_send_batch& b, const std::vector<std::string>& v) {
        for (auto& d : v)
            b.send(tx.b.fd, loopback, port, d);
    }

    std::vector<unique_fd> rx;
    uint16_t port = 0;
    sender tx;
};

TEST_F(udp_send_batch_test, holds_a_rounds_datagrams_until_the_outermost_round_ends) {
    udp_send_batch b(scripted_send);
    auto v = growing(5);
    b.begin_round();
    b.begin_round();
    send_all(b, v);
    b.end_round();
    EXPECT_TRUE(received().empty());
    EXPECT_EQ(b.held(), 5u);
    b.end_round();
    EXPECT_EQ(received(), v);
    EXPECT_EQ(b.held(), 0u);
    EXPECT_EQ(g_kernel.calls.size(), 1u);
    EXPECT_EQ(b.sent(), 5u);
    EXPECT_EQ(b.dropped(), 0u);
}

TEST_F(udp_send_batch_test, sends_at_once_outside_a_round) {
    udp_send_batch b(scripted_send);
    auto v = growing(2);
    b.send(tx.b.fd, loopback, port, v[0]);
    EXPECT_EQ(received(), std::vector<std::string>{v[0]});
    // An unmatched end is harmless and does not open a round.
    b.end_round();
    b.send(tx.b.fd, loopback, port, v[1]);
    EXPECT_EQ(received(), std::vector<std::string>{v[1]});
    EXPECT_FALSE(b.in_round());
}

TEST_F(udp_send_batch_test, a_full_batch_goes_out_before_the_round_ends) {
    udp_send_batch b(scripted_send);
    auto v = growing(int(udp_send_batch::capacity) + 3);
    b.begin_round();
    send_all(b, v);
    auto first = received();
    EXPECT_EQ(first, std::vector<std::string>(v.begin(), v.begin() + udp_send_batch::capacity));
    EXPECT_EQ(b.held(), 3u);
    b.end_round();
    EXPECT_EQ(received(), std::vector<std::string>(v.begin() + udp_send_batch::capacity, v.end()));
    ASSERT_EQ(g_kernel.calls.size(), 2u);
    EXPECT_EQ(g_kernel.calls[0].asked, udp_send_batch::capacity);
    EXPECT_EQ(g_kernel.calls[1].asked, 3u);
}

TEST_F(udp_send_batch_test, partial_and_refused_sends_keep_order_and_count_every_drop) {
    const struct {
        const char* name;
        unsigned max_per_call;
        std::vector<int> fail;
        size_t arrive; // the first n datagrams arrive, the rest are dropped
        size_t calls;
    } cases[] = {
        {"kernel takes three at a time", 3, {}, 10, 4},
        {"interrupted once", 0, {EINTR}, 10, 2},
        {"interrupted without end", 0, {EINTR, EINTR, EINTR, EINTR, EINTR}, 0, 4},
        {"socket queue full after four", 4, {0, EAGAIN}, 4, 2},
        {"device queue full at once", 0, {ENOBUFS}, 0, 1},
    };
    // Also sent by a crypto worker while the caller goes on: the same datagrams, drops and calls.
    for (bool worker : {false, true})
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << c.name << (worker ? ", from a worker" : ""));
            g_kernel = {};
            g_kernel.max_per_call = c.max_per_call;
            g_kernel.fail = c.fail;
            crypto_pool pool(1);
            pool.set_aside_always(true);
            udp_send_batch b(scripted_send);
            if (worker)
                b.set_pool(&pool);
            auto v = growing(10);
            b.begin_round();
            send_all(b, v);
            b.end_round();
            pool.settle();
            EXPECT_EQ(received(), std::vector<std::string>(v.begin(), v.begin() + long(c.arrive)));
            EXPECT_EQ(b.sent(), c.arrive);
            EXPECT_EQ(b.dropped(), 10 - c.arrive);
            EXPECT_EQ(g_kernel.calls.size(), c.calls);
            EXPECT_EQ(b.held(), 0u);
        }
}

TEST_F(udp_send_batch_test, a_refused_destination_drops_that_datagram_alone) {
    // The kernel itself stops the batch at the datagram to port 0 (EINVAL): the ones before it
    // went, it is dropped, the ones after it go in the next call.
    udp_send_batch b(scripted_send);
    auto v = growing(5);
    b.begin_round();
    for (size_t i = 0; i < v.size(); ++i)
        b.send(tx.b.fd, loopback, i == 2 ? 0 : port, v[i]);
    b.end_round();
    EXPECT_EQ(received(), (std::vector<std::string>{v[0], v[1], v[3], v[4]}));
    EXPECT_EQ(b.sent(), 4u);
    EXPECT_EQ(b.dropped(), 1u);
    EXPECT_TRUE(b.segmenting());
}

TEST_F(udp_send_batch_test, keeps_the_order_across_sockets_and_oversized_datagrams) {
    sender other;
    ASSERT_TRUE(other.ok);
    udp_send_batch b(scripted_send);
    std::string big = dgram(9, udp_send_batch::slot_bytes + 1000);
    auto v = growing(4);
    b.begin_round();
    b.send(tx.b.fd, loopback, port, v[0]);
    b.send(tx.b.fd, loopback, port, big); // not held: it goes after v[0], at once
    b.send(tx.b.fd, loopback, port, v[1]);
    b.send(other.b.fd, loopback, port, v[2]); // another socket: v[1] goes first
    b.send(tx.b.fd, loopback, port, v[3]);
    b.end_round();
    auto got = test::udp_receive_all(rx[0].get());
    ASSERT_EQ(got.size(), 5u);
    const std::string want[] = {v[0], big, v[1], v[2], v[3]};
    const uint16_t from[] = {tx.b.port, tx.b.port, tx.b.port, other.b.port, tx.b.port};
    for (size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].data, want[i]);
        EXPECT_EQ(got[i].from_port, from[i]);
    }
}

TEST_F(udp_send_batch_test, batches_a_worker_sends_keep_the_order_of_the_calls) {
    // Full batches go from a worker while the round fills the other set of slots; a datagram to
    // another socket, an oversized one and one sent outside a round wait for the batch before.
    sender other;
    ASSERT_TRUE(other.ok);
    crypto_pool pool(2);
    pool.set_aside_always(true);
    udp_send_batch b(scripted_send);
    b.set_pool(&pool);
    std::vector<std::string> want;
    std::vector<uint16_t> from;
    auto send = [&](const sender& s, const std::string& d) {
        b.send(s.b.fd, loopback, port, d);
        want.push_back(d);
        from.push_back(s.b.port);
    };
    auto v = growing(150);
    b.begin_round();
    for (int i = 0; i < 100; ++i)
        send(tx, v[size_t(i)]);
    send(tx, dgram(900, udp_send_batch::slot_bytes + 1)); // at once, after the 100
    for (int i = 100; i < 140; ++i)
        send(i % 9 == 0 ? other : tx, v[size_t(i)]);
    b.end_round();
    send(tx, v[140]); // outside the round: at once, after the round's last batch
    pool.settle();
    auto got = test::udp_receive_all(rx[0].get());
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i].data, want[i]) << i;
        ASSERT_EQ(got[i].from_port, from[i]) << i;
    }
    EXPECT_EQ(b.sent(), want.size());
    EXPECT_EQ(b.dropped(), 0u);
    // The held batches went in a worker's calls; only the two datagrams sent at once were the
    // caller's.
    unsigned mine = 0;
    for (const auto& c : g_kernel.calls)
        mine += c.thread == std::this_thread::get_id();
    EXPECT_EQ(mine, 2u);
    EXPECT_GE(pool.aside_handed(), 4u);
}

TEST_F(udp_send_batch_test, a_run_of_one_size_goes_as_one_message_and_arrives_as_datagrams) {
    udp_send_batch b(scripted_send);
    std::vector<std::string> v;
    for (int i = 0; i < 20; ++i)
        v.push_back(dgram(i, 1000));
    v.push_back(dgram(20, 300));  // the last of a run may be shorter
    v.push_back(dgram(21, 1000)); // but nothing follows it in the same run
    b.begin_round();
    send_all(b, v);
    b.end_round();
    EXPECT_EQ(received(), v);
    ASSERT_EQ(g_kernel.calls.size(), 1u);
    EXPECT_TRUE(g_kernel.calls[0].gso);
    EXPECT_EQ(b.sent(), v.size());
}

TEST_F(udp_send_batch_test, refused_segmentation_sends_the_datagrams_one_by_one) {
    const struct {
        const char* name;
        int error;
        bool still_segmenting;
    } cases[] = {
        {"device without checksum offload", EIO, false},
        {"segment larger than the path allows", EINVAL, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        g_kernel = {};
        g_kernel.gso_error = c.error;
        udp_send_batch b(scripted_send);
        std::vector<std::string> v;
        for (int i = 0; i < 6; ++i)
            v.push_back(dgram(i, 500));
        b.begin_round();
        send_all(b, v);
        b.end_round();
        EXPECT_EQ(received(), v);
        EXPECT_EQ(b.dropped(), 0u);
        EXPECT_EQ(b.segmenting(), c.still_segmenting);
    }
}

TEST(udp_send_batch_netns, a_run_larger_than_the_path_mtu_still_arrives) {
    if (!test::running_as_root())
        GTEST_SKIP() << "needs root for a network namespace";
    test::netns ns;
    ASSERT_TRUE(ns.ok());
    // Datagrams of 1400 bytes cannot be segments on a 1280-byte path: the kernel refuses the
    // segmented message, and the datagrams go one by one (as IP fragments).
    ASSERT_TRUE(ns.ip({"link", "set", "lo", "mtu", "1280", "up"}));
    std::vector<std::string> v, got;
    uint64_t dropped = 99;
    bool segmenting = false;
    ASSERT_TRUE(ns.run_inside([&] {
        uint16_t port = 0;
        auto rx = test::udp_receivers(1, port);
        sender tx;
        if (rx.size() != 1 || !tx.ok)
            return;
        udp_send_batch b;
        for (int i = 0; i < 8; ++i)
            v.push_back(dgram(i, 1400));
        b.begin_round();
        for (auto& d : v)
            b.send(tx.b.fd, loopback, port, d);
        b.end_round();
        for (auto& d : test::udp_receive_all(rx[0].get()))
            got.push_back(d.data);
        dropped = b.dropped();
        segmenting = b.segmenting();
    }));
    EXPECT_EQ(got, v);
    EXPECT_EQ(dropped, 0u);
    EXPECT_TRUE(segmenting);
}

// ---- receiving ----

class udp_recv_batch_test : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(rx.ok);
        ASSERT_TRUE(tx.ok);
    }
    void send(const std::string& d) {
        int err = 0;
        ASSERT_EQ(udp_os_send(tx.b.fd, loopback, rx.b.port, d, 0, err), int(d.size())) << err;
    }
    sender rx, tx;
    udp_recv_batch b;
};

TEST_F(udp_recv_batch_test, reads_at_most_a_batch_per_call_in_order) {
    const int n = int(udp_recv_batch::capacity) + 8;
    for (int i = 0; i < n; ++i)
        send(dgram(i, 50 + size_t(i)));
    int err = 0;
    int got = b.read(rx.b.fd, err);
    ASSERT_EQ(got, int(udp_recv_batch::capacity));
    for (int i = 0; i < got; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(b.data(unsigned(i)), dgram(i, 50 + size_t(i)));
        EXPECT_EQ(b.addr(unsigned(i)), loopback);
        EXPECT_EQ(b.port(unsigned(i)), tx.b.port);
    }
    ASSERT_EQ(b.read(rx.b.fd, err), 8);
    EXPECT_EQ(b.data(7), dgram(n - 1, 50 + size_t(n - 1)));
    EXPECT_EQ(b.read(rx.b.fd, err), -1);
}

TEST_F(udp_recv_batch_test, reads_the_largest_datagram_whole) {
    std::string big = dgram(1, 65507);
    send(dgram(0, 10));
    send(big);
    int err = 0;
    ASSERT_EQ(b.read(rx.b.fd, err), 2);
    EXPECT_EQ(b.data(0), dgram(0, 10));
    EXPECT_EQ(b.data(1), big);
}

// Reads everything waiting and cuts each read into its datagrams; counts the reads.
std::vector<std::string> read_cut(udp_recv_batch& b, int fd, unsigned& reads) {
    std::vector<std::string> out;
    int err = 0;
    for (int n; (n = b.read(fd, err)) > 0;) {
        reads += unsigned(n);
        for (int i = 0; i < n; ++i) {
            EXPECT_EQ(b.addr(unsigned(i)), loopback);
            b.each_datagram(unsigned(i), [&](uint8_t* d, size_t len) {
                out.emplace_back(reinterpret_cast<const char*>(d), len);
            });
        }
    }
    return out;
}

// A peer's run sent as one segmented message reaches a socket with joined reads as one read; the
// reader cuts it into exactly the datagrams that were sent (the last one short or not), in order,
// and a plain datagram between runs stays on its own.
TEST_F(udp_recv_batch_test, cuts_joined_reads_into_the_datagrams_sent) {
    if (!datagram_os_join_reads(rx.b.fd))
        GTEST_SKIP() << "the system has no joined UDP reads";
    struct row {
        const char* name;
        std::vector<size_t> sizes; // in the order sent, one round
    };
    const row rows[] = {
        {"one datagram", {1400}},
        {"a run of equal size", {1400, 1400, 1400, 1400, 1400}},
        {"a run ending short", {1400, 1400, 1400, 97}},
        {"two runs of different sizes", {1000, 1000, 1000, 600, 600}},
        {"small datagrams", {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9}},
        {"the longest run of a message", std::vector<size_t>(udp_os_max_segments, 1000)},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<std::string> sent;
        for (size_t i = 0; i < r.sizes.size(); ++i)
            sent.push_back(dgram(int(i), r.sizes[i]));
        udp_send_batch tb;
        tb.begin_round();
        for (auto& d : sent)
            tb.send(tx.b.fd, loopback, rx.b.port, d);
        tb.end_round();
        ASSERT_EQ(tb.sent(), sent.size());
        unsigned reads = 0;
        EXPECT_EQ(read_cut(b, rx.b.fd, reads), sent);
        if (sent.size() >= 4 && tb.segmenting()) {
            EXPECT_LT(reads, sent.size()) << "the run was not joined";
        }
    }
}

TEST_F(udp_recv_batch_test, reports_a_failed_read) {
    int err = 0;
    EXPECT_EQ(b.read(-1, err), -2);
    EXPECT_EQ(err, EBADF);
}

} // namespace
} // namespace tv
