// The tunnels on a real shared UDP socket: what one round of adapter packets and one send-queue
// flush put on the wire, how much the socket reader takes per wake, the tap lock on loop 1 without
// an adapter, a key exchange that leaves loop 1 running and one whose I1 came before the record.
#include "engine/tunnels.h"

#include "engine/os/udp_os.h"
#include "engine/udp_sock.h"
#include "foundation/bytes.h"
#include "foundation/clock.h"
#include "tests/engine/pke_pair.h"
#include "tests/support/engine_fakes.h"
#include "tests/support/test_clock.h"
#include "tests/support/tunnel_fakes.h"
#include "tests/support/udp_probe.h"

#include <gtest/gtest.h>

#include <netinet/udp.h>
#include <sys/socket.h>

#include <cerrno>

namespace tv::test {
namespace {

constexpr uint32_t loopback = 0x7f000001;
constexpr uint32_t own_id = 0x05010001;
constexpr uint32_t peer_id = 0x05010002;

// The session's side, with the keys of a key exchange; it counts the signing and key look-ups
// that happen while the calling thread holds the tap lock.
struct keyed_host : socket_tunnels_host {
    int signs = 0, key_lookups = 0, crypto_under_lock = 0;
    std::vector<bytes> messages; // control datagrams handed to loop 0, type byte first
    void tn_peer_message(peer&, uint8_t type, std::string_view body) override {
        messages.push_back(bytes(1, char(type)) + bytes(body));
    }
    bool tn_sign(std::string_view d, bytes& sig) override {
        ++signs;
        crypto_under_lock += lock.held_by_me();
        return rsa_sign(test_rsa(1).priv, d, sig);
    }
    const rsa_public_key* tn_peer_key(uint32_t) override {
        ++key_lookups;
        crypto_under_lock += lock.held_by_me();
        return &test_rsa(2).pub;
    }
};

// One tunnels object whose peer is reached over a real socket at a loopback receiver.
class tunnels_udp_test : public ::testing::Test {
protected:
    void SetUp() override {
        fdl_init();
        rx = udp_receivers(1, rx_port);
        ASSERT_EQ(rx.size(), 1u);
        host.udp = udp_sock_bind(loopback, 0, false, &t);
        ASSERT_TRUE(host.udp);
        p = add_udp_peer(host, t, peer_id, loopback, rx_port, 7, 9);
        ASSERT_EQ(p->udp.get(), host.udp.get());
    }
    void TearDown() override {
        if (p) {
            tap_lock::guard g(host.lock);
            t.unbind(*p);
        }
    }
    size_t arrived() { return udp_receive_all(rx[0].get()).size(); }

    keyed_host host;
    tunnels t{host, test_group()};
    peer* p = nullptr;
    std::vector<unique_fd> rx;
    uint16_t rx_port = 0;
};

TEST_F(tunnels_udp_test, a_rounds_packets_leave_together_when_it_ends) {
    bytes pkt = ip4_packet(own_id, peer_id, 1000);
    const uint64_t calls = t.send_batch().calls();
    fdl_guard loop1(1); // as the adapter's read path runs
    t.begin_round();
    for (int i = 0; i < 5; ++i)
        t.path().on_tap_ip4(1, reinterpret_cast<const uint8_t*>(pkt.data()), pkt.size(), p);
    EXPECT_EQ(arrived(), 0u);
    t.end_round();
    EXPECT_EQ(arrived(), 5u);
    EXPECT_EQ(t.send_batch().calls(), calls + 1);
    EXPECT_EQ(p->tx.packets, 5u);
    // Outside a round a packet leaves at once.
    t.path().on_tap_ip4(1, reinterpret_cast<const uint8_t*>(pkt.data()), pkt.size(), p);
    EXPECT_EQ(arrived(), 1u);
}

TEST_F(tunnels_udp_test,
       a_round_stamps_its_packets_with_its_start_and_a_later_packet_with_its_own_time) {
    test_clock clock(500000);
    bytes pkt = ip4_packet(own_id, peer_id, 1000);
    const auto* b = reinterpret_cast<const uint8_t*>(pkt.data());
    fdl_guard loop1(1);
    t.begin_round();
    t.path().on_tap_ip4(1, b, pkt.size(), p);
    clock.advance(3); // within the round: its start stands
    t.path().on_tap_ip4(1, b, pkt.size(), p);
    EXPECT_EQ(p->last_send, 500000u);
    EXPECT_EQ(p->tx.last_tick, 500000u);
    t.end_round();
    // The keepalives and the idle checks read these stamps: one sent after the round must not
    // keep the round's time.
    clock.advance(20000);
    t.path().on_tap_ip4(1, b, pkt.size(), p);
    EXPECT_EQ(p->last_send, 520003u);
    EXPECT_EQ(p->tx.last_tick, 520003u);
    t.begin_round();
    t.path().on_tap_ip4(1, b, pkt.size(), p);
    EXPECT_EQ(p->last_send, 520003u);
    t.end_round();
    EXPECT_EQ(arrived(), 4u);
}

TEST_F(tunnels_udp_test, the_send_queue_leaves_in_one_call_when_loop_1_runs_it) {
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(
            t.path().queue(*p, bytes(1, char(dg_keepalive)) + bytes(size_t(10 + i), 'k'), true));
    EXPECT_EQ(arrived(), 0u);
    const uint64_t calls = t.send_batch().calls();
    fdl_wait(0, 1); // loop 1 runs the posted flush
    EXPECT_EQ(arrived(), 3u);
    EXPECT_EQ(t.send_batch().calls(), calls + 1);
    EXPECT_EQ(t.send_batch().held(), 0u);
}

TEST_F(tunnels_udp_test, the_reader_takes_at_most_64_datagrams_per_wake) {
    // Echo datagrams (SPI 0, second word 0) go to the event queue one by one, so the events count
    // what the reader took.
    udp_os_bound tx;
    ASSERT_TRUE(udp_os_open(loopback, 0, tx));
    bytes echo(16, '\0');
    for (int i = 0; i < 70; ++i) {
        int err = 0;
        echo[8] = char(i);
        ASSERT_EQ(udp_os_send(tx.fd, loopback, host.udp->port(), echo, 0, err), int(echo.size()));
    }
    fdl_entry e;
    e.socket = host.udp->fd();
    t.on_event(e, fdl_readable);
    auto first = t.path().take_events();
    ASSERT_EQ(first.size(), 64u);
    for (size_t i = 0; i < first.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(first[i].kind, dg_event::echo);
        EXPECT_EQ(uint8_t(first[i].data[8]), i);
        EXPECT_EQ(first[i].port, tx.port);
    }
    t.on_event(e, fdl_readable);
    EXPECT_EQ(t.path().take_events().size(), 6u);
    udp_os_close(tx.fd);
}

TEST_F(tunnels_udp_test, joined_reads_deliver_every_datagram_in_order) {
    // 40 runs of 40 echo datagrams, each sent as one segmented message and read as one joined
    // read: every datagram of every run comes, once and in order, however the wakes cut them.
    udp_os_bound tx;
    ASSERT_TRUE(udp_os_open(loopback, 0, tx));
    constexpr int runs = 40, per_run = 40, size = 16;
    int seg = size;
    ASSERT_EQ(setsockopt(tx.fd, SOL_UDP, UDP_SEGMENT, &seg, sizeof seg), 0) << errno;
    for (int r = 0; r < runs; ++r) {
        bytes run(size_t(per_run * size), '\0');
        for (int i = 0; i < per_run; ++i)
            store_be16(reinterpret_cast<uint8_t*>(run.data()) + i * size + 8,
                       uint16_t(r * per_run + i));
        int err = 0;
        ASSERT_EQ(udp_os_send(tx.fd, loopback, host.udp->port(), run, 0, err), int(run.size()));
    }
    fdl_entry e;
    e.socket = host.udp->fd();
    int next = 0;
    for (int wakes = 1; next < runs * per_run; ++wakes) {
        t.on_event(e, fdl_readable);
        auto got = t.path().take_events();
        ASSERT_FALSE(got.empty()) << "after " << next << ", wake " << wakes;
        for (const auto& ev : got) {
            ASSERT_EQ(ev.kind, dg_event::echo);
            ASSERT_EQ(load_be16(reinterpret_cast<const uint8_t*>(ev.data.data()) + 8), next);
            ++next;
        }
    }
    EXPECT_EQ(next, runs * per_run);
    udp_os_close(tx.fd);
}

// With no adapter (the null tap, tests) the socket reader takes the tap lock all the same: the
// peer's counters and associations it changes are the ones loop 0 changes under that lock.
TEST_F(tunnels_udp_test, the_socket_reader_takes_the_tap_lock_without_an_adapter) {
    t.options().own_addr = own_id;
    tunnel_end far(peer_id, own_id, 9, 7, 2); // the peer's side of the same primary keys
    far.send_ping();
    ASSERT_EQ(far.wire.size(), 1u);
    udp_os_bound tx;
    ASSERT_TRUE(udp_os_open(loopback, 0, tx));
    int err = 0;
    ASSERT_EQ(udp_os_send(tx.fd, loopback, host.udp->port(), far.wire.front(), 0, err),
              int(far.wire.front().size()));
    lock_watch watch(host.lock);
    watch.probe = [this] { return std::to_string(p->rx.packets); };
    watch.arm();
    fdl_entry e;
    e.socket = host.udp->fd();
    t.on_event(e, fdl_readable);
    EXPECT_EQ(p->rx.packets, 1u);
    EXPECT_GT(watch.locks, 0);
    EXPECT_EQ(watch.unlocked_changes(), 0);
    EXPECT_EQ(watch.depth, 0);
    watch.probe = nullptr;
    udp_os_close(tx.fd);
}

// A whole key exchange through the tunnels' event handling (the tunnels answer as responder):
// signing and verifying run on loop 0 and the Diffie-Hellman on the key worker, all without the
// tap lock, so loop 1 never waits for them; the lock is taken only to install the keys.
TEST_F(tunnels_udp_test, the_key_exchange_signs_and_verifies_without_the_tap_lock) {
    t.options().own_addr = own_id;
    tunnel_end far(peer_id, own_id, 9, 7, 2); // initiator: local SPI 9 > 7
    far.keys[own_id] = test_rsa(1).pub;
    t.pke_machine().start(*p);
    far.kx.start(far.p);
    // Moves datagrams both ways: far's through its wire, the tunnels' over the socket (loop 1
    // flushes what loop 0 queued) to the loopback receiver.
    auto pump = [&] {
        for (int round = 0; round < 10; ++round) {
            far.path.flush_queue();
            bool moved = !far.wire.empty();
            while (!far.wire.empty()) {
                bytes d = std::move(far.wire.front());
                far.wire.pop_front();
                tap_lock::guard g(host.lock); // as the socket reader does on loop 1
                t.path().receive(d, loopback, rx_port);
            }
            t.tick(clock_ms(), false); // loop 0: the exchange's messages
            // The keys of a checked I3 come from the key worker, which wakes loop 0 when done.
            while (p->pke_job != 0) {
                fdl_wait(1000, 0);
                t.tick(clock_ms(), false);
            }
            fdl_wait(0, 1); // loop 1: the posted flush of the answers
            for (auto& got : udp_receive_all(rx[0].get())) {
                moved = true;
                bytes d = got.data;
                far.path.receive(d, loopback, host.udp->port());
            }
            far.run_events();
            if (!moved)
                return;
        }
    };
    pump();
    ASSERT_TRUE(p->pke_keyed());
    ASSERT_TRUE(far.p.pke_keyed());
    EXPECT_TRUE(p->pke_send);
    EXPECT_GE(host.signs, 1);
    EXPECT_GE(host.key_lookups, 1);
    EXPECT_EQ(host.crypto_under_lock, 0);
    // The new keys carry data both ways.
    far.send_ping();
    ASSERT_FALSE(far.wire.empty());
    bytes d = far.wire.back();
    {
        tap_lock::guard g(host.lock);
        t.path().receive(d, loopback, rx_port);
    }
    EXPECT_GT(p->pke_sa->rx_seq(), 0u);
}

// A peer's I1 that comes over the socket before the server's record of the pairing is kept; the
// record makes loop 1 take it in, and loop 0 answers with R2 without waiting for a repeat.
TEST_F(tunnels_udp_test, an_early_i1_is_answered_when_the_record_comes) {
    t.options().own_addr = own_id;
    constexpr uint32_t late_id = 0x05010003;
    tunnel_end far(late_id, own_id, 23, 21, 2); // initiator: local SPI 23 > 21
    far.keys[own_id] = test_rsa(1).pub;
    far.kx.start(far.p);
    far.path.flush_queue();
    ASSERT_EQ(far.wire.size(), 1u);
    {
        tap_lock::guard g(host.lock); // as the socket reader does on loop 1
        t.path().receive(far.wire.front(), loopback, rx_port);
    }
    far.wire.clear();
    peer* late = add_udp_peer(host, t, late_id, loopback, rx_port, 21, 23);
    t.pke_machine().start(*late);
    fdl_wait(0, 1);            // loop 1: the kept I1 goes in
    t.tick(clock_ms(), false); // loop 0: R2
    fdl_wait(0, 1);            // loop 1: the posted flush sends it
    auto got = udp_receive_all(rx[0].get());
    ASSERT_EQ(got.size(), 1u);
    far.path.receive(got[0].data, loopback, host.udp->port());
    far.run_events();
    EXPECT_EQ(far.p.pke_step, 2u); // R2 taken: I3 is on its way
    tap_lock::guard g(host.lock);
    t.unbind(*late);
}

// Datagrams of the reliable channels carry numbers that start over with each pairing. One that loop
// 0 wrote before the server paired the peer anew, and that loop 1 flushes only after, is not sent
// under the new association, where the peer would take its old numbers for new ones (an old
// acknowledgement would drop pieces it never had); other payloads still go.
TEST_F(tunnels_udp_test, reliable_datagrams_written_before_a_new_pairing_do_not_go_under_it) {
    const struct {
        const char* what;
        uint8_t type;
        bool goes;
    } rows[] = {
        {"rim", dg_rim, false},
        {"rdd", dg_rdd, false},
        {"chat", dg_chat, true},
        {"keepalive", dg_keepalive, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const uint32_t spi = p->primary_sa->local_spi();
        ASSERT_TRUE(t.path().queue(*p, bytes(1, char(row.type)) + bytes(12, '\0'), false));
        apply_udp_record(t, peer_id, loopback, rx_port, spi + 10, spi + 11);
        fdl_wait(0, 1); // loop 1 runs the posted flush
        EXPECT_EQ(arrived(), row.goes ? 1u : 0u);
        // Written after the pairing, it goes.
        ASSERT_TRUE(t.path().queue(*p, bytes(1, char(row.type)) + bytes(12, '\0'), false));
        fdl_wait(0, 1);
        EXPECT_EQ(arrived(), 1u);
    }
}

// The same on the way in: a datagram of the reliable channels that loop 1 opened under the old
// association, and that loop 0 takes up only after the new pairing, is not handed on.
TEST_F(tunnels_udp_test, reliable_datagrams_opened_before_a_new_pairing_are_not_taken_after_it) {
    t.options().own_addr = own_id;
    const struct {
        const char* what;
        uint8_t type;
        bool taken;
    } rows[] = {
        {"rim", dg_rim, false},
        {"rdd", dg_rdd, false},
        {"chat", dg_chat, true},
    };
    uint32_t local = 7, remote = 9;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        tunnel_end far(peer_id, own_id, remote, local, 2);
        const bytes payload = bytes(1, char(row.type)) + bytes(12, '\0');
        ASSERT_TRUE(far.path.queue(far.p, payload, false));
        far.path.flush_queue();
        ASSERT_EQ(far.wire.size(), 1u);
        {
            tap_lock::guard g(host.lock); // as the socket reader does on loop 1
            t.path().receive(far.wire.front(), loopback, rx_port);
        }
        local += 10;
        remote += 10;
        apply_udp_record(t, peer_id, loopback, rx_port, local, remote);
        host.messages.clear();
        t.tick(clock_ms(), false); // loop 0 takes up what loop 1 found
        EXPECT_EQ(host.messages, row.taken ? std::vector<bytes>{payload} : std::vector<bytes>{});
    }
}

// Work that loop 0 posted to loop 1 (the send-queue flush) may still be queued when the tunnels go
// with their session: it finds them gone instead of running on freed memory (ASan build).
TEST(tunnels_lifetime, a_flush_posted_to_loop_1_outlives_the_tunnels) {
    fdl_init();
    fdl_wait(0, 1); // nothing else queued for loop 1
    socket_tunnels_host host;
    auto t = std::make_unique<tunnels>(host, test_group());
    t->dg_wake_sender();
    t.reset();
    fdl_wait(0, 1); // runs the posted flush
    // A flush posted while the tunnels live still runs.
    auto alive = std::make_unique<tunnels>(host, test_group());
    int locks = 0;
    struct counter : tap_lock::watcher {
        int& n;
        explicit counter(int& c) : n(c) {}
        void on_locked(int d) override { n += d == 1; }
        void on_unlocking(int) override {}
    } count(locks);
    host.lock.set_watcher(&count);
    alive->dg_wake_sender();
    fdl_wait(0, 1);
    host.lock.set_watcher(nullptr);
    EXPECT_EQ(locks, 1);
}

} // namespace
} // namespace tv::test
