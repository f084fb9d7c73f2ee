// The shared UDP socket: binding, sharing a fixed port, its owning references, per-datagram TTL.
#include "engine/udp_sock.h"
#include "engine/tap_lock.h"
#include "tests/support/udp_probe.h"

#include <gtest/gtest.h>

namespace tv {
namespace {

class udp_sock_fx : public ::testing::Test {
protected:
    void SetUp() override { fdl_init(); }
};

TEST_F(udp_sock_fx, binds_and_the_last_reference_closes) {
    size_t before = udp_sock::live_count();
    udp_ref s = udp_sock_bind(0x7f000001, 0, false, nullptr);
    ASSERT_TRUE(s);
    EXPECT_NE(s->port(), 0);
    EXPECT_EQ(s->local_addr(), 0x7f000001u);
    EXPECT_EQ(udp_sock::live_count(), before + 1);
    {
        udp_ref other = s.share();
        EXPECT_EQ(other.get(), s.get());
        EXPECT_EQ(s->refs(), 2u);
    }
    EXPECT_EQ(udp_sock::live_count(), before + 1);
    EXPECT_EQ(s->refs(), 1u);
    // A moved reference is the same one: nothing is given back until its new holder drops it.
    udp_ref moved = std::move(s);
    EXPECT_FALSE(s);
    EXPECT_EQ(moved->refs(), 1u);
    udp_ref assigned;
    assigned = std::move(moved);
    EXPECT_EQ(udp_sock::live_count(), before + 1);
    assigned.reset();
    EXPECT_FALSE(assigned);
    EXPECT_EQ(udp_sock::live_count(), before);
}

TEST_F(udp_sock_fx, assigning_over_a_reference_gives_the_old_one_back) {
    size_t before = udp_sock::live_count();
    udp_ref a = udp_sock_bind(0x7f000001, 0, false, nullptr);
    udp_ref b = udp_sock_bind(0x7f000001, 0, false, nullptr);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(udp_sock::live_count(), before + 2);
    a = std::move(b);
    EXPECT_EQ(udp_sock::live_count(), before + 1);
    a = udp_ref();
    EXPECT_EQ(udp_sock::live_count(), before);
}

TEST_F(udp_sock_fx, fixed_port_shares_the_live_socket) {
    udp_ref a = udp_sock_bind(0x7f000001, 0, false, nullptr);
    ASSERT_TRUE(a);
    uint16_t port = a->port();
    udp_ref b = udp_sock_bind(0x7f000001, port, true, nullptr);
    EXPECT_EQ(a.get(), b.get());
    EXPECT_EQ(a->refs(), 2u);
    // Without the fixed-port setting a second socket is bound on a port of its own.
    udp_ref c = udp_sock_bind(0x7f000001, port, false, nullptr);
    ASSERT_TRUE(c);
    EXPECT_NE(c.get(), a.get());
    EXPECT_NE(c->port(), port);
    c.reset();
    udp_sock* shared = a.get();
    a.reset();
    EXPECT_EQ(udp_sock::find_port(port), shared);
    b.reset();
    EXPECT_EQ(udp_sock::find_port(port), nullptr);
}

TEST_F(udp_sock_fx, busy_fixed_port_fails_to_bind) {
    uint16_t port = 0;
    auto taken = test::udp_receivers(1, port);
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_FALSE(udp_sock_bind(0x7f000001, port, true, nullptr));
}

// Closing waits for loop 1's pass, inside which loop 1 takes the tap lock: a reference dropped
// under the tap lock is a deadlock waiting for its timing, and aborts whether or not it is the
// last.
TEST_F(udp_sock_fx, dropping_a_reference_under_the_tap_lock_aborts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    udp_ref s = udp_sock_bind(0x7f000001, 0, false, nullptr);
    ASSERT_TRUE(s);
    tap_lock lock;
    EXPECT_DEATH(
        {
            udp_ref other = s.share();
            tap_lock::guard g(lock);
            other.reset();
        },
        "tap lock: held in dropping a udp_sock reference");
    // Moving a reference under the lock is what the engine does instead.
    udp_ref kept;
    {
        tap_lock::guard g(lock);
        kept = std::move(s);
    }
    EXPECT_EQ(kept->refs(), 1u);
}

TEST_F(udp_sock_fx, ttl_applies_to_one_datagram_only) {
    uint16_t port = 0;
    auto rx = test::udp_receivers(1, port);
    ASSERT_EQ(rx.size(), 1u);
    udp_ref s = udp_sock_bind(0x7f000001, 0, false, nullptr);
    ASSERT_TRUE(s);
    int err = 0;
    EXPECT_EQ(s->send_to(0x7f000001, port, "one", 3, err), 3);
    EXPECT_EQ(s->send_to(0x7f000001, port, "two", 0, err), 3);
    auto got = test::udp_receive_all(rx[0].get());
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].data, "one");
    EXPECT_EQ(got[0].ttl, 3);
    EXPECT_EQ(got[1].ttl, 128); // the socket's own value is untouched
    EXPECT_EQ(got[0].from_port, s->port());
}

} // namespace
} // namespace tv
