// The datagram path between two in-memory tunnel ends: size classes, checks on what reaches the
// adapter, the port filter, the relay MAC, the caps of the queues and the throttled drop lines.
#include "engine/datagram.h"

#include "foundation/log.h"
#include "tests/engine/pke_pair.h"
#include "tests/support/test_clock.h"

#include <gtest/gtest.h>

#include <vector>

namespace tv::test {
namespace {

size_t count_lines(const std::string& text, std::string_view what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

TEST(datagram, small_datagrams_and_the_unprotected_kinds) {
    test_clock clock;
    tunnel_pair t;
    const struct {
        const char* name;
        bytes d;
        int events;
        dg_event::kind_t kind;
    } cases[] = {
        {"1 byte: NAT keepalive", bytes(1, 'k'), 0, dg_event::message},
        {"2 bytes: too short", bytes(2, 'x'), 0, dg_event::message},
        {"8 bytes: too short", bytes(8, '\0'), 0, dg_event::message},
        {"12-byte echo", bytes(12, '\0'), 1, dg_event::echo},
        {"unknown SPI", bytes("\x00\x00\x00\x77", 4) + bytes(40, 'z'), 0, dg_event::message},
        {"known SPI, forged", bytes("\x00\x00\x00\x03", 4) + bytes(60, 'z'), 0, dg_event::message},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bytes d = c.d;
        t.b.path.receive(d, 0x0A000001, 1);
        auto ev = t.b.path.take_events();
        ASSERT_EQ(ev.size(), size_t(c.events));
        if (c.events) {
            EXPECT_EQ(ev[0].kind, c.kind);
        }
        EXPECT_TRUE(t.b.written.empty());
    }
    t.b.opt.server_spi = 0x1234;
    bytes srv = bytes("\x00\x00\x12\x34", 4) + bytes(20, 's');
    t.b.path.receive(srv, 0x0A000001, 1);
    auto ev = t.b.path.take_events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].kind, dg_event::server);
}

TEST(datagram, ipv4_checks_before_the_adapter) {
    test_clock clock;
    const uint32_t a = 0x05010001, b = 0x05010002;
    const struct {
        const char* name;
        bytes pkt;
        bool delivered;
    } cases[] = {
        {"unicast to b", ip4_packet(a, b), true},
        {"limited broadcast", ip4_packet(a, 0xFFFFFFFF), true},
        {"network broadcast 5.255.255.255", ip4_packet(a, 0x05FFFFFF), true},
        {"multicast", ip4_packet(a, 0xE0000001), true},
        {"another destination", ip4_packet(a, 0x05010003), false},
        {"forged source", ip4_packet(0x05010009, b), false},
        {"19 bytes", ip4_packet(a, b, 19), false},
        {"20 bytes", ip4_packet(a, b, 20), true},
        {"1500 bytes", ip4_packet(a, b, 1500), true},
        {"1501 bytes", ip4_packet(a, b, 1501), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tunnel_pair t;
        bytes pl = "\x80" + c.pkt;
        t.a.path.send(t.a.p, pl, false, true);
        t.pump();
        EXPECT_EQ(t.b.written.size(), c.delivered ? 1u : 0u);
        if (c.delivered) {
            EXPECT_EQ(t.b.written[0], c.pkt);
        }
    }
}

TEST(datagram, tagged_framing_and_blocked_peers) {
    test_clock clock;
    tunnel_pair t;
    t.a.p.caps |= cap_tagged;
    t.a.send_ping();
    t.pump();
    ASSERT_EQ(t.b.written.size(), 1u);
    EXPECT_EQ(t.b.written[0], ip4_packet(t.a.own_id, t.b.own_id));
    // A blocked peer gets nothing and delivers nothing.
    t.a.p.blocked = 1;
    t.a.send_ping();
    t.pump();
    t.a.p.blocked = 0;
    t.b.p.blocked = 1;
    t.a.send_ping();
    t.pump();
    EXPECT_EQ(t.b.written.size(), 1u);
    // Below state 5 nothing leaves.
    t.b.p.blocked = 0;
    t.a.p.state = ps_refused;
    t.a.send_ping();
    t.pump();
    EXPECT_EQ(t.b.written.size(), 1u);
}

TEST(datagram, port_filter) {
    const struct {
        const char* name;
        uint8_t proto;
        uint16_t sport, dport;
        bool blocked;
    } cases[] = {
        {"TCP to 445", 6, 40000, 445, true},
        {"TCP from 445", 6, 445, 40000, true},
        {"UDP to 137", 17, 40000, 137, true},
        {"UDP to 515", 17, 40000, 515, false},
        {"TCP to 515", 6, 40000, 515, true},
        {"UDP to 1434", 17, 40000, 1434, true},
        {"TCP to 1434", 6, 40000, 1434, false},
        {"TCP to 80", 6, 40000, 80, false},
        {"ICMP", 1, 0, 445, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bytes p = ip4_packet(1, 2, 60, c.proto, c.sport, c.dport);
        EXPECT_EQ(dg_port_blocked(reinterpret_cast<const uint8_t*>(p.data()), p.size()), c.blocked);
    }
    bytes shorter = ip4_packet(1, 2, 35, 6, 40000, 445); // shorter than header + 16: passes
    EXPECT_FALSE(dg_port_blocked(reinterpret_cast<const uint8_t*>(shorter.data()), shorter.size()));
}

TEST(datagram, relay_mac_is_appended_over_the_whole_datagram) {
    test_clock clock;
    tunnel_pair t;
    const bytes key(20, 'R');
    t.a.p.relay_mac = hmac_new(*sha0_desc, key, 12);
    t.a.send_ping();
    ASSERT_EQ(t.a.wire.size(), 1u);
    bytes d = t.a.wire.front();
    auto mac = hmac_new(*sha0_desc, key, 12);
    uint8_t out[20];
    mac->mac(d.data(), d.size() - 12, out);
    EXPECT_EQ(bytes(reinterpret_cast<char*>(out), 12), d.substr(d.size() - 12));
    // Stripped (as the relay does), the datagram is an ordinary one.
    t.a.wire.front().resize(d.size() - 12);
    t.pump();
    EXPECT_EQ(t.b.written.size(), 1u);
}

TEST(datagram, queues_between_the_loops_are_capped) {
    test_clock clock;
    tunnel_pair t;
    // A peer flooding control datagrams that loop 0 does not take fast enough.
    for (size_t i = 0; i < dg_max_queued + 10; ++i)
        t.a.path.send(t.a.p, "\x85 rim", true, false);
    while (!t.a.wire.empty()) {
        t.b.path.receive(t.a.wire.front(), 1, 1);
        t.a.wire.pop_front();
    }
    EXPECT_EQ(t.b.path.take_events().size(), dg_max_queued);
    EXPECT_EQ(t.b.path.dropped_events(), 10u);
    // Loop 0 cannot queue more than the cap for the packet thread either.
    size_t accepted = 0;
    for (size_t i = 0; i < dg_max_queued + 10; ++i)
        accepted += t.a.path.queue(t.a.p, "\x84", false);
    EXPECT_EQ(accepted, dg_max_queued);
}

TEST(datagram, echoes_from_anyone_hold_loop_0s_queue_to_their_id) {
    test_clock clock;
    tunnel_pair t;
    // A stranger fills the queue with the largest datagrams a socket read gives, echoes in form.
    for (uint32_t i = 0; i < dg_max_queued; ++i) {
        bytes d(65507, 'e');
        store_be32(d.data(), 0);
        store_be32(d.data() + 4, 0);
        store_be32(d.data() + 8, i);
        t.b.path.receive(d, 0x0A000001, 1);
    }
    auto ev = t.b.path.take_events();
    ASSERT_EQ(ev.size(), dg_max_queued);
    size_t held = 0;
    for (uint32_t i = 0; i < ev.size(); ++i) {
        EXPECT_EQ(ev[i].kind, dg_event::echo);
        ASSERT_GE(ev[i].data.size(), 12u);
        EXPECT_EQ(load_be32(ev[i].data.data() + 8), i); // the id loop 0 answers with
        held += ev[i].data.size();
    }
    EXPECT_LE(held, dg_max_queued * 12);
}

TEST(datagram, drop_lines_are_throttled) {
    test_clock clock;
    tunnel_pair t;
    std::string before = log_history();
    for (int i = 0; i < 100; ++i) {
        bytes d = bytes("\x00\x00\x00\x77", 4) + bytes(40, 'z');
        t.b.path.receive(d, 0x0A000001, 1);
    }
    clock.advance(1000);
    bytes d = bytes("\x00\x00\x00\x77", 4) + bytes(40, 'z');
    t.b.path.receive(d, 0x0A000001, 1);
    std::string after = log_history();
    EXPECT_LE(count_lines(after, "unknown spi") - count_lines(before, "unknown spi"), 2u);
    EXPECT_NE(after.find("(99 more like it)"), std::string::npos);
}

TEST(datagram, control_datagrams_keep_the_primary_keys_after_the_exchange) {
    test_clock clock;
    tunnel_pair t;
    t.start();
    t.pump();
    ASSERT_TRUE(t.b.p.pke_send);
    uint32_t pke_rx = t.a.p.pke_sa->rx_seq();
    t.b.path.send(t.b.p, "\x86 control", true, false);
    t.b.path.send(t.b.p, "\x86 ordinary", false, false);
    t.pump();
    // Only the ordinary one moved a's key-exchange receive counter on.
    EXPECT_EQ(t.a.p.pke_sa->rx_seq(), pke_rx + 1);
}

TEST(datagram, counters_count_data_but_not_control) {
    test_clock clock;
    tunnel_pair t;
    t.a.send_ping(100);
    t.a.path.send(t.a.p, "\x84", false, false);
    EXPECT_EQ(t.a.p.tx.packets, 1u);
    EXPECT_EQ(t.a.p.tx.payload_bytes, 101u);
    t.pump();
    EXPECT_EQ(t.b.p.rx.packets, 1u);
}

TEST(datagram, rate_limits_count_eight_bits_per_byte) {
    // 80000 bit/s is 10000 bytes a second: a full bucket holds ten 1000-byte payloads.
    test_clock clock;
    const uint32_t a = 0x05010001, b = 0x05010002;
    const bytes pkt = ip4_packet(a, b, 999); // 1000-byte payload with its type byte
    struct row {
        const char* name;
        uint32_t session_tx, peer_tx, session_rx;
        size_t delivered;
    };
    const row rows[] = {
        {"unlimited", 0, 0, 0, 30},
        // A data datagram leaves when the session's limiter or, failing that, the peer's admits it.
        {"transmit: session and peer buckets", 80000, 80000, 0, 20},
        {"receive bucket (999-byte packets)", 0, 0, 80000, 10},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        tunnel_pair t;
        uint32_t session_tx = r.session_tx, session_rx = r.session_rx;
        t.a.path.tx_limit().set_rate(&session_tx);
        t.a.p.rate = r.peer_tx;
        t.b.path.rx_limit().set_rate(&session_rx);
        for (int i = 0; i < 30; ++i)
            t.a.path.send(t.a.p, "\x80" + pkt, false, true);
        t.pump();
        EXPECT_EQ(t.b.written.size(), r.delivered);
    }
}

// What a receiver keeps under an SPI it does not know yet, seen through pings that reach its
// adapter once the SPI is known.
TEST(datagram, what_waits_for_an_unknown_spi) {
    const struct {
        const char* name;
        std::vector<size_t> pings;     // sizes sent before the SPI is known
        uint64_t wait_ms;              // then this much later
        size_t other_spis;             // and datagrams under as many other unknown SPIs
        std::vector<size_t> delivered; // lengths of those delivered, in order
    } rows[] = {
        {"kept", {84}, 0, 0, {84}},
        {"several, in the order they came", {84, 200, 120}, 0, 0, {84, 200, 120}},
        {"the last ones of more than are kept", {84, 200, 120, 96, 150}, 0, 0, {200, 120, 96, 150}},
        {"at the end of the keep time", {84}, dg_early_keep_ms, 0, {84}},
        {"too old", {84}, dg_early_keep_ms + 1, 0, {}},
        {"too large", {dg_early_max_bytes}, 0, 0, {}},
        {"the oldest of a full store", {84, 200}, 0, dg_early_max - 1, {84, 200}},
        {"pushed out by newer ones", {84, 200}, 0, dg_early_max, {}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        test_clock clock;
        tunnel_pair t;
        t.b.path.remove_peer(t.b.p);
        for (size_t len : r.pings) {
            t.a.send_ping(len);
            t.pump();
        }
        for (size_t i = 0; i < r.other_spis; ++i) {
            bytes d(64, 'o');
            store_be32(d.data(), uint32_t(0x1000 + i));
            t.b.path.receive(d, 0x0A4D0002, 40000);
        }
        clock.advance(r.wait_ms);
        EXPECT_TRUE(t.b.written.empty());
        t.b.path.add_peer(t.b.p);
        t.pump();
        std::vector<size_t> got;
        for (const bytes& w : t.b.written)
            got.push_back(w.size());
        EXPECT_EQ(got, r.delivered);
        // Taken once: a second look-up of the SPI finds nothing more.
        t.b.path.remove_peer(t.b.p);
        t.b.path.add_peer(t.b.p);
        t.pump();
        EXPECT_EQ(t.b.written.size(), r.delivered.size());
    }
}

// The server hands a pairing's records out one side first: the initiator's I1 can reach a
// responder that has no record of the tunnel yet, and so can the keepalive the initiator sends
// at the next tick. The responder keeps them and answers once the record is there, so the
// exchange needs no repeat of I1.
TEST(datagram, an_i1_before_the_responders_record_is_answered_when_the_record_comes) {
    const struct {
        const char* name;
        bool keepalive_after; // the initiator's keepalive follows the I1 before the record comes
    } rows[] = {{"the I1 alone", false}, {"a keepalive behind it", true}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        test_clock clock;
        tunnel_pair t;
        int from_a = 0;
        t.filter = [&](tunnel_end& from, bytes&) {
            from_a += &from == &t.a;
            return true;
        };
        t.b.path.remove_peer(t.b.p); // b has not heard of SPI 3 yet
        t.a.kx.start(t.a.p);
        if (r.keepalive_after)
            t.a.life_queue(t.a.p, bytes(1, char(dg_keepalive)), false);
        t.pump();
        const int before = r.keepalive_after ? 2 : 1;
        ASSERT_EQ(from_a, before);
        EXPECT_EQ(t.a.p.pke_step, 1u);
        EXPECT_FALSE(t.b.p.pke_sa);
        clock.advance(pke_resend_ms - 1); // the record comes before the repeat is due
        {
            tap_lock::guard g(t.b.lock);
            t.b.path.add_peer(t.b.p);
        }
        t.b.kx.start(t.b.p);
        t.b.path.flush_queue(); // loop 1 takes the kept datagrams in
        t.b.run_events();       // and loop 0 answers the I1
        t.pump();
        EXPECT_TRUE(t.a.p.pke_keyed() && t.b.p.pke_keyed());
        EXPECT_EQ(t.a.p.pke_step, 0u);
        EXPECT_EQ(from_a, before + 1); // and I3
    }
}

} // namespace
} // namespace tv::test
