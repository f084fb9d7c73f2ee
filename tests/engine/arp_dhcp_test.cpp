// ARP answers with made-up MACs, and the DHCP emulation's parsing, decisions and reply frames.
#include <gtest/gtest.h>

#include <set>

#include "engine/arp.h"
#include "engine/dhcp.h"
#include "tests/engine/tap_frames.h"

namespace tv {
namespace {

using namespace tv::test;

// Hand-built Ethernet frames go through the ARP and DHCP emulation, and the bytes that come back
// are checked. A frame is classified first, which yields pointers into its buffer. The ARP side
// then turns the request into its answer in that same buffer, while the DHCP side parses the
// request, decides on a reply against a state, and writes the reply to a separate buffer. The
// reply tests skip the decision and hand the reply type straight to the builder, and the counters
// they pass in carry numbering from one reply to the next.
const uint32_t own = ip(5, 1, 2, 3);
const uint32_t server = ip(5, 0, 0, 1);
const uint32_t peer_addr = ip(5, 1, 2, 9);
const uint32_t alias_addr = ip(10, 9, 9, 9); // routed through the peer
const uint8_t other_mac[6] = {0x02, 0, 0, 0, 0, 0x42};

// The look-up does not know the server address, so a request for the server is answered only
// because of ctx.server.
arp_context context() {
    arp_context ctx;
    ctx.own = own;
    ctx.server = server;
    ctx.adapter_mac = adapter_mac;
    // What the device tap's route look-up answers: the peer, and an alias routed through it.
    ctx.known = [](uint32_t a) { return a == peer_addr || a == alias_addr; };
    return ctx;
}

TEST(arp_emulation, answers_the_server_address_with_a_made_up_mac) {
    frame f = eth2(0x0806, arp_packet(1, adapter_mac, own, server));
    f.resize(60, 0); // padded as the kernel sends it
    frame_class c;
    ASSERT_TRUE(classify_frame(f.data(), f.size(), c));
    ASSERT_TRUE(arp_answer(c, context()));
    const frame made_up = {0x7a, 0x79, 0x05, 0x00, 0x00, 0x01};
    const frame mine(adapter_mac, adapter_mac + 6);
    EXPECT_EQ(frame(f.begin(), f.begin() + 6), mine);         // to the adapter
    EXPECT_EQ(frame(f.begin() + 6, f.begin() + 12), made_up); // from the made-up MAC
    // The ARP packet starts after the 14-byte Ethernet header. Within it the operation is at 6,
    // the sender's MAC and address at 8 and 14, and the target's at 18 and 24. The answer swaps
    // the two roles, so the server becomes the sender.
    const uint8_t* a = f.data() + 14;
    EXPECT_EQ(load_be16(a + 6), 2);
    EXPECT_EQ(frame(a + 8, a + 14), made_up);
    EXPECT_EQ(load_be32(a + 14), server);
    EXPECT_EQ(frame(a + 18, a + 24), mine);
    EXPECT_EQ(load_be32(a + 24), own);
}

struct arp_case {
    const char* name;
    uint16_t op;
    const uint8_t* sha;
    uint32_t spa, tpa;
    bool answered;
    // Rows that leave this out get 1, Ethernet; only the last row sets another value.
    uint16_t htype = 1;
};

TEST(arp_emulation, answers_only_the_adapters_requests_for_known_addresses) {
    // The probe row has sender address 0 and asks for our own address, which is how a host tests
    // whether its address is taken. An answer would tell it that the address is in use.
    std::vector<arp_case> cases = {
        {"server", 1, adapter_mac, own, server, true},
        {"peer", 1, adapter_mac, own, peer_addr, true},
        {"routed through a peer", 1, adapter_mac, own, alias_addr, true},
        {"unknown address", 1, adapter_mac, own, ip(5, 7, 7, 7), false},
        {"probe for our address", 1, adapter_mac, 0, own, false},
        {"someone else's MAC", 1, other_mac, own, server, false},
        {"someone else's address", 1, adapter_mac, ip(5, 1, 2, 4), server, false},
        {"a reply", 2, adapter_mac, own, server, false},
        {"hardware type 6", 1, adapter_mac, own, server, false, 6},
    };
    for (auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        frame pkt = arp_packet(tc.op, tc.sha, tc.spa, tc.tpa);
        store_be16(pkt.data(), tc.htype);
        frame f = eth2(0x0806, pkt);
        // Answers are written over the request, so a refused frame has to be compared with a copy
        // to show that it was left untouched.
        frame before = f;
        frame_class c;
        ASSERT_TRUE(classify_frame(f.data(), f.size(), c));
        EXPECT_EQ(arp_answer(c, context()), tc.answered);
        if (!tc.answered)
            EXPECT_EQ(f, before);
        else
            EXPECT_EQ(load_be32(f.data() + 14 + 14), tc.tpa);
    }
}

// Parses a request frame; the frame must outlive the request view.
bool parse(frame& f, dhcp_request& rq) {
    frame_class c;
    // An unclassifiable frame counts as a refused request, so a false result does not tell which
    // of the two steps refused it.
    if (!classify_frame(f.data(), f.size(), c))
        return false;
    return dhcp_parse(c, rq);
}

TEST(dhcp_parse, accepts_only_well_formed_requests) {
    struct pc {
        const char* name;
        frame f;
        bool valid;
    };
    dhcp_frame_spec ok;
    dhcp_frame_spec no_end = ok;
    no_end.end = false;
    frame bad_cookie = dhcp_frame(ok);
    // The options area begins 14 + 28 bytes into the frame plus 236 bytes of fixed BOOTP fields.
    // The four cookie bytes come first, so the first option code is at payload offset 240 and its
    // length at 241.
    bad_cookie[14 + 28 + 236] = 0x64;
    frame type2 = dhcp_frame(ok);
    type2[14 + 28 + 241] = 2; // option 53 with length 2
    type2.insert(type2.end() - 1, 0);
    // The extra byte makes the IP total length and the UDP length stale. Both are rewritten, as is
    // the IP checksum, so that the option's length is what is wrong with the frame and not its
    // headers.
    store_be16(type2.data() + 14 + 2, uint16_t(type2.size() - 14));
    store_be16(type2.data() + 14 + 24, uint16_t(type2.size() - 34));
    ip4_set_checksum(type2.data() + 14);
    dhcp_frame_spec overrun = ok;
    overrun.end = false;
    overrun.extra_opts = {12, 9, 'h', 'o'}; // host name option claiming 9 bytes, 2 present
    dhcp_frame_spec dangling = ok;
    // With an end option present, its 255 would be read as the missing length byte, and the row
    // would test an overrun instead.
    dangling.end = false;
    dangling.extra_opts = {12}; // a code without its length byte
    dhcp_frame_spec padded = ok;
    // A pad is a single byte without a length. A parser that read the last pad as an ordinary code
    // would take the end option's 255 as its length and refuse this valid frame.
    padded.extra_opts = {0, 0, 12, 2, 'h', 'o', 0};
    frame wrong_port = dhcp_frame(ok);
    // Offset 34 is the UDP source port, after 14 bytes of Ethernet and 20 of IP header.
    store_be16(wrong_port.data() + 34, 69);
    frame no53 = eth2(0x0800, ip4_packet(17, 0, 0xffffffff, udp_segment(68, 67, [] {
                                             frame b = dhcp_payload(dhcp_frame_spec{});
                                             b[240] = 12; // turns option 53 into a host name
                                             return b;
                                         }())));
    std::vector<pc> cases = {
        {"discover", dhcp_frame(ok), true},
        {"pads and other options", dhcp_frame(padded), true},
        {"no end option", dhcp_frame(no_end), false},
        {"bad magic cookie", bad_cookie, false},
        {"message type of length 2", type2, false},
        {"option running past the payload", dhcp_frame(overrun), false},
        {"code without length", dhcp_frame(dangling), false},
        {"no message type", no53, false},
        {"not from port 68", wrong_port, false},
        {"short bootp",
         eth2(0x0800, ip4_packet(17, 0, 0xffffffff, udp_segment(68, 67, frame(239, 0)))), false},
    };
    for (auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        dhcp_request rq;
        EXPECT_EQ(parse(tc.f, rq), tc.valid);
    }
}

// A reply is broadcast when the request went to all ones, when it set the broadcast flag, or when
// it went to address 0 without option 50. Naming a requested address turns that last case into
// unicast.
TEST(dhcp_parse, decides_when_to_answer_by_broadcast) {
    struct bc {
        const char* name;
        uint32_t ip_dst;
        bool requested, flag, broadcast;
    } cases[] = {
        {"to all ones", 0xffffffff, true, false, true},
        {"to 0 without option 50", 0, false, false, true},
        {"to 0 with option 50", 0, true, false, false},
        {"broadcast flag", server, false, true, true},
        {"unicast renewal", server, false, false, false},
    };
    for (auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        dhcp_frame_spec s;
        s.type = dhcp_request_msg;
        s.ip_dst = tc.ip_dst;
        s.has_requested = tc.requested;
        s.requested = own;
        s.broadcast_flag = tc.flag;
        frame f = dhcp_frame(s);
        dhcp_request rq;
        ASSERT_TRUE(parse(f, rq));
        EXPECT_EQ(rq.broadcast, tc.broadcast);
    }
}

struct decide_case {
    const char* name;
    uint32_t own;
    uint8_t type;
    uint32_t ciaddr;
    bool has_requested;
    uint32_t requested;
    uint8_t reply;
    uint32_t held_after; // held starts unknown (all ones)
    int size;            // reply frame size, 0 = none
};

// Without an own address, discover and request both get a NAK. Otherwise a request is acknowledged
// if it names our address or none, and refused if option 50 or ciaddr names another. Only an ACK
// or a release of our address changes held: to own, or to 0.
TEST(dhcp_decide, offers_acks_and_naks) {
    const uint32_t unknown = 0xffffffff;
    std::vector<decide_case> cases = {
        {"discover before an address", 0, dhcp_discover, 0, false, 0, dhcp_nak, unknown, 292},
        {"request before an address", 0, dhcp_request_msg, 0, true, own, dhcp_nak, unknown, 292},
        {"discover", own, dhcp_discover, 0, false, 0, dhcp_offer, unknown, 304},
        {"request for no address", own, dhcp_request_msg, 0, false, 0, dhcp_ack, own, 304},
        {"request for our address", own, dhcp_request_msg, 0, true, own, dhcp_ack, own, 304},
        {"renewal of our address", own, dhcp_request_msg, own, false, 0, dhcp_ack, own, 304},
        {"request for another address", own, dhcp_request_msg, 0, true, ip(5, 1, 2, 4), dhcp_nak,
         unknown, 292},
        {"renewal of another address", own, dhcp_request_msg, ip(5, 1, 2, 4), false, 0, dhcp_nak,
         unknown, 292},
        {"release of our address", own, dhcp_release, own, false, 0, 0, 0, 0},
        {"release of another address", own, dhcp_release, ip(5, 1, 2, 4), false, 0, 0, unknown, 0},
        {"inform", own, 8, 0, false, 0, 0, unknown, 0},
    };
    for (auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        dhcp_frame_spec s;
        s.type = tc.type;
        s.ciaddr = tc.ciaddr;
        s.has_requested = tc.has_requested;
        s.requested = tc.requested;
        frame f = dhcp_frame(s);
        dhcp_request rq;
        ASSERT_TRUE(parse(f, rq));
        // A fresh state for each row keeps held at its initial all ones, which the rows expecting
        // no change rely on, and lets the request count be exactly 1 even where no reply is due.
        dhcp_state st;
        st.own = tc.own;
        st.server = server;
        st.mask = ip(255, 0, 0, 0);
        dhcp_outcome out = dhcp_decide(rq, st);
        EXPECT_EQ(out.reply, tc.reply);
        EXPECT_EQ(out.ready, tc.reply == dhcp_ack);
        EXPECT_EQ(st.held, tc.held_after);
        EXPECT_EQ(st.requests, 1u);
        dhcp_counters k;
        // A null buffer asks for the size only. The headers and BOOTP part take 14 + 20 + 8 + 240
        // = 282 bytes; a NAK adds 10 bytes of options for 292, an offer or ACK 22 for 304.
        EXPECT_EQ(out.reply ? dhcp_build_reply(nullptr, rq, out.reply, st, k) : 0, tc.size);
    }
}

// Builds the reply to a request and checks what every reply carries.
frame reply_to(const dhcp_frame_spec& s, uint8_t type, dhcp_counters& k) {
    frame f = dhcp_frame(s);
    dhcp_request rq;
    EXPECT_TRUE(parse(f, rq));
    dhcp_state st;
    st.own = own;
    st.server = server;
    st.mask = ip(255, 0, 0, 0);
    // The first call only measures, and the second must return the same size, since the buffer is
    // allocated from the first result.
    int size = dhcp_build_reply(nullptr, rq, type, st, k);
    // The 0xee fill exposes bytes the builder forgets to write: a field that should be zero would
    // read 0xeeeeeeee.
    frame out(size_t(size), 0xee);
    EXPECT_EQ(dhcp_build_reply(out.data(), rq, type, st, k), size);
    return out;
}

TEST(dhcp_reply, ack_carries_the_address_and_options_in_order) {
    dhcp_counters k;
    dhcp_frame_spec s;
    s.type = dhcp_request_msg;
    s.has_requested = true;
    s.requested = own;
    frame r = reply_to(s, dhcp_ack, k);
    ASSERT_EQ(r.size(), 304u);
    frame_class c;
    ASSERT_TRUE(classify_frame(r.data(), r.size(), c));
    EXPECT_EQ(c.kind, 0x321u);
    EXPECT_EQ(frame(r.begin(), r.begin() + 6), frame(6, 0xff));
    EXPECT_EQ(frame(r.begin() + 6, r.begin() + 12), frame(dhcp_server_mac, dhcp_server_mac + 6));
    // Summing a header together with its own checksum field gives zero when the checksum is right.
    EXPECT_EQ(inet_checksum(c.net, 20), 0);
    EXPECT_EQ(load_be16(c.net + 4), 1234);
    EXPECT_EQ(c.net[8], 128);
    EXPECT_EQ(load_be32(c.net + 12), server);
    EXPECT_EQ(load_be32(c.net + 16), 0xffffffffu);
    EXPECT_EQ(load_be16(c.tp), 67);
    EXPECT_EQ(load_be16(c.tp + 2), 68);
    const uint8_t* b = c.tp_payload;
    EXPECT_EQ(b[0], 2);
    // The transaction id has to be echoed, because the client matches replies to its request by
    // it.
    EXPECT_EQ(load_be32(b + 4), 0xdeadbeef);
    EXPECT_EQ(load_be32(b + 12), 0u);
    EXPECT_EQ(load_be32(b + 16), own);
    EXPECT_EQ(load_be32(b + 20), server);
    EXPECT_EQ(frame(b + 28, b + 34), frame(adapter_mac, adapter_mac + 6));
    frame opts = {53,   1,    5,    54,   4, 5, 0,   0, 1, 51, 4,
                  0x01, 0xd5, 0x56, 0x00, 1, 4, 255, 0, 0, 0,  255};
    EXPECT_EQ(frame(b + 240, static_cast<const uint8_t*>(c.end)), opts);
}

TEST(dhcp_reply, nak_ends_after_the_server_identifier) {
    dhcp_counters k;
    dhcp_frame_spec s;
    s.type = dhcp_request_msg;
    s.ip_dst = server;
    s.ciaddr = ip(5, 1, 2, 4);
    frame r = reply_to(s, dhcp_nak, k);
    ASSERT_EQ(r.size(), 292u);
    frame_class c;
    ASSERT_TRUE(classify_frame(r.data(), r.size(), c));
    // Unicast: to the requester's MAC and the own address.
    EXPECT_EQ(frame(r.begin(), r.begin() + 6), frame(adapter_mac, adapter_mac + 6));
    EXPECT_EQ(load_be32(c.net + 16), own);
    EXPECT_EQ(load_be32(c.tp_payload + 16), 0u);
    EXPECT_EQ(load_be32(c.tp_payload + 20), 0u);
    frame opts = {53, 1, 6, 54, 4, 5, 0, 0, 1, 255};
    EXPECT_EQ(frame(c.tp_payload + 240, c.end), opts);
}

// Checks a UDP checksum over the pseudo header: a correct one sums to zero.
bool udp_checksum_ok(const frame_class& c) {
    uint8_t pseudo[12];
    // Source and destination address lie next to each other at offsets 12 and 16 of the IP header,
    // so one copy of 8 bytes takes both.
    std::memcpy(pseudo, c.net + 12, 8);
    pseudo[8] = 0;
    pseudo[9] = 17;
    std::memcpy(pseudo + 10, c.tp + 4, 2);
    return checksum_fold(checksum_add(checksum_add(0, pseudo, 12), c.tp, size_t(c.end - c.tp))) ==
           0;
}

// Replies 0 and 2 carry a checksum; 1 and 3 have 0 in the field, which in UDP over IPv4 means that
// none was computed. The counters must outlive the loop for this alternation to show.
TEST(dhcp_reply, checksums_every_other_reply_and_numbers_them) {
    dhcp_counters k;
    dhcp_frame_spec s;
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        frame r = reply_to(s, dhcp_offer, k);
        frame_class c;
        ASSERT_TRUE(classify_frame(r.data(), r.size(), c));
        // Each pass calls the builder twice, once for the size. If measuring also took a number,
        // the second reply would have 1236 or more instead of 1235.
        EXPECT_EQ(load_be16(c.net + 4), 1234 + i);
        if (i % 2 == 0) {
            EXPECT_NE(load_be16(c.tp + 6), 0);
            EXPECT_TRUE(udp_checksum_ok(c));
        } else {
            EXPECT_EQ(load_be16(c.tp + 6), 0);
        }
    }
    // Asking for the size alone numbers nothing.
    frame f = dhcp_frame(s);
    dhcp_request rq;
    ASSERT_TRUE(parse(f, rq));
    dhcp_state st;
    dhcp_build_reply(nullptr, rq, dhcp_offer, st, k);
    // Four replies took 1234 to 1237, so 1238 is still the next number after the size-only call.
    EXPECT_EQ(k.ip_id, 1238);
    EXPECT_EQ(k.replies, 4u);
}

} // namespace
} // namespace tv
