// The shared UDP socket: binding, sharing a fixed port, reference counting, per-datagram TTL.
#include "engine/udp_sock.h"
#include "tests/support/udp_probe.h"

#include <gtest/gtest.h>

namespace tv {
namespace {

class udp_sock_fx : public ::testing::Test {
protected:
    void SetUp() override { fdl_init(); }
};

TEST_F(udp_sock_fx, binds_and_the_last_release_closes) {
    size_t before = udp_sock::live_count();
    udp_sock* s = udp_sock_bind(0x7f000001, 0, false, nullptr);
    ASSERT_NE(s, nullptr);
    EXPECT_NE(s->port(), 0);
    EXPECT_EQ(s->local_addr(), 0x7f000001u);
    EXPECT_EQ(udp_sock::live_count(), before + 1);
    s->add_ref();
    EXPECT_FALSE(s->release());
    EXPECT_EQ(udp_sock::live_count(), before + 1);
    EXPECT_TRUE(s->release());
    EXPECT_EQ(udp_sock::live_count(), before);
}

TEST_F(udp_sock_fx, fixed_port_shares_the_live_socket) {
    udp_sock* a = udp_sock_bind(0x7f000001, 0, false, nullptr);
    ASSERT_NE(a, nullptr);
    uint16_t port = a->port();
    udp_sock* b = udp_sock_bind(0x7f000001, port, true, nullptr);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a->refs(), 2u);
    // Without the fixed-port setting a second socket is bound on a port of its own.
    udp_sock* c = udp_sock_bind(0x7f000001, port, false, nullptr);
    ASSERT_NE(c, nullptr);
    EXPECT_NE(c, a);
    EXPECT_NE(c->port(), port);
    c->release();
    a->release();
    EXPECT_EQ(udp_sock::find_port(port), a);
    b->release();
    EXPECT_EQ(udp_sock::find_port(port), nullptr);
}

TEST_F(udp_sock_fx, busy_fixed_port_fails_to_bind) {
    uint16_t port = 0;
    auto taken = test::udp_receivers(1, port);
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(udp_sock_bind(0x7f000001, port, true, nullptr), nullptr);
}

TEST_F(udp_sock_fx, ttl_applies_to_one_datagram_only) {
    uint16_t port = 0;
    auto rx = test::udp_receivers(1, port);
    ASSERT_EQ(rx.size(), 1u);
    udp_sock* s = udp_sock_bind(0x7f000001, 0, false, nullptr);
    ASSERT_NE(s, nullptr);
    int err = 0;
    EXPECT_EQ(s->send_to(0x7f000001, port, "one", 3, err), 3);
    EXPECT_EQ(s->send_to(0x7f000001, port, "two", 0, err), 3);
    auto got = test::udp_receive_all(rx[0].get());
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].data, "one");
    EXPECT_EQ(got[0].ttl, 3);
    EXPECT_EQ(got[1].ttl, 128); // the socket's own value is untouched
    EXPECT_EQ(got[0].from_port, s->port());
    s->release();
}

} // namespace
} // namespace tv
