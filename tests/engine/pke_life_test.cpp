// The per-peer timers on a hand-set clock: keepalives, ghosts, zombis and their timeout, resends.
#include "engine/peer_life.h"

#include "tests/engine/pke_pair.h"
#include "tests/support/test_clock.h"

#include <gtest/gtest.h>

#include <vector>

namespace tv::test {
namespace {

// Runs the slow tick every 100 ms from now up to now + ms; returns the keepalives a sent.
int run_ticks(test_clock& clock, tunnel_pair& t, uint64_t ms) {
    int keepalives = 0;
    for (uint64_t done = 0; done < ms; done += 100) {
        clock.advance(100);
        if (t.a.p.state >= ps_direct && !peer_slow_tick(t.a.p, clock.now_ms(), t.a, t.a.kx))
            break;
        t.a.path.flush_queue();
        keepalives += int(t.a.wire.size());
        t.pump();
    }
    return keepalives;
}

TEST(peer_life, a_fresh_peer_sends_a_keepalive_at_once_then_after_15_s_idle) {
    test_clock clock(1000000);
    tunnel_pair t;
    peer_activated(t.a.p, clock.now_ms());
    EXPECT_EQ(run_ticks(clock, t, 100), 1);
    EXPECT_EQ(run_ticks(clock, t, 14800), 0);
    EXPECT_EQ(run_ticks(clock, t, 200), 1);
}

TEST(peer_life, a_busy_tunnel_sends_no_keepalives) {
    test_clock clock(1000000);
    tunnel_pair t;
    t.a.p.last_send = clock.now_ms();
    int sent = 0;
    for (int s = 0; s < 40; ++s) {
        t.a.send_ping(); // data every second moves the last-send time
        t.pump();
        sent += run_ticks(clock, t, 1000);
    }
    EXPECT_EQ(sent, 0);
}

TEST(peer_life, an_unheard_ghost_turns_zombi_at_26_s_and_times_out_at_32_s) {
    test_clock clock(1000000);
    tunnel_pair t;
    uint64_t start = clock.now_ms();
    peer_make_ghost(t.a.p, start);
    t.filter = [](tunnel_end&, bytes&) { return false; }; // b is gone: nothing arrives
    int keepalives = run_ticks(clock, t, 25900);
    EXPECT_EQ(t.a.p.zombi, 0);
    EXPECT_EQ(keepalives, 6); // every 4 s while a ghost
    run_ticks(clock, t, 100);
    EXPECT_EQ(t.a.p.zombi, 1);
    EXPECT_EQ(t.a.changed, 1);
    run_ticks(clock, t, 5900);
    EXPECT_EQ(t.a.resolved, 0);
    run_ticks(clock, t, 100);
    EXPECT_EQ(t.a.resolved, 1);
    EXPECT_EQ(clock.now_ms() - start, 32000u);
}

TEST(peer_life, a_zombi_heard_again_is_revived_and_not_timed_out) {
    test_clock clock(1000000);
    tunnel_pair t;
    peer_make_ghost(t.a.p, clock.now_ms());
    t.filter = [](tunnel_end&, bytes&) { return false; };
    run_ticks(clock, t, 26000);
    ASSERT_EQ(t.a.p.zombi, 1);
    t.b.send_ping();
    t.b.path.flush_queue();
    t.b.send_ping();
    while (!t.b.wire.empty()) {
        t.a.path.receive(t.b.wire.front(), 1, 1);
        t.b.wire.pop_front();
    }
    EXPECT_EQ(t.a.p.zombi, 0);
    auto ev = t.a.path.take_events();
    ASSERT_EQ(ev.size(), 1u); // one revival, however many datagrams came
    EXPECT_EQ(ev[0].kind, dg_event::revived);
    run_ticks(clock, t, 10000);
    EXPECT_EQ(t.a.resolved, 0);
}

TEST(peer_life, the_tick_resends_i1_every_second_until_answered) {
    test_clock clock(1000000);
    tunnel_pair t;
    t.a.kx.start(t.a.p);
    t.a.path.flush_queue();
    t.a.wire.clear();
    t.a.p.last_send = clock.now_ms(); // no keepalive in the way
    std::vector<uint64_t> sent_at;
    for (int i = 0; i < 30; ++i) {
        clock.advance(100);
        peer_slow_tick(t.a.p, clock.now_ms(), t.a, t.a.kx);
        t.a.path.flush_queue();
        for (size_t n = 0; n < t.a.wire.size(); ++n)
            sent_at.push_back(clock.now_ms() - 1000000);
        t.a.wire.clear();
    }
    // Due 1000 ms after the last one, sent by the first tick at or after that.
    EXPECT_EQ(sent_at, (std::vector<uint64_t>{1000, 2000, 3000}));
}

} // namespace
} // namespace tv::test
