// Cutting large frames read with offloads: each super-frame of the table must come out as exactly
// the segments the system would have put on the wire, built here from scratch; unfit frames are
// dropped whole; and the device tap hands the segments to its listener and logs drops sparingly.
#include "engine/tap_offload.h"

#include <gtest/gtest.h>

#include <sys/uio.h>

#include <algorithm>
#include <string>

#include "engine/tap_device.h"
#include "foundation/fdl.h"
#include "tests/engine/log_capture.h"
#include "tests/engine/tap_fakes.h"

namespace tv {
namespace {

using namespace tv::test;

// One flow's large write, and how it is handed over.
struct flow {
    bool v6 = false;
    bool udp = false;
    size_t ip_options = 0;  // IPv4 option bytes (a multiple of 4)
    size_t tcp_options = 0; // a multiple of 4
    uint8_t flags = 0x18;   // ACK|PSH
    uint32_t seq = 0x10000000;
    uint16_t id = 0x4321;
    size_t payload = 0;
    uint16_t mss = 1448;
};

const uint8_t dst_mac[6] = {0x7a, 0x79, 5, 9, 9, 9};
const uint8_t src_mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

// The Internet checksum, written out plainly for the test: 16-bit big-endian words, carries
// folded, complemented.
uint32_t words(const uint8_t* p, size_t n) {
    uint32_t s = 0;
    for (size_t i = 0; i < n; ++i)
        s += (i % 2 == 0) ? uint32_t(p[i]) << 8 : p[i];
    return s;
}
uint16_t fold(uint32_t s) {
    while (s > 0xffff)
        s = (s & 0xffff) + (s >> 16);
    return uint16_t(s);
}

uint8_t data_byte(size_t at) { return uint8_t(at * 7 + 3); }

size_t l4_offset(const flow& fl) { return 14 + (fl.v6 ? 40 : 20 + fl.ip_options); }
size_t header_bytes(const flow& fl) { return l4_offset(fl) + (fl.udp ? 8 : 20 + fl.tcp_options); }

// One frame of the flow as it goes on the wire: `chunk` payload bytes from `off`, segment k;
// the flags of the write lose FIN and PSH but on the last segment, CWR but on the first.
frame wire_segment(const flow& fl, size_t off, size_t chunk, size_t k, bool last) {
    frame f(dst_mac, dst_mac + 6);
    f.insert(f.end(), src_mac, src_mac + 6);
    append_be16(f, fl.v6 ? 0x86dd : 0x0800);
    const size_t l4_len = (fl.udp ? 8 : 20 + fl.tcp_options) + chunk;
    const uint8_t proto = fl.udp ? 17 : 6;
    uint32_t pseudo;
    if (fl.v6) {
        append(f, {0x6a, 0x12, 0x34, 0x56}); // traffic class and flow label stay
        append_be16(f, uint16_t(l4_len));
        append(f, {proto, 64});
        for (int i = 0; i < 16; ++i)
            f.push_back(uint8_t(0x20 + i));
        for (int i = 0; i < 16; ++i)
            f.push_back(uint8_t(0xfd - i));
        pseudo = words(f.data() + 22, 32);
    } else {
        append(f, {uint8_t(0x45 + fl.ip_options / 4), 0x10});
        append_be16(f, uint16_t(20 + fl.ip_options + l4_len));
        append_be16(f, uint16_t(fl.id + k));
        append(f, {0x40, 0x00, 64, proto, 0, 0, 10, 1, 2, 3, 5, 9, 9, 9});
        for (size_t i = 0; i < fl.ip_options; ++i)
            f.push_back(i + 1 == fl.ip_options ? 0 : 1); // NOPs, then the end of options
        store_be16(f.data() + 24, uint16_t(~fold(words(f.data() + 14, 20 + fl.ip_options))));
        pseudo = words(f.data() + 26, 8);
    }
    const size_t l4 = f.size();
    append_be16(f, 40000);
    append_be16(f, 5001);
    if (fl.udp) {
        append_be16(f, uint16_t(l4_len));
        append_be16(f, 0);
    } else {
        uint8_t flags = fl.flags;
        if (!last)
            flags &= uint8_t(~0x09);
        if (k > 0)
            flags &= uint8_t(~0x80);
        append_be32(f, uint32_t(fl.seq + off));
        append_be32(f, 0x11223344);
        append(f, {uint8_t((20 + fl.tcp_options) / 4 << 4), flags});
        append_be16(f, 502);
        append_be32(f, 0); // checksum, urgent pointer
        for (size_t i = 0; i < fl.tcp_options; ++i)
            f.push_back(i < 2 ? 1 : uint8_t(0x40 + i)); // two NOPs, then option bytes
    }
    for (size_t i = 0; i < chunk; ++i)
        f.push_back(data_byte(off + i));
    uint16_t sum =
        uint16_t(~fold(pseudo + proto + uint32_t(l4_len) + words(f.data() + l4, l4_len)));
    store_be16(f.data() + l4 + (fl.udp ? 6 : 16), sum ? sum : 0xffff);
    return f;
}

std::vector<frame> wire_segments(const flow& fl) {
    std::vector<frame> out;
    size_t k = 0, off = 0;
    do {
        size_t chunk = std::min<size_t>(fl.mss, fl.payload - off);
        out.push_back(wire_segment(fl, off, chunk, k++, off + chunk == fl.payload));
        off += chunk;
    } while (off < fl.payload);
    return out;
}

// The whole write as the system hands it over: one frame with every byte and every flag, its
// L4 checksum field holding the pseudo header's sum (partial) or anything at all (a frame whose
// checksum the system leaves to be computed per segment).
frame super_frame(const flow& fl, bool partial, offload_hdr& h) {
    frame f = wire_segment(fl, 0, fl.payload, 0, true);
    const size_t l4 = l4_offset(fl);
    const size_t at = l4 + (fl.udp ? 6 : 16);
    uint32_t pseudo = fl.v6 ? words(f.data() + 22, 32) : words(f.data() + 26, 8);
    store_be16(f.data() + at,
               partial ? fold(pseudo + (fl.udp ? 17 : 6) + uint32_t(f.size() - l4)) : 0xbeef);
    h = {};
    h.flags = partial ? offload_needs_csum : 0;
    h.gso_type = fl.udp ? offload_gso_udp : fl.v6 ? offload_gso_tcp6 : offload_gso_tcp4;
    h.hdr_len = uint16_t(header_bytes(fl));
    h.gso_size = fl.mss;
    h.csum_start = uint16_t(l4);
    h.csum_offset = fl.udp ? 6 : 16;
    return f;
}

struct recording_sink : segment_sink {
    void put_segment(uint8_t* f, size_t n) override {
        got.emplace_back(f, f + n);
        if (scribble) // a receiver may change the segment it was handed
            std::fill(f, f + n, uint8_t(0xa5));
    }
    std::vector<frame> got;
    bool scribble = false;
};

cut_result cut(const offload_hdr& h, frame f, recording_sink& out, size_t seg_cap = 8192) {
    return cut_offloaded(h, f.data(), f.size(), seg_cap, out);
}

struct cut_case {
    const char* name;
    flow fl;
    bool partial;
    uint8_t gso_extra = 0; // bits beside the kind
    size_t segments;
};

flow with(flow f, size_t payload, uint16_t mss) {
    f.payload = payload;
    f.mss = mss;
    return f;
}

TEST(tap_offload, super_frames_come_out_as_the_wire_segments) {
    flow tcp4, tcp6, udp4, udp6, opts, ipopt, ends, wrap;
    tcp6.v6 = udp6.v6 = true;
    udp4.udp = udp6.udp = true;
    opts.tcp_options = 12; // timestamps
    ipopt.ip_options = 4;
    ipopt.tcp_options = 12;
    ends.flags = 0x80 | 0x10 | 0x08 | 0x01; // CWR ACK PSH FIN
    ends.tcp_options = 12;
    wrap.seq = 0xfffff000;
    wrap.id = 0xfffe;
    const cut_case cases[] = {
        {"tcp4 short last segment, partial", with(tcp4, 4000, 1448), true, 0, 3},
        {"tcp4 short last segment, complete", with(tcp4, 4000, 1448), false, 0, 3},
        {"tcp4 timestamps, all full", with(opts, 1436 * 4, 1436), true, 0, 4},
        {"tcp4 IP options", with(ipopt, 5000, 1432), true, 0, 4},
        {"tcp4 CWR first, FIN and PSH last", with(ends, 3 * 1436 + 1, 1436), true, offload_gso_ecn,
         4},
        {"tcp4 sequence and id wrap", with(wrap, 20000, 1360), true, 0, 15},
        {"tcp4 odd segment size", with(tcp4, 5000, 1359), true, 0, 4},
        {"tcp4 segments shorter than the headers", with(opts, 300, 40), false, 0, 8},
        {"tcp4 largest IP packet", with(tcp4, 65535 - 40, 1360), true, 0, 49},
        {"tcp4 no cutting needed", with(ends, 1000, 1448), true, 0, 1},
        {"tcp4 exactly one segment", with(tcp4, 1448, 1448), false, 0, 1},
        {"tcp6 short last segment", with(tcp6, 6000, 1428), true, 0, 5},
        {"tcp6 complete", with(tcp6, 2856, 1428), false, 0, 2},
        {"udp4 short last datagram", with(udp4, 2500, 1200), true, 0, 3},
        {"udp6", with(udp6, 4000, 1000), true, 0, 4},
        {"udp4 no cutting needed", with(udp4, 300, 1200), true, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        offload_hdr h;
        frame f = super_frame(c.fl, c.partial, h);
        h.gso_type |= c.gso_extra;
        std::vector<frame> want = wire_segments(c.fl);
        ASSERT_EQ(want.size(), c.segments);
        for (bool scribble : {false, true}) {
            SCOPED_TRACE(scribble ? "receiver changes each segment" : "receiver only reads");
            recording_sink out;
            out.scribble = scribble;
            cut_result r = cut(h, f, out);
            EXPECT_EQ(r.status, cut_status::cut);
            EXPECT_EQ(r.segments, c.segments);
            ASSERT_EQ(out.got.size(), want.size());
            for (size_t i = 0; i < want.size(); ++i)
                EXPECT_EQ(out.got[i], want[i]) << "segment " << i;
        }
    }
}

TEST(tap_offload, finished_frames_pass_and_partial_checksums_are_completed) {
    struct row {
        const char* name;
        flow fl;
    };
    flow udp, opts;
    udp.udp = true;
    opts.tcp_options = 12;
    const row rows[] = {{"tcp", with(flow{}, 900, 1448)},
                        {"tcp options", with(opts, 33, 1448)},
                        {"udp", with(udp, 1471, 1448)},
                        {"udp empty", with(udp, 0, 1448)}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        offload_hdr h;
        frame f = super_frame(r.fl, true, h);
        h.gso_type = offload_gso_none;
        h.gso_size = 0;
        recording_sink out;
        EXPECT_EQ(cut(h, f, out).status, cut_status::passed);
        ASSERT_EQ(out.got.size(), 1u);
        EXPECT_EQ(out.got[0], wire_segment(r.fl, 0, r.fl.payload, 0, true));
    }
    // A frame the system finished is handed on untouched, whatever it holds.
    frame odd(60, 0xee);
    recording_sink out;
    EXPECT_EQ(cut(offload_hdr{}, odd, out).status, cut_status::passed);
    ASSERT_EQ(out.got.size(), 1u);
    EXPECT_EQ(out.got[0], odd);
}

TEST(tap_offload, a_checksum_that_comes_to_zero_is_sent_as_all_ones) {
    // A UDP datagram whose sum is made all ones: its checksum would be 0, which for UDP means
    // "none"; the system sends 0xffff instead, whether it completes it or cuts the frame.
    flow fl;
    fl.udp = true;
    fl.payload = 100;
    fl.mss = 1200;
    frame want = wire_segment(fl, 0, fl.payload, 0, true);
    const size_t at = l4_offset(fl) + 8; // the first payload word
    uint32_t sum = uint16_t(~load_be16(want.data() + l4_offset(fl) + 6));
    store_be16(want.data() + at, fold(load_be16(want.data() + at) + (0xffff - sum)));
    store_be16(want.data() + l4_offset(fl) + 6, 0xffff);
    for (uint8_t kind : {offload_gso_none, offload_gso_udp}) {
        SCOPED_TRACE(int(kind));
        offload_hdr h;
        frame f = super_frame(fl, true, h);
        std::copy(want.begin() + long(at), want.end(), f.begin() + long(at));
        h.gso_type = kind;
        recording_sink out;
        cut(h, f, out);
        ASSERT_EQ(out.got.size(), 1u);
        EXPECT_EQ(out.got[0], want);
    }
}

TEST(tap_offload, unfit_frames_are_dropped_whole) {
    struct row {
        const char* name;
        void (*spoil)(frame&, offload_hdr&);
        cut_status want;
        size_t seg_cap = 8192;
    };
    const row rows[] = {
        {"IPv4 frame named TCPv6", [](frame&, offload_hdr& h) { h.gso_type = offload_gso_tcp6; },
         cut_status::bad_headers},
        {"TCP frame named UDP", [](frame&, offload_hdr& h) { h.gso_type = offload_gso_udp; },
         cut_status::bad_headers},
        {"UDP fragmentation kind", [](frame&, offload_hdr& h) { h.gso_type = 3; },
         cut_status::bad_gso},
        {"segment size 0", [](frame&, offload_hdr& h) { h.gso_size = 0; }, cut_status::bad_gso},
        {"ARP frame", [](frame& f, offload_hdr&) { store_be16(f.data() + 12, 0x0806); },
         cut_status::bad_headers},
        {"short of an Ethernet header", [](frame& f, offload_hdr&) { f.resize(13); },
         cut_status::bad_headers},
        {"IPv4 total length beyond the frame",
         [](frame& f, offload_hdr&) { f.resize(f.size() - 1); }, cut_status::bad_headers},
        {"IPv4 header length 16", [](frame& f, offload_hdr&) { f[14] = 0x44; },
         cut_status::bad_headers},
        {"IPv4 version 6", [](frame& f, offload_hdr&) { f[14] = 0x65; }, cut_status::bad_headers},
        {"IPv4 fragment", [](frame& f, offload_hdr&) { f[20] |= 0x20; }, cut_status::bad_headers},
        {"TCP data offset 4", [](frame& f, offload_hdr&) { f[46] = 0x40; },
         cut_status::bad_headers},
        {"TCP header beyond the packet",
         [](frame& f, offload_hdr&) {
             f.resize(14 + 20 + 40);
             store_be16(f.data() + 16, 60);
             f[46] = 0xf0;
         },
         cut_status::bad_headers},
        {"partial checksum elsewhere", [](frame&, offload_hdr& h) { h.csum_start = 30; },
         cut_status::bad_csum_offset},
        {"partial checksum field elsewhere", [](frame&, offload_hdr& h) { h.csum_offset = 6; },
         cut_status::bad_csum_offset},
        {"plain frame, checksum beyond its end",
         [](frame& f, offload_hdr& h) {
             h.gso_type = offload_gso_none;
             h.csum_start = uint16_t(f.size() - 1);
             h.csum_offset = 0;
         },
         cut_status::bad_csum_offset},
        {"segment larger than the buffer", [](frame&, offload_hdr& h) { h.gso_size = 9000; },
         cut_status::too_large, 8192},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        offload_hdr h;
        frame f = super_frame(with(flow{}, 20000, 1448), true, h);
        r.spoil(f, h);
        recording_sink out;
        cut_result got = cut(h, f, out, r.seg_cap);
        EXPECT_EQ(got.status, r.want) << cut_status_text(got.status);
        EXPECT_EQ(got.segments, 0u);
        EXPECT_TRUE(out.got.empty());
    }
}

static_assert(sizeof(offload_hdr) == 10);

// Counts the outermost holds of the tap lock.
struct hold_counter : tap_lock::watcher {
    int holds = 0;
    void on_locked(int depth) override { holds += depth == 1; }
    void on_unlocking(int) override {}
};

class recording_cb : public tap_cb {
public:
    void on_tap_ready() override {}
    void on_tap_fatal() override {}
    void on_tap_ip4(uint8_t link, const uint8_t* p, size_t n, peer*) override {
        if (link == link_eth2)
            ip4.emplace_back(p, p + n);
        hold.push_back(holds ? holds->holds : 0);
    }
    void on_tap_ipx(uint8_t, const uint8_t*, size_t, peer*) override {}
    void on_tap_round_end() override {
        ++rounds;
        ended_holding = ended_holding || (lock && lock->held_by_me());
    }
    std::vector<frame> ip4;
    std::vector<int> hold; // for each packet, the hold of the tap lock it came under
    int rounds = 0;
    hold_counter* holds = nullptr;
    tap_lock* lock = nullptr;
    bool ended_holding = false;
};

class device_offload_test : public testing::Test {
protected:
    void SetUp() override {
        fdl_init();
        port = std::make_shared<fake_port::shared>();
        device_tap_parts parts;
        parts.port = std::make_unique<offload_port>(port);
        parts.agent = std::make_unique<fake_agent>(std::make_shared<fake_agent::shared>());
        parts.options = &options;
        parts.timing = lease_timing{3600000, 10, 10};
        t = std::make_unique<device_tap>(&cb, lock, std::move(parts));
        ASSERT_TRUE(t->open());
        t->set_mode(tap_mode_tap);
        t->set_address(ip(10, 1, 2, 3), ip(10, 0, 0, 1), 8);
        t->add_l3_peer(ip(5, 9, 9, 9), reinterpret_cast<peer*>(0x1000));
    }
    void TearDown() override {
        t.reset();
        fdl_wait(0, 0);
    }
    void feed(const offload_hdr& h, const frame& f) {
        iovec v[2] = {{const_cast<offload_hdr*>(&h), sizeof h},
                      {const_cast<uint8_t*>(f.data()), f.size()}};
        ASSERT_EQ(::writev(port->feed, v, 2), ssize_t(sizeof h + f.size()));
    }

    tap_lock lock;
    tap_options options;
    recording_cb cb;
    std::shared_ptr<fake_port::shared> port;
    std::unique_ptr<device_tap> t;
};

TEST_F(device_offload_test, the_listener_gets_the_segments_of_a_super_frame) {
    flow fl = with(flow{}, 10000, 1448);
    offload_hdr h;
    feed(h, super_frame(fl, true, h));
    fdl_wait(0, 1);
    std::vector<frame> want = wire_segments(fl);
    ASSERT_EQ(cb.ip4.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i)
        EXPECT_EQ(cb.ip4[i], frame(want[i].begin() + 14, want[i].end())) << "segment " << i;
    EXPECT_EQ(t->offload_stats().cut, 1u);
    EXPECT_EQ(t->offload_stats().segments, want.size());
    EXPECT_EQ(t->offload_stats().dropped, 0u);
}

TEST_F(device_offload_test, a_read_round_ends_once_it_has_handed_on_enough_segments) {
    // Three large frames of 45 segments: the round that cuts the second has handed on more than
    // the round's share, so the third waits for the next round (each large frame is cut whole).
    flow fl = with(flow{}, 45 * 1000, 1000);
    offload_hdr h;
    frame f = super_frame(fl, true, h);
    for (int i = 0; i < 3; ++i)
        feed(h, f);
    fdl_wait(0, 1);
    EXPECT_EQ(cb.rounds, 1);
    EXPECT_EQ(cb.ip4.size(), 90u);
    fdl_wait(0, 1);
    EXPECT_EQ(cb.ip4.size(), 135u);
    EXPECT_EQ(t->offload_stats().cut, 3u);
}

TEST_F(device_offload_test, the_large_frames_of_a_round_go_on_under_one_hold_of_the_tap_lock) {
    // The crypto workers seal the datagrams of a frame until the lock is let go, so consecutive
    // large frames share a hold; a plain frame between them lets it go (it may be ARP or DHCP,
    // answered without the lock), and the round ends without it.
    hold_counter holds;
    lock.set_watcher(&holds);
    cb.holds = &holds;
    cb.lock = &lock;
    flow fl = with(flow{}, 3 * 1000, 1000);
    offload_hdr big;
    const frame f = super_frame(fl, true, big);
    const offload_hdr plain; // a finished frame
    feed(big, f);
    feed(big, f);
    feed(plain, wire_segments(fl)[0]);
    feed(big, f);
    fdl_wait(0, 1);
    lock.set_watcher(nullptr);
    ASSERT_EQ(cb.hold.size(), 10u);
    EXPECT_EQ(cb.rounds, 1);
    EXPECT_FALSE(cb.ended_holding);
    const std::vector<int> first(cb.hold.begin(), cb.hold.begin() + 6);
    EXPECT_EQ(first, std::vector<int>(6, cb.hold[0])) << "both large frames under one hold";
    EXPECT_GT(cb.hold[6], cb.hold[0]) << "the plain frame under a hold of its own";
    EXPECT_EQ(std::vector<int>(cb.hold.begin() + 7, cb.hold.end()),
              std::vector<int>(3, cb.hold[7]));
    EXPECT_GT(cb.hold[7], cb.hold[6]) << "the last large frame under a new one";
}

TEST_F(device_offload_test, unfit_super_frames_are_dropped_with_a_sparse_log_line) {
    log_capture log;
    offload_hdr h;
    frame f = super_frame(with(flow{}, 10000, 1448), true, h);
    f[46] = 0x40; // TCP data offset 4
    for (int i = 0; i < 10; ++i)
        feed(h, f);
    fdl_wait(0, 1);
    EXPECT_TRUE(cb.ip4.empty());
    EXPECT_EQ(t->offload_stats().dropped, 10u);
    line_count lines = log.count("tap: dropped an offloaded frame of");
    EXPECT_EQ(lines.written, 1u);
}

} // namespace
} // namespace tv
