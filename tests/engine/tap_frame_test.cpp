// Frame classification, checksums, link headers, destination MACs, masks and source translation.
#include "engine/tap_frame.h"

#include <gtest/gtest.h>

#include "tests/engine/tap_frames.h"

namespace tv {
namespace {

using namespace tv::test;

// Puts an LLC header in front of a body. The result goes into eth8023(), whose length field then
// counts these header bytes too; with a 3-byte header the network packet starts at 14 + 3 = 17.
frame llc(std::initializer_list<uint8_t> hdr, const frame& body) {
    frame f(hdr);
    append(f, body);
    return f;
}

// Builds the 8 bytes of an LLC/SNAP header: aa aa 03, a zero organisation code of 3 bytes and the
// big-endian EtherType. The network packet then starts at 14 + 8 = 22.
frame snap(uint16_t type, const frame& body) {
    frame f{0xaa, 0xaa, 0x03, 0, 0, 0};
    append_be16(f, type);
    append(f, body);
    return f;
}

const uint8_t node_a[6] = {0, 0, 0, 0, 0, 1};
const uint8_t node_b[6] = {0, 0, 5, 1, 2, 3};

// One frame and what classify_frame() must say about it. Broken cases leave both numbers at 0,
// because the test moves on before it compares them.
struct class_case {
    const char* name;
    frame f;
    uint32_t kind;      // expected kind (fc_broken for broken frames)
    size_t net_off = 0; // expected offset of the network header
    size_t net_len = 0; // expected length of the network packet
};

// Builds well-formed packets first, then mostly copies one and changes a single field to get a
// broken variant. The boundary cases rest on these sizes: udp is 20 + 8 + 10 = 38 bytes, tcp 20 +
// 25 = 45, icmp 26 and ipx 34. An edited IPv4 header keeps its old checksum.
std::vector<class_case> class_cases() {
    frame udp =
        ip4_packet(17, ip(5, 1, 2, 3), ip(5, 1, 2, 4), udp_segment(1000, 2000, frame(10, 7)));
    frame tcp = ip4_packet(6, ip(5, 1, 2, 3), ip(5, 1, 2, 4), tcp_segment(5));
    frame icmp = ip4_packet(1, ip(5, 1, 2, 3), ip(5, 1, 2, 4), frame{8, 0, 0, 0, 1, 2});
    // 0x2000 is the more-fragments flag at offset 0; 0x0010 below is an offset of 16 units of 8
    // bytes, so 128 bytes. As whole datagrams both payloads would be malformed (0x0101 stands
    // where the UDP length goes, and 3 bytes cannot hold a TCP header), so fragments must skip the
    // transport checks.
    frame frag = ip4_packet(17, ip(5, 1, 2, 3), ip(5, 1, 2, 4), frame(16, 1), 0x2000);
    frame later_frag = ip4_packet(6, ip(5, 1, 2, 3), ip(5, 1, 2, 4), frame(3, 1), 0x0010);
    frame gre = ip4_packet(47, ip(5, 1, 2, 3), ip(5, 1, 2, 4), frame(3, 1));
    frame arp = arp_packet(1, adapter_mac, ip(5, 1, 2, 3), ip(5, 0, 0, 1));
    frame ipx = ipx_packet(node_b, node_a);

    // The frame is 14 + 26 = 40 bytes before padding. The expected net_len stays 26, so the end of
    // the packet has to come from the IPv4 total length and not from the frame size.
    frame padded = eth2(0x0800, icmp);
    padded.resize(60, 0); // Ethernet padding behind a short packet

    frame short_udp = udp;
    store_be16(short_udp.data() + 24, 9); // UDP length disagrees with the IP length
    frame tcp_small_off = tcp;
    // The high four bits of TCP byte 12 count words of 4 bytes: 0x40 means 16, below the 20 bytes
    // a TCP header needs.
    tcp_small_off[32] = 0x40;
    frame tcp_big_off = tcp;
    tcp_big_off[32] = 0x70; // 28 bytes of header in a 25-byte segment
    frame bad_hl = udp;
    // Version 4 with a header length of 4 words, 16 bytes, where IPv4 needs at least 20.
    bad_hl[0] = 0x44;
    frame long_total = udp;
    // Claims 39 bytes where 38 are present, the smallest overrun there is.
    store_be16(long_total.data() + 2, uint16_t(udp.size() + 1));
    frame icmp3 = ip4_packet(1, 1, 2, frame{8, 0, 0});
    frame ipx_long = ipx;
    store_be16(ipx_long.data() + 2, uint16_t(ipx.size() + 1));
    frame ipx_tiny = ipx;
    // A length of 20 fits in the frame but not around the 30-byte IPX header, so comparing it with
    // the frame size alone would let it through.
    store_be16(ipx_tiny.data() + 2, 20);

    // The hex digits of kind read from the right: link format (1 Ethernet II, 2 raw 802.3, 3 LLC,
    // 4 SNAP), network (1 ARP, 2 IPv4, 3 IPX), transport (1 fragment, 2 ICMP, 3 UDP, 4 TCP). A 0
    // means not recognised, which is still a valid frame: 0x021 is IPv4 with another protocol.
    return {
        {"eth2 ipv4 udp", eth2(0x0800, udp), 0x321, 14, udp.size()},
        {"eth2 ipv4 tcp", eth2(0x0800, tcp), 0x421, 14, tcp.size()},
        {"eth2 ipv4 icmp", eth2(0x0800, icmp), 0x221, 14, icmp.size()},
        {"eth2 ipv4 padded frame", padded, 0x221, 14, icmp.size()},
        {"eth2 ipv4 first fragment", eth2(0x0800, frag), 0x121, 14, frag.size()},
        {"eth2 ipv4 later fragment", eth2(0x0800, later_frag), 0x121, 14, later_frag.size()},
        {"eth2 ipv4 other protocol", eth2(0x0800, gre), 0x021, 14, gre.size()},
        {"eth2 arp", eth2(0x0806, arp), 0x011, 14, 28},
        {"eth2 ipx", eth2(0x8137, ipx), 0x031, 14, ipx.size()},
        {"eth2 other ethertype", eth2(0x86dd, frame(40, 0)), 0x001, 14, 40},
        {"raw 802.3 ipx", eth8023(ipx), 0x032, 14, ipx.size()},
        {"llc ipx", eth8023(llc({0xe0, 0xe0, 0x03}, ipx)), 0x033, 17, ipx.size()},
        {"llc ipv4 udp", eth8023(llc({0x06, 0x06, 0x03}, udp)), 0x323, 17, udp.size()},
        {"snap ipv4 tcp", eth8023(snap(0x0800, tcp)), 0x424, 22, tcp.size()},
        {"snap ipx", eth8023(snap(0x8137, ipx)), 0x034, 22, ipx.size()},
        {"snap arp", eth8023(snap(0x0806, arp)), 0x014, 22, 28},

        {"13 bytes", frame(13, 0), fc_broken},
        {"802.3 length 2", eth8023(frame{0xff, 0xff}), fc_broken},
        {"802.3 length past the frame",
         [] {
             frame f = eth8023(frame(40, 0xff));
             // The length field already says 40 when the frame is cut, and 50 - 14 leaves 36 bytes
             // behind the header.
             f.resize(50);
             return f;
         }(),
         fc_broken},
        {"unknown llc", eth8023(llc({0x42, 0x42, 0x03}, ipx)), fc_broken},
        {"snap too short", eth8023(frame{0xaa, 0xaa, 0x03, 0, 0, 0, 8}), fc_broken},
        {"arp of 27 bytes", eth2(0x0806, frame(arp.begin(), arp.end() - 1)), fc_broken},
        {"ipx shorter than its header", eth2(0x8137, frame(29, 0xff)), fc_broken},
        {"ipx length past the frame", eth2(0x8137, ipx_long), fc_broken},
        {"ipx length below its header", eth2(0x8137, ipx_tiny), fc_broken},
        {"ipv4 of 19 bytes", eth2(0x0800, frame(udp.begin(), udp.begin() + 19)), fc_broken},
        {"ipv4 header length 16", eth2(0x0800, bad_hl), fc_broken},
        {"ipv4 total length past the frame", eth2(0x0800, long_total), fc_broken},
        {"udp length mismatch", eth2(0x0800, short_udp), fc_broken},
        {"tcp data offset 16", eth2(0x0800, tcp_small_off), fc_broken},
        {"tcp data offset past the segment", eth2(0x0800, tcp_big_off), fc_broken},
        {"icmp of 3 bytes", eth2(0x0800, icmp3), fc_broken},
    };
}

// Checks the kind and the return value separately, since a rejected frame must both return false
// and leave fc_broken in the result.
TEST(frame_classifier, sorts_frames_by_link_network_and_transport) {
    for (auto& tc : class_cases()) {
        SCOPED_TRACE(tc.name);
        frame_class c;
        bool ok = classify_frame(tc.f.data(), tc.f.size(), c);
        EXPECT_EQ(c.kind, tc.kind);
        EXPECT_EQ(ok, tc.kind != fc_broken);
        if (!ok)
            continue;
        EXPECT_EQ(size_t(c.net - tc.f.data()), tc.net_off);
        EXPECT_EQ(c.net_len(), tc.net_len);
        EXPECT_LE(c.end, tc.f.data() + tc.f.size());
    }
}

TEST(frame_classifier, points_at_the_transport_payload) {
    frame f = eth2(0x0800, ip4_packet(17, 1, 2, udp_segment(68, 67, frame{1, 2, 3})));
    frame_class c;
    ASSERT_TRUE(classify_frame(f.data(), f.size(), c));
    EXPECT_EQ(c.tp - f.data(), 14 + 20);
    EXPECT_EQ(c.tp_payload - f.data(), 14 + 28);
    EXPECT_EQ(c.end - c.tp_payload, 3);

    // Data offset 0x60 means a 24-byte TCP header, so 4 of the 8 bytes behind the fixed header are
    // options and the payload starts 24 bytes in, not 20.
    frame t = eth2(0x0800, ip4_packet(6, 1, 2, [] {
                       frame s = tcp_segment(8);
                       s[12] = 0x60;
                       return s;
                   }()));
    ASSERT_TRUE(classify_frame(t.data(), t.size(), c));
    EXPECT_EQ(c.tp_payload - c.tp, 24);
}

// Without a link header the lowest digit of the kind stays 0 and eth is null. The second call
// reuses c on purpose: a failure has to overwrite the kind left by the earlier success.
TEST(frame_classifier, takes_bare_ipv4_packets_without_a_link) {
    frame p = ip4_packet(17, 1, 2, udp_segment(1, 2, frame(4, 0)));
    frame_class c;
    ASSERT_TRUE(classify_ip4(p.data(), p.size(), c));
    EXPECT_EQ(c.kind, 0x320u);
    EXPECT_EQ(c.eth, nullptr);
    EXPECT_FALSE(classify_ip4(p.data(), 19, c));
    EXPECT_TRUE(c.broken());
}

TEST(inet_checksum, matches_known_sums) {
    // RFC 1071's example words sum to 0xddf2.
    const uint8_t words[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
    // The carries are folded back in: the words add up to 0x2ddf0, which gives 0xddf0 + 2 =
    // 0xddf2, and its complement is 0x220d.
    EXPECT_EQ(inet_checksum(words, sizeof words), 0x220d);
    // An odd last byte is padded with zero.
    const uint8_t odd[] = {0x12, 0x34, 0x56};
    EXPECT_EQ(inet_checksum(odd, 3), uint16_t(~(0x1234 + 0x5600)));
    // A captured header: 45 00 00 73 00 00 40 00 40 11 [b8 61] c0 a8 00 01 c0 a8 00 c7.
    uint8_t hdr[] = {0x45, 0, 0,    0x73, 0, 0, 0x40, 0,    0x40, 0x11,
                     0,    0, 0xc0, 0xa8, 0, 1, 0xc0, 0xa8, 0,    0xc7};
    // The checksum bytes 10 and 11 are still 0 here, as the captured value is what the call has to
    // produce.
    ip4_set_checksum(hdr);
    EXPECT_EQ(hdr[10], 0xb8);
    EXPECT_EQ(hdr[11], 0x61);
    // A header that includes its own correct checksum sums to 0xffff, whose complement is 0. The
    // translation tests below use the same check.
    EXPECT_EQ(inet_checksum(hdr, 20), 0);
}

// One call of build_link_header(). len is the size of the network packet alone, without the LLC or
// SNAP bytes that the 802.3 length field adds to it.
struct header_case {
    uint8_t link;
    uint16_t type;
    size_t len;
    frame expect_tail; // bytes from offset 12 on; empty = cannot be built
};

TEST(link_header, frames_each_format) {
    const uint8_t dst[6] = {1, 2, 3, 4, 5, 6}, src[6] = {7, 8, 9, 10, 11, 12};
    // The 802.3 length covers what follows it: 100 becomes 103 with LLC and 108 with SNAP. It may
    // reach 1500 (0x05dc), so the largest packet is 1500 bytes for Ethernet II, 1497 for LLC and
    // 1492 for SNAP; one byte more must give 0. Raw 802.3 has no type field and takes IPX alone,
    // and LLC has no form for 0x86dd.
    std::vector<header_case> cases = {
        {link_eth2, 0x0800, 100, {0x08, 0x00}},
        {link_eth2, 0x8137, 100, {0x81, 0x37}},
        {link_raw8023, 0x8137, 100, {0x00, 100}},
        {link_raw8023, 0x0800, 100, {}},
        {link_llc, 0x8137, 100, {0x00, 103, 0xe0, 0xe0, 0x03}},
        {link_llc, 0x0800, 100, {0x00, 103, 0x06, 0x06, 0x03}},
        {link_llc, 0x86dd, 100, {}},
        {link_snap, 0x0800, 100, {0x00, 108, 0xaa, 0xaa, 0x03, 0, 0, 0, 0x08, 0x00}},
        {link_snap, 0x8137, 100, {0x00, 108, 0xaa, 0xaa, 0x03, 0, 0, 0, 0x81, 0x37}},
        {0, 0x0800, 100, {}},
        {5, 0x0800, 100, {}},
        {link_eth2, 0x0800, 1500, {0x08, 0x00}},
        {link_eth2, 0x0800, 1501, {}},
        {link_llc, 0x0800, 1497, {0x05, 0xdc, 0x06, 0x06, 0x03}},
        {link_llc, 0x0800, 1498, {}},
        {link_snap, 0x0800, 1492, {0x05, 0xdc, 0xaa, 0xaa, 0x03, 0, 0, 0, 0x08, 0x00}},
        {link_snap, 0x0800, 1493, {}},
    };
    for (auto& tc : cases) {
        SCOPED_TRACE(testing::Message()
                     << "link " << int(tc.link) << " type " << tc.type << " len " << tc.len);
        uint8_t hdr[max_link_header_bytes];
        size_t n = build_link_header(hdr, tc.link, tc.type, dst, src, tc.len);
        // The two MAC addresses make up the first 12 bytes. This has to be an ASSERT, because the
        // comparisons below read hdr up to n.
        ASSERT_EQ(n, tc.expect_tail.empty() ? 0 : 12 + tc.expect_tail.size());
        if (!n)
            continue;
        EXPECT_EQ(frame(hdr, hdr + 6), frame(dst, dst + 6));
        EXPECT_EQ(frame(hdr + 6, hdr + 12), frame(src, src + 6));
        EXPECT_EQ(frame(hdr + 12, hdr + n), tc.expect_tail);
    }
}

// Feeds the output of build_link_header() to classify_frame(), so a change to one side that the
// other does not follow shows up here.
TEST(link_header, built_frames_classify_back_to_their_format) {
    const uint8_t node[6] = {0, 0, 0, 0, 0, 9};
    frame pkt4 = ip4_packet(17, 1, 2, udp_segment(5, 6, frame(30, 3)));
    frame pktx = ipx_packet(node, node);
    struct rt {
        uint8_t link;
        uint16_t type;
        // A reference, so pkt4 and pktx must outlive the table.
        const frame& pkt;
        uint32_t net;
    } cases[] = {
        {link_eth2, 0x0800, pkt4, fc_ip4},    {link_llc, 0x0800, pkt4, fc_ip4},
        {link_snap, 0x0800, pkt4, fc_ip4},    {link_eth2, 0x8137, pktx, fc_ipx},
        {link_raw8023, 0x8137, pktx, fc_ipx}, {link_llc, 0x8137, pktx, fc_ipx},
        {link_snap, 0x8137, pktx, fc_ipx},
    };
    for (auto& tc : cases) {
        SCOPED_TRACE(int(tc.link));
        uint8_t hdr[max_link_header_bytes];
        size_t n = build_link_header(hdr, tc.link, tc.type, node, node, tc.pkt.size());
        frame f(hdr, hdr + n);
        append(f, tc.pkt);
        frame_class c;
        ASSERT_TRUE(classify_frame(f.data(), f.size(), c));
        EXPECT_EQ(c.link(), tc.link);
        EXPECT_EQ(c.net_kind(), tc.net);
        // The range from net to end must be the packet exactly, with no link bytes in front and
        // nothing cut off.
        EXPECT_EQ(frame(c.net, c.end), tc.pkt);
    }
}

TEST(ip4_dest_mac, picks_broadcast_multicast_or_the_adapter) {
    uint32_t bcast = ip(5, 255, 255, 255);
    struct {
        uint32_t dst;
        frame mac;
    } cases[] = {
        {0xffffffff, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
        {bcast, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
        {ip(224, 0, 0, 251), {0x01, 0x00, 0x5e, 0x00, 0x00, 0xfb}},
        {ip(239, 255, 255, 250), {0x01, 0x00, 0x5e, 0x7f, 0xff, 0xfa}},
        {ip(230, 129, 2, 3), {0x01, 0x00, 0x5e, 0x01, 0x02, 0x03}},
        {ip(5, 1, 2, 4), frame(adapter_mac, adapter_mac + 6)},
        {ip(240, 0, 0, 1), frame(adapter_mac, adapter_mac + 6)},
    };
    for (auto& tc : cases) {
        uint8_t out[6];
        ip4_dest_mac(tc.dst, bcast, adapter_mac, out);
        EXPECT_EQ(frame(out, out + 6), tc.mac) << ip4_text(tc.dst).c_str();
    }
}

TEST(prefix_mask, gives_mask_and_directed_broadcast) {
    uint32_t own = ip(5, 1, 2, 3);
    struct {
        uint32_t prefix, mask, bcast;
    } cases[] = {
        {0, 0xffffffff, own}, // the shift is taken modulo 32
        {8, ip(255, 0, 0, 0), ip(5, 255, 255, 255)},
        {24, ip(255, 255, 255, 0), ip(5, 1, 2, 255)},
        {32, 0xffffffff, own},
        {40, 0xffffffff, own},
    };
    for (auto& tc : cases) {
        SCOPED_TRACE(tc.prefix);
        EXPECT_EQ(prefix_mask(tc.prefix), tc.mask);
        EXPECT_EQ(directed_broadcast(own, prefix_mask(tc.prefix)), tc.bcast);
    }
}

// A UDP payload holding the foreign source 10.0.0.7 in both byte orders, the last run at its very
// end.
frame snat_payload() {
    // 0x55 and 0x66 separate the three copies and must come through unchanged.
    return {0x0a, 0x00, 0x00, 0x07, 0x55, 0x07, 0x00, 0x00, 0x0a, 0x66, 0x0a, 0x00, 0x00, 0x07};
}

// The translation works in place through the pointers in c, so f itself changes. Copies in the
// payload keep their byte order: 07 00 00 0a becomes 03 02 01 05.
TEST(snat, rewrites_a_foreign_udp_source_and_its_payload_copies) {
    frame f = eth2(
        0x0800, ip4_packet(17, ip(10, 0, 0, 7), ip(5, 1, 2, 4), udp_segment(1, 2, snat_payload())));
    frame_class c;
    ASSERT_TRUE(classify_frame(f.data(), f.size(), c));
    EXPECT_EQ(snat_ip4(c, ip(5, 1, 2, 3)), snat_result::translated);
    EXPECT_EQ(load_be32(c.net + 12), ip(5, 1, 2, 3));
    EXPECT_EQ(inet_checksum(c.net, 20), 0);
    // The builder put 0xabcd here. In UDP over IPv4 a checksum of 0 means none was computed, so
    // the changed payload needs no new sum.
    EXPECT_EQ(load_be16(c.tp + 6), 0);
    frame want = {0x05, 0x01, 0x02, 0x03, 0x55, 0x03, 0x02,
                  0x01, 0x05, 0x66, 0x05, 0x01, 0x02, 0x03};
    EXPECT_EQ(frame(c.tp_payload, c.end), want);
}

// A fragment is not classified as UDP, so the header is reached through net_payload instead of tp:
// the checksum is at 6 and the data at 8.
TEST(snat, clears_the_udp_checksum_of_a_first_fragment) {
    frame udp = udp_segment(1, 2, snat_payload());
    frame f = eth2(0x0800, ip4_packet(17, ip(10, 0, 0, 7), ip(5, 1, 2, 4), udp, 0x2000));
    frame_class c;
    ASSERT_TRUE(classify_frame(f.data(), f.size(), c));
    EXPECT_EQ(snat_ip4(c, ip(5, 1, 2, 3)), snat_result::translated);
    EXPECT_EQ(load_be16(c.net_payload + 6), 0);
    EXPECT_EQ(load_be32(c.net_payload + 8), ip(5, 1, 2, 3));
    EXPECT_EQ(inet_checksum(c.net, 20), 0);

    // A later fragment has no UDP header: its first bytes are data and stay.
    frame g = eth2(0x0800, ip4_packet(17, ip(10, 0, 0, 7), ip(5, 1, 2, 4),
                                      frame{1, 2, 3, 4, 5, 6, 0xab, 0xcd}, 0x0004));
    // Fragment word 0x0004 is an offset of 32 bytes, so 0xabcd at the place of a UDP checksum is
    // plain data here.
    ASSERT_TRUE(classify_frame(g.data(), g.size(), c));
    EXPECT_EQ(snat_ip4(c, ip(5, 1, 2, 3)), snat_result::translated);
    EXPECT_EQ(load_be16(c.net_payload + 6), 0xabcd);
}

// The same TCP packet is tried with two sources. One that equals the new address needs no work and
// must stay as it is byte for byte; any other is refused, as only UDP is translated.
TEST(snat, leaves_own_packets_and_drops_foreign_non_udp) {
    frame own = eth2(0x0800, ip4_packet(6, ip(5, 1, 2, 3), ip(5, 1, 2, 4), tcp_segment()));
    frame foreign = eth2(0x0800, ip4_packet(6, ip(10, 0, 0, 7), ip(5, 1, 2, 4), tcp_segment()));
    frame_class c;
    ASSERT_TRUE(classify_frame(own.data(), own.size(), c));
    frame before = own;
    EXPECT_EQ(snat_ip4(c, ip(5, 1, 2, 3)), snat_result::same_source);
    EXPECT_EQ(own, before);
    ASSERT_TRUE(classify_frame(foreign.data(), foreign.size(), c));
    EXPECT_EQ(snat_ip4(c, ip(5, 1, 2, 3)), snat_result::drop);
}

} // namespace
} // namespace tv
