// The TCP coalescer: which frames join a run, the order of what leaves it, and that cutting a
// joined frame the way the system does gives back exactly the segments that went in.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/tcp_coalesce.h"
#include "tests/engine/tap_frames.h"

namespace tv {
namespace {

using namespace tv::test;

const uint8_t dst_mac[6] = {0x7a, 0x79, 0x0a, 0x0b, 0x0c, 0x0d};
const uint8_t src_mac[6] = {0x7a, 0x79, 0x05, 0x09, 0x09, 0x09};
const uint32_t src_ip = ip(5, 9, 9, 9);
const uint32_t dst_ip = ip(5, 1, 2, 3);

constexpr uint8_t f_fin = 0x01, f_syn = 0x02, f_rst = 0x04, f_psh = 0x08, f_ack = 0x10,
                  f_urg = 0x20;

// One TCP/IPv4 segment; every field can be bent by a test.
struct seg {
    uint32_t seq = 1000;
    uint16_t id = 100;
    uint8_t flags = f_ack;
    size_t bytes = 1000;
    uint16_t sport = 40000;
    uint32_t ack = 777;
    uint16_t window = 500;
    uint8_t ttl = 64;
    uint8_t tos = 0;
    uint16_t frag = 0x4000; // DF
    frame options;          // a multiple of 4 bytes
    uint16_t urgent = 0;    // the urgent pointer, meaningless without URG
    bool bad_tcp_checksum = false;
    bool ip_option = false;
};

frame payload_of(uint32_t seq, size_t n) {
    frame d(n);
    for (size_t i = 0; i < n; ++i)
        d[i] = uint8_t((seq + i) * 2654435761u >> 13);
    return d;
}

// The IPv4 packet of a segment, with correct checksums unless told otherwise.
frame packet(const seg& s) {
    frame t;
    append_be16(t, s.sport);
    append_be16(t, 5001);
    append_be32(t, s.seq);
    append_be32(t, s.ack);
    append(t, {uint8_t((20 + s.options.size()) / 4 << 4), s.flags});
    append_be16(t, s.window);
    append(t, {0, 0});
    append_be16(t, s.urgent);
    append(t, s.options);
    append(t, payload_of(s.seq, s.bytes));
    const size_t ihl = s.ip_option ? 24 : 20;
    frame p;
    append(p, {uint8_t(0x40 | ihl / 4), s.tos});
    append_be16(p, uint16_t(ihl + t.size()));
    append_be16(p, s.id);
    append_be16(p, s.frag);
    append(p, {s.ttl, 6, 0, 0});
    append_be32(p, src_ip);
    append_be32(p, dst_ip);
    if (s.ip_option)
        append(p, {1, 1, 1, 0}); // NOPs and the end of the list
    append(p, t);
    ip4_set_checksum(p.data());
    uint32_t sum = checksum_add(0, p.data() + 12, 8) + 6 + uint32_t(t.size());
    store_be16(p.data() + ihl + 16, checksum_fold(checksum_add(sum, p.data() + ihl, t.size())));
    if (s.bad_tcp_checksum)
        p[ihl + 16] ^= 0x40;
    return p;
}

frame link_header() {
    frame h(dst_mac, dst_mac + 6);
    h.insert(h.end(), src_mac, src_mac + 6);
    append_be16(h, 0x0800);
    return h;
}

frame udp_packet() { return ip4_packet(17, src_ip, dst_ip, udp_segment(1, 2, frame(300, 7))); }

struct output {
    bool run = false;
    frame bytes; // link header + packet
    tcp4_run info;
};

// Keeps what leaves the coalescer, and checks that a joined frame stays as it was handed on until
// the next one is: a sink may still be writing it while the next run is gathered.
class recorder : public frame_sink {
public:
    void put_frame(const uint8_t* hdr, size_t hn, const uint8_t* body, size_t bn) override {
        check_last_run();
        output o;
        o.bytes.assign(hdr, hdr + hn);
        o.bytes.insert(o.bytes.end(), body, body + bn);
        out.push_back(o);
    }
    void put_run(const uint8_t* f, size_t n, const tcp4_run& r) override {
        check_last_run();
        out.push_back({true, frame(f, f + n), r});
        last_run = f;
        last_index = out.size() - 1;
    }
    void check_last_run() const {
        if (!last_run)
            return;
        const frame& was = out[last_index].bytes;
        EXPECT_TRUE(std::equal(was.begin(), was.end(), last_run))
            << "the joined frame handed on last changed before the next one was";
    }
    std::vector<output> out;
    const uint8_t* last_run = nullptr;
    size_t last_index = 0;
};

// Cuts a joined frame as the system's segmentation does: the header repeated, gso-sized payloads,
// sequence and identification counting up, PSH only on the last, lengths and checksums recomputed.
std::vector<frame> cut(const output& o) {
    std::vector<frame> segs;
    const frame& f = o.bytes;
    const size_t h = o.info.header_bytes, gso = o.info.segment_bytes;
    EXPECT_EQ(o.info.csum_start, 34u);
    EXPECT_EQ(o.info.csum_offset, 16u);
    // What the system receives: the IPv4 header valid for the whole frame, the pseudo header's sum.
    EXPECT_EQ(load_be16(f.data() + 16), f.size() - 14);
    EXPECT_EQ(inet_checksum(f.data() + 14, 20), 0);
    uint32_t pseudo = checksum_add(0, f.data() + 26, 8) + 6 + uint32_t(f.size() - 34);
    EXPECT_EQ(load_be16(f.data() + 34 + 16), uint16_t(~checksum_fold(pseudo)));
    const uint8_t flags = f[34 + 13];
    size_t i = 0;
    for (size_t off = h; off < f.size(); off += gso, ++i) {
        size_t n = std::min(gso, f.size() - off);
        frame s(f.begin() + 14, f.begin() + long(h));
        s.insert(s.end(), f.begin() + long(off), f.begin() + long(off + n));
        store_be16(s.data() + 2, uint16_t(s.size()));
        store_be16(s.data() + 4, uint16_t(load_be16(f.data() + 18) + i));
        ip4_set_checksum(s.data());
        store_be32(s.data() + 24, uint32_t(load_be32(f.data() + 38) + (off - h)));
        s[33] = off + n < f.size() ? uint8_t(flags & ~f_psh) : flags;
        store_be16(s.data() + 36, 0);
        uint32_t sum = checksum_add(0, s.data() + 12, 8) + 6 + uint32_t(s.size() - 20);
        store_be16(s.data() + 36, checksum_fold(checksum_add(sum, s.data() + 20, s.size() - 20)));
        segs.push_back(s);
    }
    EXPECT_EQ(segs.size(), o.info.segments);
    return segs;
}

// Runs the frames through a coalescer (flushed at the end) and checks that what came out, cut
// again, is exactly what went in, in the same order. Returns the shape: "R<n>" for a run of n, "F"
// a frame.
std::string through(const std::vector<frame>& pkts, std::vector<output>* outs = nullptr) {
    auto c = std::make_unique<tcp4_coalescer>();
    recorder r;
    const frame hdr = link_header();
    for (const frame& p : pkts)
        c->add(hdr.data(), hdr.size(), p.data(), p.size(), r);
    c->flush(r);
    EXPECT_TRUE(c->empty());
    std::vector<frame> back;
    std::string shape;
    for (const output& o : r.out) {
        EXPECT_TRUE(std::equal(hdr.begin(), hdr.end(), o.bytes.begin()));
        if (o.run) {
            shape += "R" + std::to_string(o.info.segments) + " ";
            for (frame& s : cut(o))
                back.push_back(s);
        } else {
            shape += "F ";
            back.emplace_back(o.bytes.begin() + 14, o.bytes.end());
        }
    }
    EXPECT_EQ(back, pkts) << "what left the coalescer is not what went in";
    if (outs)
        *outs = r.out;
    if (!shape.empty())
        shape.pop_back();
    return shape;
}

// A flow of n segments of the given size starting at seq 1000 and identification 100.
std::vector<seg> flow(size_t n, size_t bytes = 1000) {
    std::vector<seg> v;
    for (size_t i = 0; i < n; ++i) {
        seg s;
        s.seq = uint32_t(1000 + i * bytes);
        s.id = uint16_t(100 + i);
        s.bytes = bytes;
        v.push_back(s);
    }
    return v;
}

std::vector<frame> packets(const std::vector<seg>& v) {
    std::vector<frame> out;
    for (const seg& s : v)
        out.push_back(packet(s));
    return out;
}

struct join_case {
    const char* name;
    std::vector<seg> segs;
    std::string shape;
};

template <class F> std::vector<seg> bent(std::vector<seg> v, size_t i, F f) {
    f(v[i]);
    return v;
}

// The same change from segment i to the end.
template <class F> std::vector<seg> bent_from(std::vector<seg> v, size_t i, F f) {
    for (; i < v.size(); ++i)
        f(v[i]);
    return v;
}

TEST(tcp_coalescer, joins_only_what_continues_the_run) {
    const std::vector<seg> four = flow(4);
    std::vector<seg> gap = four;
    for (size_t i = 2; i < 4; ++i)
        gap[i].seq += 1000;
    std::vector<seg> other = four;
    other[2].sport = 40001;
    other[2].seq = 90000;
    other[2].id = 9;
    std::vector<seg> tail = four; // a short last segment is allowed
    tail[3].bytes = 500;
    std::vector<seg> mid = four; // a short segment ends the run
    mid[1].bytes = 800;
    for (size_t i = 2; i < 4; ++i)
        mid[i].seq -= 200;
    std::vector<seg> longer = flow(3, 800); // a longer segment cannot follow a shorter one
    longer[2].bytes = 1000;
    const join_case cases[] = {
        {"four contiguous segments", four, "R4"},
        {"a single segment", flow(1), "F"},
        {"a short last segment", tail, "R4"},
        {"PSH on the last", bent(four, 3, [](seg& s) { s.flags |= f_psh; }), "R4"},
        {"PSH in the middle ends the run", bent(four, 1, [](seg& s) { s.flags |= f_psh; }),
         "R2 R2"},
        {"PSH on the first", bent(four, 0, [](seg& s) { s.flags |= f_psh; }), "F R3"},
        {"a gap in the sequence", gap, "R2 R2"},
        {"another flow between", other, "R2 F F"},
        {"a short segment mid-run", mid, "R2 R2"},
        {"a longer segment after a shorter", longer, "R2 F"},
        {"SYN", bent(four, 2, [](seg& s) { s.flags |= f_syn; }), "R2 F F"},
        {"FIN", bent(four, 3, [](seg& s) { s.flags |= f_fin; }), "R3 F"},
        {"RST", bent(four, 1, [](seg& s) { s.flags = f_rst | f_ack; }), "F F R2"},
        {"URG", bent(four, 2, [](seg& s) { s.flags |= f_urg; }), "R2 F F"},
        {"ECE", bent(four, 2, [](seg& s) { s.flags |= 0x40; }), "R2 F F"},
        {"no ACK", bent(four, 2, [](seg& s) { s.flags = 0; }), "R2 F F"},
        {"no payload", bent(four, 2, [](seg& s) { s.bytes = 0; }), "R2 F F"},
        {"a different acknowledgement", bent_from(four, 2, [](seg& s) { s.ack += 1; }), "R2 R2"},
        {"a different window", bent_from(four, 2, [](seg& s) { s.window += 1; }), "R2 R2"},
        {"a different urgent pointer", bent_from(four, 2, [](seg& s) { s.urgent = 9; }), "R2 R2"},
        {"a different TTL", bent_from(four, 2, [](seg& s) { s.ttl = 63; }), "R2 R2"},
        {"a different TOS", bent_from(four, 2, [](seg& s) { s.tos = 1; }), "R2 R2"},
        {"DF cleared", bent_from(four, 2, [](seg& s) { s.frag = 0; }), "R2 R2"},
        {"a fragment", bent(four, 2, [](seg& s) { s.frag = 0x2000; }), "R2 F F"},
        {"IPv4 options", bent(four, 2, [](seg& s) { s.ip_option = true; }), "R2 F F"},
        {"identification not counting up", bent(four, 2, [](seg& s) { s.id = 7; }), "R2 F F"},
        {"a bad TCP checksum", bent(four, 1, [](seg& s) { s.bad_tcp_checksum = true; }), "F F R2"},
    };
    for (const join_case& c : cases)
        EXPECT_EQ(through(packets(c.segs)), c.shape) << c.name;
}

TEST(tcp_coalescer, compares_tcp_options_byte_for_byte) {
    const frame ts1 = {1, 1, 8, 10, 0, 0, 0, 5, 0, 0, 0, 9};
    frame ts2 = ts1;
    ts2[7] = 6; // a later timestamp value
    std::vector<seg> v = flow(4);
    for (seg& s : v)
        s.options = ts1;
    EXPECT_EQ(through(packets(v)), "R4");
    v[2].options = ts2;
    v[3].options = ts2;
    EXPECT_EQ(through(packets(v)), "R2 R2");
    v[2].options = {1, 1, 1, 1};
    EXPECT_EQ(through(packets(v)), "R2 F F");
}

TEST(tcp_coalescer, stays_within_64_kib) {
    std::vector<output> outs;
    const auto v = flow(50, 1400);
    // 40 header bytes + 46 * 1400 = 64,440; one more would pass 65,535.
    EXPECT_EQ(through(packets(v), &outs), "R46 R4");
    ASSERT_EQ(outs.size(), 2u);
    EXPECT_EQ(outs[0].bytes.size(), 14u + 40 + 46 * 1400);
    EXPECT_EQ(outs[0].info.header_bytes, 54u);
    EXPECT_EQ(outs[0].info.segment_bytes, 1400u);
}

TEST(tcp_coalescer, keeps_other_traffic_in_order) {
    std::vector<frame> pkts = packets(flow(4));
    pkts.insert(pkts.begin() + 2, udp_packet());
    EXPECT_EQ(through(pkts), "R2 F R2");
    const frame hdr = link_header();
    // A frame of another link format or protocol type passes unchanged as well.
    tcp4_coalescer c;
    recorder r;
    frame a = packet(flow(1)[0]);
    c.add(hdr.data(), hdr.size(), a.data(), a.size(), r);
    frame odd_hdr = hdr;
    odd_hdr[13] = 0x37;
    c.add(odd_hdr.data(), odd_hdr.size(), a.data(), a.size(), r);
    ASSERT_EQ(r.out.size(), 2u);
    EXPECT_FALSE(r.out[0].run);
    EXPECT_EQ(r.out[1].bytes[13], 0x37);
}

TEST(tcp_coalescer, counts_the_sequence_across_the_wrap) {
    std::vector<seg> v = flow(3);
    for (size_t i = 0; i < v.size(); ++i) {
        v[i].seq = uint32_t(0xfffffc18u + i * 1000); // the second segment starts past 2^32
        v[i].id = uint16_t(0xffff + i);
    }
    EXPECT_EQ(through(packets(v)), "R3");
}

TEST(tcp_coalescer, fast_checksum_matches_the_plain_one) {
    // Lengths around the steps of the fast sum, at every alignment, with carries at their most
    // (all ones) and mixed bytes, up to the largest IPv4 packet.
    frame mixed(65535 + 16), ones(65535 + 16, char(0xff));
    for (size_t i = 0; i < mixed.size(); ++i)
        mixed[i] = uint8_t(i * 97 + 13);
    for (const frame* d : {&mixed, &ones})
        for (size_t off : {0u, 1u, 3u, 8u, 15u})
            for (size_t n : {0u,  1u,  2u,  3u,  7u,  8u,  9u,    15u,   16u,   31u,   32u,
                             33u, 39u, 40u, 63u, 64u, 65u, 1499u, 1500u, 1501u, 65535u})
                for (uint32_t seed : {0u, 0x1234u, 0xfffffu}) {
                    const uint8_t* p = d->data() + off;
                    ASSERT_EQ(checksum_fold(checksum_add_fast(seed, p, n)),
                              checksum_fold(checksum_add(seed, p, n)))
                        << n << " bytes at " << off << (d == &ones ? ", all ones" : "");
                }
}

} // namespace
} // namespace tv
