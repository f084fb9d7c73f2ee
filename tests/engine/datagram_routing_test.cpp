// Aliases and RoutedTunneling on the datagram path: the address rewriting with its checksums, the
// drop of our own tunnel datagrams on their way into the tunnel, and the source and destination
// rules of the receive path.
#include "engine/datagram.h"
#include "engine/tap_frame.h"
#include "foundation/log.h"
#include "tests/engine/pke_pair.h"
#include "tests/support/test_clock.h"

#include <gtest/gtest.h>

#include <cstring>

namespace tv::test {
namespace {

// Builds IPv4 packets byte by byte and follows them through address rewriting, the sender's filter
// and the receiver's rules. ip4_rewrite is first tested alone on a buffer; the datagram_routing
// tests then push packets into end a with on_tap_ip4, carry them over with pump() and compare what
// b wrote. Options are set on the end whose behaviour is under test, before the packet goes in.
// valid_packet fills in the checksums, and header_sum_ok and tcp_sum_ok compute them again
// afterwards, so a rewrite that forgets one of them shows up.
constexpr uint32_t a_id = 0x05010001, b_id = 0x05010002;
constexpr uint32_t alias_of_b = 0x05AA0002, alias_of_a = 0x05AA0001;

// A whole IPv4 packet with correct checksums: ICMP echo, UDP or TCP (with `tcp_options` bytes of
// options), or another protocol; `fragment` sets the more-fragments flag.
bytes valid_packet(uint32_t src, uint32_t dst, uint8_t proto, size_t payload,
                   size_t tcp_options = 0, bool fragment = false) {
    // tcp_options must be a multiple of 4, at most 40, because the TCP header length is stored in
    // 4-byte words: 12 bytes of options give 32 bytes, stored as 8 in the high half of t[12].
    const size_t tp_len = proto == 1 ? 8 : proto == 17 ? 8 : proto == 6 ? 20 + tcp_options : 0;
    const size_t seg = tp_len + payload;
    // The zero fill matters: the ICMP and TCP checksum fields must be zero while their sums are
    // taken, and the TCP option bytes stay zero, which reads as end of options.
    bytes p(20 + seg, '\0');
    auto* b = reinterpret_cast<uint8_t*>(p.data());
    b[0] = 0x45;
    store_be16(b + 2, uint16_t(p.size()));
    store_be16(b + 4, 0x1234);
    if (fragment)
        store_be16(b + 6, 0x2000);
    b[8] = 64;
    b[9] = proto;
    store_be32(b + 12, src);
    store_be32(b + 16, dst);
    uint8_t* t = b + 20;
    for (size_t i = 0; i < payload; ++i)
        t[tp_len + i] = uint8_t(i * 7 + 1);
    if (proto == 1) {
        t[0] = 8; // echo request
        // ICMP sums only its own header and payload. This has to come after the payload is
        // written.
        store_be16(t + 2, inet_checksum(t, seg));
    } else if (proto == 17) {
        store_be16(t, 40000);
        store_be16(t + 2, 53);
        store_be16(t + 4, uint16_t(seg));
        store_be16(t + 6, 0xBEEF); // any value: it must not survive a rewrite
    } else if (proto == 6) {
        store_be16(t, 40000);
        store_be16(t + 2, 80);
        store_be32(t + 4, 1000);
        t[12] = uint8_t((tp_len / 4) << 4);
        t[13] = 0x18;
        store_be16(t + 14, 65535);
        // The TCP checksum also covers a pseudo header that is not sent: both addresses, a zero
        // byte, the protocol and the segment length. This is why changing an address breaks it.
        uint8_t pseudo[12] = {};
        // Source and destination lie next to each other at offsets 12 to 19, so one copy of 8
        // bytes takes both.
        std::memcpy(pseudo, b + 12, 8);
        pseudo[9] = 6;
        store_be16(pseudo + 10, uint16_t(seg));
        store_be16(t + 16, checksum_fold(checksum_add(checksum_add(0, pseudo, 12), t, seg)));
    }
    // Done last, since the header checksum covers the length, protocol and addresses set above.
    ip4_set_checksum(b);
    return p;
}

bool header_sum_ok(const bytes& p) {
    // Summing a header together with its correct checksum gives 0xFFFF, whose complement is 0.
    return inet_checksum(reinterpret_cast<const uint8_t*>(p.data()), 20) == 0;
}

bool tcp_sum_ok(const bytes& p) {
    const auto* b = reinterpret_cast<const uint8_t*>(p.data());
    // The segment length comes from the size of the buffer and not from the header, so p must hold
    // the whole packet behind a 20-byte IP header.
    const size_t seg = p.size() - 20;
    uint8_t pseudo[12] = {};
    std::memcpy(pseudo, b + 12, 8);
    pseudo[9] = 6;
    store_be16(pseudo + 10, uint16_t(seg));
    return checksum_fold(checksum_add(checksum_add(0, pseudo, 12), b + 20, seg)) == 0;
}

TEST(ip4_rewrite, replaces_the_address_and_repairs_the_checksums_of_whole_packets) {
    // The odd rows have segments of 65 bytes, whose last byte is summed as if a zero followed it.
    // The rows marked unchanged are packets whose transport checksum cannot be repaired with
    // certainty: fragments, unhandled protocols and lengths that do not agree with the buffer.
    const struct {
        const char* what;
        bytes pkt;
        ip4_field field;
        bool changed;
    } rows[] = {
        {"ICMP destination", valid_packet(a_id, alias_of_b, 1, 56), ip4_field::destination, true},
        {"ICMP odd length", valid_packet(a_id, alias_of_b, 1, 57), ip4_field::destination, true},
        {"UDP source", valid_packet(b_id, a_id, 17, 100), ip4_field::source, true},
        {"TCP destination", valid_packet(a_id, alias_of_b, 6, 1000), ip4_field::destination, true},
        {"TCP with options, odd", valid_packet(b_id, a_id, 6, 33, 12), ip4_field::source, true},
        {"UDP fragment", valid_packet(b_id, a_id, 17, 100, 0, true), ip4_field::source, false},
        {"other protocol", valid_packet(b_id, a_id, 47, 40), ip4_field::source, false},
        {"UDP length wrong",
         [] {
             bytes p = valid_packet(b_id, a_id, 17, 100);
             // Offset 24 is the UDP length field: it now says 50, while the segment has 108 bytes.
             store_be16(reinterpret_cast<uint8_t*>(p.data()) + 24, 50);
             return p;
         }(),
         ip4_field::source, false},
        {"cut short", valid_packet(b_id, a_id, 6, 100).substr(0, 60), ip4_field::source, false},
        {"header only", valid_packet(b_id, a_id, 6, 0).substr(0, 19), ip4_field::source, false},
    };
    const uint32_t to = 0x05BB0007;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        bytes p = r.pkt;
        auto* b = reinterpret_cast<uint8_t*>(p.data());
        // The size is tested before b[9] is read, and r.changed leaves out the truncated TCP row,
        // whose sum cannot match.
        if (p.size() >= 20 && b[9] == 6 && r.changed) {
            ASSERT_TRUE(tcp_sum_ok(p)) << "a correct packet to start with";
        }
        EXPECT_EQ(ip4_rewrite(b, p.size(), r.field, to), r.changed);
        if (!r.changed) {
            EXPECT_EQ(p, r.pkt) << "left as it was";
            continue;
        }
        const size_t at = r.field == ip4_field::source ? 12 : 16;
        EXPECT_EQ(load_be32(b + at), to);
        const size_t other = at == 12 ? 16 : 12;
        // The comparison stops at byte 10, where the header checksum begins, because that has to
        // change with the address.
        EXPECT_EQ(p.substr(0, 10), r.pkt.substr(0, 10));
        EXPECT_EQ(p.substr(other, 4), r.pkt.substr(other, 4));
        EXPECT_TRUE(header_sum_ok(p));
        switch (b[9]) {
        case 1:
            // ICMP has no pseudo header, so its checksum must still hold without having been
            // touched.
            EXPECT_EQ(inet_checksum(b + 20, p.size() - 20), 0);
            break;
        case 17:
            EXPECT_EQ(load_be16(b + 26), 0) << "no UDP checksum";
            break;
        case 6:
            EXPECT_TRUE(tcp_sum_ok(p));
            break;
        }
        // Offset 60 lies behind the longest headers in the table, 20 bytes of IP and 32 of TCP
        // with options.
        EXPECT_EQ(p.substr(60), r.pkt.substr(60)) << "the payload is untouched";
    }
}

// A UDP packet whose bytes 28-31 hold `word`, or a TCP packet with the same bytes.
bytes carrying(uint32_t word, size_t len, uint8_t proto = 17) {
    bytes p = ip4_packet(a_id, b_id, len, proto, 40000, 5000);
    // In a UDP packet offset 28 is the first word of the payload, after 20 and 8 bytes of headers,
    // and that is where a tunnel datagram carries its SPI. In the TCP packet the same bytes are
    // the acknowledgement number.
    store_be32(p.data() + 28, word);
    return p;
}

TEST(datagram_routing, routed_tunneling_keeps_our_own_datagrams_out_of_the_tunnel) {
    constexpr uint32_t b_primary = 3, b_kx = 0x7777; // the SPIs datagrams to b carry
    // A packet is held back only if all conditions meet: the option is on, it is UDP, it has at
    // least 37 bytes and its word is one of the two SPIs. Each row marked as sent breaks one of
    // them.
    const struct {
        const char* what;
        bool routed;
        bytes pkt;
        bool sent;
    } rows[] = {
        {"UDP with the primary SPI", true, carrying(b_primary, 60), false},
        {"UDP with the key-exchange SPI", true, carrying(b_kx, 60), false},
        {"37 bytes", true, carrying(b_primary, 37), false},
        {"36 bytes", true, carrying(b_primary, 36), true},
        {"another SPI", true, carrying(b_primary + 1, 60), true},
        {"TCP", true, carrying(b_primary, 60, 6), true},
        {"without RoutedTunneling", false, carrying(b_primary, 60), true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        test_clock clock;
        tunnel_pair t;
        t.a.opt.routed_tunneling = r.routed;
        // The sa is put in by hand, without an exchange, so that b_kx counts as an SPI of this
        // peer beside the primary one.
        t.a.p.pke_sa = std::make_unique<sa>(test_group(), false);
        t.a.p.pke_sa->set_remote_spi(b_kx);
        t.a.path.on_tap_ip4(1, reinterpret_cast<const uint8_t*>(r.pkt.data()), r.pkt.size(),
                            &t.a.p);
        // Checked before pump(), which shows that a itself held the packet back and not b.
        EXPECT_EQ(t.a.wire.size(), r.sent ? 1u : 0u);
        t.pump();
        ASSERT_EQ(t.b.written.size(), r.sent ? 1u : 0u);
        if (r.sent) {
            EXPECT_EQ(t.b.written[0], r.pkt);
        }
    }
}

TEST(datagram_routing, aliases_are_rewritten_on_both_ends) {
    const struct {
        const char* what;
        uint32_t dst;       // as the system of a sends it
        bool a_knows_alias; // a's alias of b
        bool b_knows_alias; // b's alias of a
        bool delivered;
        uint32_t src_at_b, dst_at_b;
    } rows[] = {
        {"to the alias", alias_of_b, true, false, true, a_id, b_id},
        {"from an aliased peer", b_id, false, true, true, alias_of_a, b_id},
        {"both", alias_of_b, true, true, true, alias_of_a, b_id},
        {"no aliases", b_id, false, false, true, a_id, b_id},
        {"an alias the sender does not know", alias_of_b, false, false, false, 0, 0},
    };
    // Each protocol has its own checksum treatment, so every alias row is run with all three.
    for (uint8_t proto : {uint8_t(1), uint8_t(6), uint8_t(17)}) {
        for (const auto& r : rows) {
            SCOPED_TRACE(std::string(r.what) + " proto " + std::to_string(proto));
            test_clock clock;
            tunnel_pair t;
            if (r.a_knows_alias)
                t.a.opt.alias_to_peer[alias_of_b] = b_id;
            if (r.b_knows_alias)
                t.b.opt.peer_to_alias[a_id] = alias_of_a;
            bytes pkt = valid_packet(a_id, r.dst, proto, 200);
            t.a.path.on_tap_ip4(1, reinterpret_cast<const uint8_t*>(pkt.data()), pkt.size(),
                                &t.a.p);
            t.pump();
            ASSERT_EQ(t.b.written.size(), r.delivered ? 1u : 0u);
            if (!r.delivered)
                continue;
            const bytes& got = t.b.written[0];
            ASSERT_EQ(got.size(), pkt.size());
            const auto* g = reinterpret_cast<const uint8_t*>(got.data());
            EXPECT_EQ(load_be32(g + 12), r.src_at_b);
            EXPECT_EQ(load_be32(g + 16), r.dst_at_b);
            EXPECT_TRUE(header_sum_ok(got));
            if (proto == 1) {
                EXPECT_EQ(inet_checksum(g + 20, got.size() - 20), 0);
            }
            if (proto == 6) {
                EXPECT_TRUE(tcp_sum_ok(got));
            }
            // A rewrite at either end clears the UDP checksum; zero means that none was computed.
            if (proto == 17 && (r.a_knows_alias || r.b_knows_alias)) {
                EXPECT_EQ(load_be16(g + 26), 0);
            }
            EXPECT_EQ(got.substr(40), pkt.substr(40));
        }
    }
}

TEST(datagram_routing, sources_and_destinations_a_peer_may_send_with_routed_tunneling) {
    constexpr uint32_t lan_host = 0x0A010203;    // 10.1.2.3
    constexpr uint32_t other_host = 0x0A020001;  // 10.2.0.1
    constexpr uint32_t foreign_dst = 0xC0A80109; // 192.168.1.9
    const ip_range lan{0x0A010000, 0x0A01FFFF};
    using routes_t = std::map<uint32_t, std::vector<ip_range>>;
    const struct {
        const char* what;
        bool routed;
        routes_t routes;
        uint32_t src, dst;
        bool delivered;
        const char* line; // the drop's log line, if any
    } rows[] = {
        {"the peer itself", false, {}, a_id, b_id, true, nullptr},
        {"a foreign source", false, {}, lan_host, b_id, false, "wrong src"},
        {"routed, no routes at all", true, {}, lan_host, b_id, true, nullptr},
        {"routed, in its routes", true, {{a_id, {lan}}}, lan_host, b_id, true, nullptr},
        {"routed, outside its routes",
         true,
         {{a_id, {lan}}},
         other_host,
         b_id,
         false,
         "udp: from 10.2.0.1 via 5.1.0.1 - rejected"},
        {"routed, routes of another peer",
         true,
         {{0x05010009, {lan}}},
         lan_host,
         b_id,
         false,
         "rejected"},
        {"routed, the peer itself", true, {{0x05010009, {lan}}}, a_id, b_id, true, nullptr},
        {"a foreign destination", false, {}, a_id, foreign_dst, false, "wrong dst"},
        {"routed, a foreign destination", true, {}, a_id, foreign_dst, true, nullptr},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        test_clock clock;
        tunnel_pair t;
        clock.advance(10000); // a new second for the throttled drop lines
        // Only b gets the options, because these are rules of the receive path; a is handed the
        // peer directly and sends the packet on.
        t.b.opt.routed_tunneling = r.routed;
        t.b.opt.peer_routes = r.routes;
        bytes pkt = valid_packet(r.src, r.dst, 17, 64);
        t.a.path.on_tap_ip4(1, reinterpret_cast<const uint8_t*>(pkt.data()), pkt.size(), &t.a.p);
        t.pump();
        ASSERT_EQ(t.b.written.size(), r.delivered ? 1u : 0u);
        if (r.delivered) {
            // No alias is set here, so the packet must arrive byte for byte, including its made-up
            // UDP checksum.
            EXPECT_EQ(t.b.written[0], pkt);
        }
        if (r.line) {
            EXPECT_NE(log_history().rfind(r.line), std::string::npos);
        }
    }
}

} // namespace
} // namespace tv::test
