// The peer key exchange between two in-memory tunnel ends, with real associations and signatures.
#include "engine/pke.h"
#include "foundation/log.h"

#include "tests/engine/log_capture.h"
#include "tests/engine/pke_pair.h"
#include "tests/support/test_clock.h"

#include <gtest/gtest.h>

namespace tv::test {
namespace {

// Counts the datagrams each end sent and loses the ones a test names (1 = the end's first).
struct loser {
    std::map<const tunnel_end*, int> count;
    std::set<std::pair<const tunnel_end*, int>> lose;
    bool operator()(tunnel_end& from, bytes&) {
        int n = ++count[&from];
        return !lose.count({&from, n});
    }
};

TEST(pke, exchange_completes_and_data_moves_to_the_new_keys) {
    test_clock clock;
    tunnel_pair t;
    t.start();
    EXPECT_EQ(t.a.p.pke_role, 1);
    EXPECT_EQ(t.b.p.pke_role, 0);
    EXPECT_GE(t.a.p.pke_sa->ni.size(), 64u);
    EXPECT_LE(t.a.p.pke_sa->ni.size(), 95u);
    EXPECT_EQ(t.b.p.pke_sa->nr.size(), 64u);
    t.pump();

    EXPECT_EQ(t.a.p.pke_step, 0u);
    EXPECT_EQ(t.a.p.pke_deadline, 0u);
    EXPECT_TRUE(t.a.p.pke_keyed() && t.b.p.pke_keyed());
    EXPECT_TRUE(t.a.p.pke_send && t.b.p.pke_send);
    EXPECT_EQ(t.a.bits_sent, 1);
    EXPECT_EQ(t.b.bits_sent, 1);

    uint32_t b_primary_rx = t.b.p.primary_sa->rx_seq();
    uint32_t a_primary_rx = t.a.p.primary_sa->rx_seq();
    t.a.send_ping();
    t.b.send_ping();
    t.pump();
    ASSERT_EQ(t.b.written.size(), 1u);
    ASSERT_EQ(t.a.written.size(), 1u);
    // Both pings were opened by the key-exchange associations, not the server-issued ones.
    EXPECT_EQ(t.b.p.primary_sa->rx_seq(), b_primary_rx);
    EXPECT_EQ(t.a.p.primary_sa->rx_seq(), a_primary_rx);
    EXPECT_GT(t.b.p.pke_sa->rx_seq(), 0u);
}

// The initiator signs I3 without the tap lock, between the R2 it verified and the keys it
// installs: if the exchange ended or the record left the tables meanwhile, nothing is installed
// and no I3 goes out.
TEST(pke, what_changed_while_the_initiator_signed_is_not_overwritten) {
    test_clock clock;
    for (bool remove : {false, true}) {
        SCOPED_TRACE(remove ? "record removed" : "exchange ended");
        tunnel_pair t;
        t.start();
        t.a.during_sign = [&t, remove] {
            if (remove)
                t.a.gone = true;
            else
                t.a.end_exchange();
        };
        t.pump();
        EXPECT_FALSE(t.a.p.pke_keyed());
        EXPECT_FALSE(t.a.p.pke_send);
        EXPECT_NE(t.a.p.pke_step, 2u); // no I3 went out
        EXPECT_FALSE(t.b.p.pke_keyed());
        EXPECT_NE(log_history().find("exchange changed meanwhile, message dropped"),
                  std::string::npos);
    }
}

// The keys of a checked R2 (initiator) or I3 (responder) are computed beside loop 0. Until they
// are there, the repeats the other end sends are dropped instead of computed again; then the
// exchange completes and data moves under the new keys.
TEST(pke, keys_are_computed_once_beside_the_loop_while_repeats_wait) {
    for (bool initiator : {true, false}) {
        SCOPED_TRACE(initiator ? "initiator computes" : "responder computes");
        test_clock clock;
        tunnel_pair t;
        tunnel_end& slow = initiator ? t.a : t.b;
        slow.defer_keys = true;
        t.start();
        t.pump();
        ASSERT_EQ(slow.jobs.size(), 1u);
        EXPECT_NE(slow.p.pke_job, 0u);
        EXPECT_FALSE(t.b.p.pke_keyed()); // the responder keys last
        // A computing initiator sends no I1 again (it would only draw the same R2); the
        // computing responder drops the repeated I3.
        loser l;
        t.filter = std::ref(l);
        clock.advance(pke_resend_ms);
        t.a.kx.resend(t.a.p, clock.now_ms());
        t.pump();
        EXPECT_EQ(l.count[&t.a], initiator ? 0 : 1);
        EXPECT_EQ(slow.jobs.size(), 1u);
        slow.run_jobs();
        EXPECT_EQ(slow.p.pke_job, 0u);
        t.pump();
        EXPECT_TRUE(t.a.p.pke_keyed() && t.b.p.pke_keyed());
        EXPECT_EQ(t.a.p.pke_step, 0u);
        t.a.send_ping();
        t.b.send_ping();
        t.pump();
        EXPECT_EQ(t.a.written.size(), 1u);
        EXPECT_EQ(t.b.written.size(), 1u);
        EXPECT_GT(t.b.p.pke_sa->rx_seq(), 0u);
    }
}

// The responder computes the keys of an I1 while its R2 travels and the initiator computes its
// own, so an I3 that comes once they are there is answered at once; one that comes earlier waits
// for that same computation, moved ahead of the jobs nobody waits for yet, and so does one for
// which nothing was computed ahead. Keys computed for an I1 that a newer one replaced are never
// used. The keys for an I1 are posted to go before the initiators' (which nobody repeats a
// message for), an I3's own are not: they are hurried at once.
TEST(pke, the_responders_keys_are_computed_while_r2_travels) {
    const struct {
        const char* what;
        bool ready_before_i3, replaced, lost;
    } rows[] = {
        {"ready before the I3", true, false, false},
        {"still computing when the I3 comes", false, false, false},
        {"computed for an I1 that a newer one replaced", false, true, false},
        {"nothing computed ahead", false, false, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        test_clock clock;
        tunnel_pair t;
        t.a.defer_keys = t.b.defer_keys = true;
        size_t b_computed = 0;
        auto run_b = [&] {
            b_computed += t.b.jobs.size();
            t.b.run_jobs();
        };
        t.start();
        t.pump();
        ASSERT_EQ(t.b.jobs.size(), 1u); // at the I1, before any I3
        ASSERT_EQ(t.a.jobs.size(), 1u);
        EXPECT_TRUE(t.b.jobs.front().ahead);
        EXPECT_FALSE(t.a.jobs.front().ahead);
        EXPECT_EQ(t.b.p.pke_job, 0u); // nothing of the peer's is dropped meanwhile
        if (row.replaced) {
            // The initiator starts over; its new I1 is signed once the interval has passed.
            t.a.end_exchange();
            t.a.kx.start(t.a.p);
            t.pump();
            clock.advance(pke_sign_interval_ms);
            t.a.kx.resend(t.a.p, clock.now_ms());
            t.pump();
            ASSERT_EQ(t.b.jobs.size(), 2u);
        }
        uint64_t awaited = t.b.jobs.back().ticket; // the latest I1's
        if (row.ready_before_i3)
            run_b();
        if (row.lost) {
            t.b.p.pke_ahead.reset();
            awaited = t.b.tickets + 1; // the I3's own
        }
        t.a.run_jobs(); // I3 goes
        t.pump();
        if (row.lost) {
            ASSERT_FALSE(t.b.jobs.empty());
            EXPECT_FALSE(t.b.jobs.back().ahead);
        }
        if (row.ready_before_i3) {
            EXPECT_TRUE(t.b.jobs.empty());
            EXPECT_TRUE(t.b.hurried.empty());
        } else {
            EXPECT_EQ(t.b.hurried, std::vector<uint64_t>{awaited});
            EXPECT_FALSE(t.b.p.pke_keyed());
            EXPECT_NE(t.b.p.pke_job, 0u);
            run_b();
            t.pump();
        }
        EXPECT_EQ(b_computed, row.replaced || row.lost ? 2u : 1u);
        EXPECT_TRUE(t.a.p.pke_keyed() && t.b.p.pke_keyed());
        EXPECT_EQ(t.a.p.pke_step, 0u);
        t.a.send_ping();
        t.b.send_ping();
        t.pump();
        EXPECT_EQ(t.a.written.size(), 1u);
        EXPECT_EQ(t.b.written.size(), 1u);
    }
}

// Keys computed for an exchange that ended, restarted or lost its record meanwhile are dropped:
// a restarted exchange gets its own, from its own nonces, and completes.
TEST(pke, keys_of_an_exchange_that_changed_meanwhile_are_dropped) {
    for (bool removed : {false, true}) {
        SCOPED_TRACE(removed ? "record removed" : "exchange restarted");
        test_clock clock;
        tunnel_pair t;
        t.a.defer_keys = true;
        t.start();
        t.pump();
        ASSERT_EQ(t.a.jobs.size(), 1u);
        if (removed) {
            t.a.gone = true;
        } else {
            t.a.end_exchange();
            t.a.kx.start(t.a.p); // a new I1 waits in the queue
        }
        t.a.run_jobs();
        EXPECT_FALSE(t.a.p.pke_keyed());
        EXPECT_EQ(t.a.p.pke_step, 1u); // no I3 went out
        EXPECT_NE(log_history().find("exchange changed meanwhile, message dropped"),
                  std::string::npos);
        if (removed)
            continue;
        // The responder signs a new I1 only after its interval; the repeat then completes.
        t.pump();
        clock.advance(pke_sign_interval_ms);
        t.a.kx.resend(t.a.p, clock.now_ms());
        t.pump();
        ASSERT_EQ(t.a.jobs.size(), 1u);
        t.a.run_jobs();
        t.pump();
        EXPECT_TRUE(t.a.p.pke_keyed() && t.b.p.pke_keyed());
        t.a.send_ping();
        t.pump();
        EXPECT_EQ(t.b.written.size(), 1u);
    }
}

TEST(pke, a_bad_signature_drops_the_message_and_keeps_the_tunnel) {
    test_clock clock;
    tunnel_pair t;
    t.b.keys[t.a.own_id] = test_rsa(3).pub; // a stale key for a: its I3 cannot verify
    t.start();
    t.pump();
    EXPECT_EQ(t.a.p.pke_step, 2u);   // a waits for completion
    EXPECT_FALSE(t.b.p.pke_keyed()); // b refused the I3
    EXPECT_EQ(t.b.key_requests, 1);  // and asked the server for a's key again
    // The tunnel still works on the primary keys both ways.
    t.a.send_ping();
    t.b.send_ping();
    t.pump();
    EXPECT_EQ(t.b.written.size(), 1u);
    EXPECT_EQ(t.a.written.size(), 1u);
    // Repeated bad I3s ask for the key only once.
    clock.advance(pke_resend_ms);
    t.a.kx.resend(t.a.p, clock.now_ms());
    t.pump();
    EXPECT_EQ(t.b.key_requests, 1);
    // With the right key the next resend completes the exchange.
    t.b.keys[t.a.own_id] = test_rsa(1).pub;
    clock.advance(pke_resend_ms);
    t.a.kx.resend(t.a.p, clock.now_ms());
    t.pump();
    EXPECT_EQ(t.a.p.pke_step, 0u);
    EXPECT_TRUE(t.b.p.pke_keyed());
}

TEST(pke, a_bad_r2_signature_is_dropped_by_the_initiator) {
    test_clock clock;
    tunnel_pair t;
    t.a.keys[t.b.own_id] = test_rsa(3).pub;
    t.start();
    t.pump();
    EXPECT_EQ(t.a.p.pke_step, 1u);
    EXPECT_FALSE(t.a.p.pke_keyed());
    EXPECT_EQ(t.a.key_requests, 1);
}

TEST(pke, initiator_keeps_the_primary_keys_until_the_responder_has_the_new_ones) {
    test_clock clock;
    tunnel_pair t;
    loser l;
    l.lose = {{&t.a, 2}}; // I3 is lost
    t.filter = std::ref(l);
    t.start();
    t.pump();
    EXPECT_TRUE(t.a.p.pke_keyed());
    EXPECT_FALSE(t.b.p.pke_keyed());
    // a derived its keys but b has not: a's traffic must still reach b.
    for (int i = 0; i < 3; ++i)
        t.a.send_ping();
    t.pump();
    EXPECT_EQ(t.b.written.size(), 3u);
    // The resent I3 completes it.
    clock.advance(pke_resend_ms);
    t.a.kx.resend(t.a.p, clock.now_ms());
    t.pump();
    EXPECT_EQ(t.a.p.pke_step, 0u);
    t.a.send_ping();
    t.pump();
    EXPECT_EQ(t.b.written.size(), 4u);
}

TEST(pke, repeated_messages_are_answered_from_stored_state) {
    test_clock clock;
    tunnel_pair t;
    loser l;
    l.lose = {{&t.b, 1}}; // R2 lost: a resends I1
    t.filter = std::ref(l);
    t.start();
    t.pump();
    ASSERT_EQ(t.a.p.pke_step, 1u);
    bytes sig = t.b.p.pke_own_sig;
    uint64_t signed_at = t.b.p.pke_last_sign;
    clock.advance(pke_resend_ms);
    t.a.kx.resend(t.a.p, clock.now_ms());
    t.pump();
    EXPECT_EQ(t.b.p.pke_own_sig, sig); // the same R2, not a new signature
    EXPECT_EQ(t.b.p.pke_last_sign, signed_at);
    EXPECT_EQ(t.a.p.pke_step, 0u);
    // A repeated I3 draws another R4 but no new derivation.
    bytes digest2 = t.b.p.kx_digest2;
    int refreshes = t.b.refreshes, bits = t.b.bits_sent;
    uint32_t b_rx = t.b.p.pke_sa->rx_seq();
    t.a.p.pke_step = 2;
    t.a.p.pke_deadline = clock.now_ms();
    t.a.kx.resend(t.a.p, clock.now_ms());
    t.pump();
    EXPECT_EQ(t.b.p.kx_digest2, digest2);
    EXPECT_EQ(t.b.refreshes, refreshes);
    EXPECT_EQ(t.b.bits_sent, bits);
    EXPECT_EQ(t.b.p.pke_sa->rx_seq(), b_rx); // the I3 came under the primary keys
    EXPECT_EQ(t.a.p.pke_step, 0u);           // the second R4 completed a again
    t.b.send_ping();
    t.pump();
    EXPECT_EQ(t.a.written.size(), 1u);
}

// Builds key-exchange bodies.
bytes body(std::string_view nonce, std::string_view g, const bytes* sig = nullptr) {
    bytes m;
    put_blob(m, nonce);
    put_blob(m, g); // a big number is written like a blob: count and minimal big-endian bytes
    if (sig)
        put_blob(m, *sig);
    return m;
}

TEST(pke, malformed_messages_change_nothing_and_are_logged) {
    test_clock clock;
    log_capture log;
    bytes nonce(64, 'n'), g(256, '\x07'), sig(128, 's');
    bytes short_count = body(nonce, g);
    short_count.resize(short_count.size() - 1);
    bytes trailing = body(nonce, g, &sig) + "x";
    const struct {
        const char* name;
        bytes b;
    } cases[] = {
        {"empty", ""},
        {"count beyond the end", short_count},
        {"bytes after the signature", trailing},
        {"empty nonce", body("", g)},
        {"zero public value", body(nonce, "")},
    };
    size_t logged = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clock.advance(1000); // past the lines' throttle
        tunnel_pair t;
        t.start();
        t.b.kx.receive(t.b.p, c.b);
        t.b.path.flush_queue();
        EXPECT_TRUE(t.b.wire.empty());
        EXPECT_TRUE(t.b.p.kx_digest1.empty());
        EXPECT_FALSE(t.b.p.pke_keyed());
        // The initiator at step 1 ignores them as R2 as well.
        t.a.kx.receive(t.a.p, c.b);
        EXPECT_EQ(t.a.p.pke_step, 1u);
        EXPECT_FALSE(t.a.p.pke_keyed());
        // Each end says what it dropped.
        EXPECT_EQ(log.count("malformed i1/i3 dropped").written +
                      log.count("malformed r2 dropped").written,
                  logged += 2);
    }
}

TEST(pke, new_i1s_are_signed_at_most_once_a_second) {
    test_clock clock;
    tunnel_pair t;
    t.start();
    bytes g = t.a.p.pke_sa->gi.to_bytes();
    t.b.kx.receive(t.b.p, body(bytes(64, '1'), g));
    bytes first = t.b.p.pke_own_sig;
    ASSERT_FALSE(first.empty());
    t.b.kx.receive(t.b.p, body(bytes(64, '2'), g)); // a different I1 at once: not signed
    EXPECT_EQ(t.b.p.pke_own_sig, first);
    clock.advance(pke_sign_interval_ms);
    t.b.kx.receive(t.b.p, body(bytes(64, '3'), g));
    EXPECT_NE(t.b.p.pke_own_sig, first);
}

TEST(pke, an_r2_after_step_one_is_dropped) {
    test_clock clock;
    tunnel_pair t;
    t.start();
    t.pump();
    ASSERT_EQ(t.a.p.pke_step, 0u);
    bytes r2 = body(t.b.p.pke_sa->nr, t.b.p.pke_sa->gr.to_bytes(), &t.b.p.pke_own_sig);
    auto before = t.a.p.pke_sa->nr;
    t.a.kx.receive(t.a.p, r2);
    t.a.path.flush_queue();
    EXPECT_TRUE(t.a.wire.empty());
    EXPECT_EQ(t.a.p.pke_step, 0u);
}

TEST(pke, equal_spis_make_two_responders_and_no_exchange) {
    test_clock clock;
    tunnel_pair t;
    t.a.p.primary_sa->set_local_spi(4);
    t.a.p.primary_sa->set_remote_spi(4);
    t.b.p.primary_sa->set_local_spi(4);
    t.b.p.primary_sa->set_remote_spi(4);
    t.start();
    t.a.path.flush_queue();
    t.b.path.flush_queue();
    EXPECT_EQ(t.a.p.pke_role, 0);
    EXPECT_EQ(t.b.p.pke_role, 0);
    EXPECT_TRUE(t.a.wire.empty() && t.b.wire.empty());
}

TEST(pke, restart_keeps_an_exchange_for_the_same_spis_and_replaces_a_stale_one) {
    test_clock clock;
    tunnel_pair t;
    t.start();
    t.pump();
    sa* done = t.a.p.pke_sa.get();
    t.a.kx.start(t.a.p);
    EXPECT_EQ(t.a.p.pke_sa.get(), done);
    EXPECT_EQ(t.a.p.pke_step, 0u);
    // New SPIs from the server: the old exchange is purged and a new one begins.
    t.a.p.primary_sa->set_local_spi(9);
    t.a.kx.start(t.a.p);
    EXPECT_NE(t.a.p.pke_sa.get(), nullptr);
    EXPECT_FALSE(t.a.p.pke_keyed());
    EXPECT_EQ(t.a.p.pke_step, 1u);
    EXPECT_FALSE(t.a.p.pke_send);
}

// An initiator without the responder's public key asks the server for it and keeps the R2 until
// the key is there, sending no further I1 meanwhile (each would only draw the same R2 again).
// The key comes later than the first I1's repeat would have gone.
TEST(pke, a_missing_peer_key_is_asked_for_and_the_r2_waits_for_it) {
    const struct {
        const char* what;
        int key;             // the key the server gives: 2 is the responder's, 3 another
        bool keyed;          // the exchange completes on the kept R2
        int i1s;             // I1s sent in all, the first included
    } rows[] = {
        {"the right key", 2, true, 1},
        // The kept R2 fails its check and is dropped; I1 goes again at the next deadline.
        {"a stale key", 3, false, 2},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        test_clock clock;
        tunnel_pair t;
        loser l;
        t.filter = std::ref(l);
        t.a.keys.clear();
        t.start();
        EXPECT_EQ(t.a.key_requests, 1);
        t.pump();
        EXPECT_EQ(t.a.p.pke_step, 1u);
        ASSERT_FALSE(t.a.p.pke_early.empty());
        for (int i = 0; i < 3; ++i) { // three deadlines pass without the key: no I1
            clock.advance(pke_resend_ms);
            t.a.kx.resend(t.a.p, clock.now_ms());
            t.a.kx.retry_early(t.a.p);
            t.pump();
        }
        EXPECT_EQ(l.count[&t.a], 1);
        EXPECT_EQ(l.count[&t.b], 1);
        EXPECT_EQ(t.a.key_requests, 4); // asked again while waiting (the cache limits the rate)
        t.a.keys[t.b.own_id] = test_rsa(row.key).pub;
        t.a.kx.retry_early(t.a.p);
        t.pump();
        EXPECT_TRUE(t.a.p.pke_early.empty());
        EXPECT_EQ(t.a.p.pke_step, row.keyed ? 0u : 1u);
        EXPECT_EQ(t.a.p.pke_keyed() && t.b.p.pke_keyed(), row.keyed);
        clock.advance(pke_resend_ms);
        t.a.kx.resend(t.a.p, clock.now_ms());
        t.pump();
        EXPECT_EQ(l.count[&t.a] - (row.keyed ? 1 : 0), row.i1s); // keyed: the I3 besides
    }
}

TEST(pke, i1_and_i3_are_resent_on_any_path) {
    test_clock clock;
    tunnel_pair t;
    loser l;
    l.lose = {{&t.a, 1}, {&t.a, 2}, {&t.a, 4}};
    t.filter = std::ref(l);
    t.start();
    t.pump();
    t.a.kx.resend(t.a.p, clock.now_ms() + pke_resend_ms - 1); // not yet due
    t.pump();
    EXPECT_EQ(l.count[&t.a], 1);
    t.a.kx.resend(t.a.p, clock.now_ms() + pke_resend_ms); // I1 again (lost)
    t.pump();
    EXPECT_EQ(l.count[&t.a], 2);
    clock.advance(2 * pke_resend_ms);
    t.a.kx.resend(t.a.p, clock.now_ms()); // I1 again, delivered; the I3 it draws is lost
    t.pump();
    EXPECT_EQ(l.count[&t.a], 4);
    ASSERT_EQ(t.a.p.pke_step, 2u);
    clock.advance(pke_resend_ms);
    t.a.p.udp.reset();
    t.a.kx.resend(t.a.p, clock.now_ms()); // a TCP tunnel only: I3 again all the same
    t.pump();
    EXPECT_EQ(l.count[&t.a], 5);
    EXPECT_TRUE(t.a.p.pke_keyed() && t.b.p.pke_keyed());
    EXPECT_EQ(t.a.p.pke_step, 0u);
}

// Over a TCP tunnel the responder may get I3 before the server gave it the initiator's public key
// (17 ms before, in a run that stalled for good). Either end gets the exchange through on its own:
// the initiator repeats I3 over the tunnel too, and the responder keeps the early I3 and takes it
// up once the key is there. The slow tick runs every 100 ms of the test clock.
TEST(pke, an_i3_before_the_initiators_key_does_not_stall_a_tcp_tunnel) {
    const struct {
        const char* what;
        bool initiator_repeats, responder_keeps;
    } rows[] = {
        {"the initiator repeats I3", true, false},
        {"the responder keeps I3", false, true},
        {"both", true, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        test_clock clock;
        tunnel_pair t;
        t.a.p.udp.reset();
        t.b.p.udp.reset();
        t.b.keys.clear();
        t.start();
        EXPECT_EQ(t.b.key_requests, 1);
        t.pump();
        ASSERT_EQ(t.a.p.pke_step, 2u); // I3 went, and the responder could not check it
        EXPECT_FALSE(t.b.p.pke_keyed());
        clock.advance(17);
        t.b.keys[t.a.own_id] = test_rsa(1).pub; // the server's answer
        for (int ms = 0; ms < 5000 && t.a.p.pke_step != 0; ms += 100) {
            clock.advance(100);
            if (row.initiator_repeats)
                t.a.kx.resend(t.a.p, clock.now_ms());
            if (row.responder_keeps)
                t.b.kx.retry_early(t.b.p);
            t.pump();
        }
        EXPECT_TRUE(t.a.p.pke_keyed() && t.b.p.pke_keyed());
        EXPECT_EQ(t.a.p.pke_step, 0u);
        EXPECT_TRUE(t.b.p.pke_early.empty());
    }
    // A responder still without the key asks for it again while it holds an I3.
    test_clock clock;
    tunnel_pair t;
    t.b.keys.clear();
    t.start();
    t.pump();
    ASSERT_FALSE(t.b.p.pke_early.empty());
    t.b.kx.retry_early(t.b.p);
    EXPECT_EQ(t.b.key_requests, 2);
}

// A lost I1 goes again a second after the last one, as does a lost I3 (a responder without the
// record of the tunnel keeps the I1 until the record comes, so nothing needs to come sooner).
TEST(pke, a_lost_i1_goes_again_once_a_second) {
    const struct {
        const char* what;
        int i1s_lost;
        std::vector<uint64_t> i1_at; // ms after the start
    } rows[] = {
        {"none lost", 0, {0}},
        {"one lost", 1, {0, 1000}},
        {"three lost", 3, {0, 1000, 2000, 3000}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        test_clock clock;
        tunnel_pair t;
        loser l;
        for (int n = 1; n <= row.i1s_lost; ++n)
            l.lose.insert({&t.a, n});
        t.filter = std::ref(l);
        const uint64_t t0 = clock.now_ms();
        t.start();
        t.pump();
        std::vector<uint64_t> i1_at{0};
        for (int ms = 0; ms < 10000 && t.a.p.pke_step == 1; ms += 10) {
            clock.advance(10);                            // the slow tick
            const uint64_t deadline = t.a.p.pke_deadline; // each I1 arms it again
            t.a.kx.resend(t.a.p, clock.now_ms());
            if (t.a.p.pke_deadline != deadline)
                i1_at.push_back(clock.now_ms() - t0);
            t.pump();
        }
        EXPECT_EQ(i1_at, row.i1_at);
        EXPECT_TRUE(t.a.p.pke_keyed() && t.b.p.pke_keyed());
        EXPECT_EQ(t.a.p.pke_step, 0u);
    }
    // An I3 that is lost goes again only after the full interval.
    test_clock clock;
    tunnel_pair t;
    loser l;
    l.lose = {{&t.a, 2}};
    t.filter = std::ref(l);
    t.start();
    t.pump();
    ASSERT_EQ(t.a.p.pke_step, 2u);
    clock.advance(pke_resend_ms - 1);
    t.a.kx.resend(t.a.p, clock.now_ms());
    t.pump();
    EXPECT_EQ(l.count[&t.a], 2);
    clock.advance(1);
    t.a.kx.resend(t.a.p, clock.now_ms());
    t.pump();
    EXPECT_EQ(l.count[&t.a], 3);
    EXPECT_TRUE(t.a.p.pke_keyed() && t.b.p.pke_keyed());
}

// The exchange's own round trip is each end's first sample for its reliable channels: the bits
// and chat that follow a slow exchange (a peer busy keying with many others) wait for it before a
// repeat instead of going twice after the shortest wait.
TEST(pke, the_exchange_round_trip_seeds_the_reliable_channels) {
    const struct {
        const char* what;
        uint64_t answer_ms;    // each of b's answers reaches a this much later
        int lose_first_i3;     // a's first I3 is lost and goes again after the full interval
        uint64_t rdd_measured; // a round trip b's rdd channel measured before (0 = none)
        uint64_t a_resend, b_resend;
    } rows[] = {
        {"quick path: the shortest wait stays", 0, 0, 0, reliable_resend_ms, reliable_resend_ms},
        {"slow responder: 3 x 300 ms on both ends", 300, 0, 0, 900, 900},
        {"very slow: capped", 2000, 0, 0, reliable_resend_max_ms, reliable_resend_max_ms},
        // The repeated I3's answer is measured from the first copy (the longer time), and b's R2
        // round trip includes a's wait for its repeat.
        {"lost I3: measured from its first copy", 100, 1, 0, 3 * (pke_resend_ms + 100),
         3 * (pke_resend_ms + 100)},
        {"a channel with its own sample keeps it", 300, 0, 20, 900, reliable_resend_ms},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        test_clock clock;
        tunnel_pair t;
        if (row.rdd_measured) {
            t.b.p.rdd.rtt.sample(row.rdd_measured);
            t.b.p.rdd.resend_ms = t.b.p.rdd.rtt.rto_ms();
        }
        int a_sent = 0;
        t.filter = [&](tunnel_end& from, bytes&) {
            if (&from == &t.b) {
                clock.advance(row.answer_ms);
                return true;
            }
            return !(++a_sent == 2 && row.lose_first_i3); // I1, then I3
        };
        t.start();
        t.pump();
        if (row.lose_first_i3) {
            ASSERT_EQ(t.a.p.pke_step, 2u);
            clock.advance(pke_resend_ms);
            t.a.kx.resend(t.a.p, clock.now_ms());
            t.pump();
        }
        ASSERT_TRUE(t.a.p.pke_keyed() && t.b.p.pke_keyed());
        EXPECT_EQ(t.a.p.rdd.resend_ms, row.a_resend);
        EXPECT_EQ(t.a.p.rim.resend_ms, row.a_resend);
        EXPECT_EQ(t.b.p.rdd.resend_ms, row.b_resend);
        EXPECT_EQ(t.a.p.pke_rtt_from, 0u);
        EXPECT_EQ(t.b.p.pke_rtt_from, 0u);
    }
}

} // namespace
} // namespace tv::test

namespace tv::test {
namespace {

TEST(pke, a_signed_but_degenerate_public_value_is_refused) {
    test_clock clock;
    tunnel_pair t;
    t.start();
    // An initiator that signs properly but offers Gi = 1 (the shared secret would be 1 whatever the
    // responder's key): the responder answers the I1, but refuses to derive keys from the I3.
    bytes ni(64, 'n'), one("\x01", 1);
    t.b.kx.receive(t.b.p, body(ni, one));
    ASSERT_FALSE(t.b.p.pke_own_sig.empty());
    bytes hash_i = pke_hash({ni, t.b.p.pke_sa->nr, one, t.b.p.pke_sa->gr.to_bytes()});
    bytes sig;
    ASSERT_TRUE(rsa_sign(test_rsa(1).priv, hash_i, sig));
    t.b.kx.receive(t.b.p, body(ni, one, &sig));
    EXPECT_FALSE(t.b.p.pke_keyed());
    EXPECT_FALSE(t.b.p.pke_send);
    EXPECT_TRUE(t.b.p.kx_digest2.empty());
}

} // namespace
} // namespace tv::test
