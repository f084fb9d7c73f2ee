// The window's copy of a peer against the packet thread: in application mode the window copies a
// peer on loop 0 while loop 1 may hear a zombi ghost again and clear its flag. Seen under
// ThreadSanitizer (the tsan preset), which reports the two accesses when nothing orders them.
#include "engine/peer_life.h"
#include "tests/engine/pke_pair.h"
#include "ui/main_rules.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tv {
namespace {

TEST(peer_copy_race, copying_a_zombi_while_the_packet_thread_revives_it_is_no_race) {
    test::tunnel_pair t;
    {
        tap_lock::guard g(t.a.lock);
        peer_make_ghost(t.a.p, 1000000);
        t.a.p.zombi = 1; // as the slow tick marks a ghost it has not heard for a while
    }
    t.b.send_ping();
    t.b.path.flush_queue();
    ASSERT_EQ(t.b.wire.size(), 1u);
    bytes datagram = t.b.wire.front();

    // The packet thread takes the tap lock around its work, as loop 1 does. The flag only puts the
    // copy after the revival (relaxed: it orders the two without making one happen before the
    // other, so that nothing but the peer's own publication of the field can order them).
    std::atomic<bool> heard{false};
    std::thread packets([&] {
        tap_lock::guard g(t.a.lock);
        t.a.path.receive(datagram, 0x0A4D0002, 40000);
        heard.store(true, std::memory_order_relaxed);
    });
    while (!heard.load(std::memory_order_relaxed))
        std::this_thread::yield();
    const peer_copy c = copy_of(t.a.p);
    packets.join();

    // The datagram did revive the peer (else the two threads never met on the flag).
    EXPECT_EQ(t.a.p.zombi, 0);
    const auto events = t.a.path.take_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, dg_event::revived);
    EXPECT_EQ(c.id, t.a.p.id);
}

} // namespace
} // namespace tv
