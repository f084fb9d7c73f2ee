// Builders of test frames and packets for the adapter tests (IPv4, ARP, IPX, DHCP requests).
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "engine/tap_frame.h"
#include "foundation/bytes.h"

namespace tv::test {

using frame = std::vector<uint8_t>;

inline const uint8_t adapter_mac[6] = {0x7a, 0x79, 0x0a, 0x0b, 0x0c, 0x0d};

constexpr uint32_t ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    return uint32_t(a) << 24 | uint32_t(b) << 16 | uint32_t(c) << 8 | d;
}

inline void append(frame& f, std::initializer_list<uint8_t> b) { f.insert(f.end(), b); }
inline void append(frame& f, const frame& b) { f.insert(f.end(), b.begin(), b.end()); }
inline void append_be16(frame& f, uint16_t v) { append(f, {uint8_t(v >> 8), uint8_t(v)}); }
inline void append_be32(frame& f, uint32_t v) {
    append(f, {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
}

// An IPv4 packet with a valid header checksum; frag = flags and offset word.
inline frame ip4_packet(uint8_t proto, uint32_t src, uint32_t dst, const frame& payload,
                        uint16_t frag = 0) {
    frame p;
    append(p, {0x45, 0});
    append_be16(p, uint16_t(20 + payload.size()));
    append(p, {0x12, 0x34});
    append_be16(p, frag);
    append(p, {64, proto, 0, 0});
    append_be32(p, src);
    append_be32(p, dst);
    append(p, payload);
    ip4_set_checksum(p.data());
    return p;
}

inline frame udp_segment(uint16_t sport, uint16_t dport, const frame& data) {
    frame u;
    append_be16(u, sport);
    append_be16(u, dport);
    append_be16(u, uint16_t(8 + data.size()));
    append(u, {0xab, 0xcd}); // a checksum field the translation must clear
    append(u, data);
    return u;
}

inline frame tcp_segment(size_t data_bytes = 0) {
    frame t(20 + data_bytes, 0);
    t[12] = 0x50;
    return t;
}

// A TCP/IPv4 segment carrying n bytes (ACK, plus the given flags), DF set, with correct checksums.
inline frame tcp4_data_packet(uint32_t src, uint32_t dst, uint32_t seq, uint16_t id, size_t n,
                              uint8_t flags = 0) {
    frame t;
    append(t, {0x9c, 0x40, 0x13, 0x89}); // ports 40000 -> 5001
    append_be32(t, seq);
    append_be32(t, 1);
    append(t, {0x50, uint8_t(0x10 | flags), 0xff, 0xff, 0, 0, 0, 0});
    for (size_t i = 0; i < n; ++i)
        t.push_back(uint8_t(seq + i));
    frame p = ip4_packet(6, src, dst, t, 0x4000);
    store_be16(p.data() + 4, id);
    ip4_set_checksum(p.data());
    uint32_t sum = checksum_add(0, p.data() + 12, 8) + 6 + uint32_t(t.size());
    store_be16(p.data() + 36, checksum_fold(checksum_add(sum, p.data() + 20, t.size())));
    return p;
}

inline frame eth2(const uint8_t dst[6], const uint8_t src[6], uint16_t type, const frame& body) {
    frame f(dst, dst + 6);
    f.insert(f.end(), src, src + 6);
    append_be16(f, type);
    append(f, body);
    return f;
}

inline frame eth2(uint16_t type, const frame& body) {
    static const uint8_t bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    return eth2(bcast, adapter_mac, type, body);
}

// An 802.3 frame whose length field counts llc_and_body.
inline frame eth8023(const frame& llc_and_body) {
    frame f(12, 0x11);
    append_be16(f, uint16_t(llc_and_body.size()));
    append(f, llc_and_body);
    return f;
}

inline frame arp_packet(uint16_t op, const uint8_t sha[6], uint32_t spa, uint32_t tpa) {
    frame a;
    append(a, {0, 1, 8, 0, 6, 4});
    append_be16(a, op);
    a.insert(a.end(), sha, sha + 6);
    append_be32(a, spa);
    append(a, {0, 0, 0, 0, 0, 0});
    append_be32(a, tpa);
    return a;
}

// An IPX packet of 30 header bytes plus data, with the given destination and source nodes.
inline frame ipx_packet(const uint8_t dst_node[6], const uint8_t src_node[6],
                        size_t data_bytes = 4) {
    frame x(30 + data_bytes, 0);
    x[0] = x[1] = 0xff;
    store_be16(x.data() + 2, uint16_t(x.size()));
    std::memcpy(x.data() + 10, dst_node, 6);
    std::memcpy(x.data() + 22, src_node, 6);
    for (size_t i = 30; i < x.size(); ++i)
        x[i] = uint8_t(i);
    return x;
}

// A DHCP request frame from the adapter (port 68 to 67). opts are raw option bytes; 255 is appended
// unless end is false.
struct dhcp_frame_spec {
    uint8_t type = 1;
    uint32_t ip_dst = 0xffffffff;
    uint32_t ciaddr = 0;
    bool has_requested = false;
    uint32_t requested = 0;
    bool broadcast_flag = false;
    bool end = true;
    frame extra_opts;
};

inline frame dhcp_payload(const dhcp_frame_spec& s) {
    frame b(240, 0);
    b[0] = 1;
    b[1] = 1;
    b[2] = 6;
    store_be32(b.data() + 4, 0xdeadbeef); // xid
    if (s.broadcast_flag)
        b[10] = 0x80;
    store_be32(b.data() + 12, s.ciaddr);
    std::memcpy(b.data() + 28, adapter_mac, 6); // chaddr
    b[236] = 0x63;
    b[237] = 0x82;
    b[238] = 0x53;
    b[239] = 0x63;
    append(b, {53, 1, s.type});
    if (s.has_requested) {
        append(b, {50, 4});
        append_be32(b, s.requested);
    }
    append(b, s.extra_opts);
    if (s.end)
        append(b, {255});
    return b;
}

inline frame dhcp_frame(const dhcp_frame_spec& s) {
    return eth2(0x0800, ip4_packet(17, s.ciaddr, s.ip_dst, udp_segment(68, 67, dhcp_payload(s))));
}

} // namespace tv::test
