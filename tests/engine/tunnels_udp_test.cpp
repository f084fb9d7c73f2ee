// The tunnels on a real shared UDP socket: what one round of adapter packets and one send-queue
// flush put on the wire, and how much the socket reader takes per wake.
#include "engine/tunnels.h"

#include "engine/os/udp_os.h"
#include "engine/udp_sock.h"
#include "tests/engine/pke_pair.h"
#include "tests/support/tunnel_fakes.h"
#include "tests/support/udp_probe.h"

#include <gtest/gtest.h>

namespace tv::test {
namespace {

constexpr uint32_t loopback = 0x7f000001;
constexpr uint32_t own_id = 0x05010001;
constexpr uint32_t peer_id = 0x05010002;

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

    socket_tunnels_host host;
    tunnels t{host, test_group()};
    peer* p = nullptr;
    std::vector<unique_fd> rx;
    uint16_t rx_port = 0;
};

TEST_F(tunnels_udp_test, a_rounds_packets_leave_together_when_it_ends) {
    bytes pkt = ip4_packet(own_id, peer_id, 1000);
    const uint64_t calls = t.send_batch().calls();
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

} // namespace
} // namespace tv::test
