// Cutting large offloaded frames from the adapter into wire-sized segments.
#include "engine/tap_offload.h"

#include <algorithm>
#include <cstring>

#include "engine/tap_frame.h"
#include "engine/tcp_coalesce.h"
#include "foundation/bytes.h"

namespace tv {

namespace {

constexpr uint16_t ethertype_ip6 = 0x86dd;
constexpr uint8_t proto_tcp = 6;
constexpr uint8_t proto_udp = 17;
constexpr uint8_t tcp_fin = 0x01;
constexpr uint8_t tcp_psh = 0x08;
constexpr uint8_t tcp_cwr = 0x80;
constexpr size_t ip6_header_bytes = 40;
// The most the headers of a frame to cut can take: Ethernet, IPv4 with options, TCP with options.
constexpr size_t max_header_bytes = eth_header_bytes + 60 + 60;

// A checksum of 0 is sent as its other form, as the system does (for UDP 0 would mean "none").
uint16_t final_checksum(uint32_t sum) {
    uint16_t c = checksum_fold(sum);
    return c ? c : 0xffff;
}

// Where the headers of a large frame are, once they are found sound.
struct layout {
    bool v6;
    bool tcp;
    size_t l4;  // offset of the TCP/UDP header
    size_t hl;  // offset of the payload (all headers)
    size_t end; // end of the IP packet
};

bool parse(const offload_hdr& h, const uint8_t* f, size_t n, layout& l) {
    const uint8_t kind = h.gso_type & uint8_t(~offload_gso_ecn);
    if (n < eth_header_bytes)
        return false;
    const uint8_t* ip = f + eth_header_bytes;
    const uint16_t type = load_be16(f + 12);
    uint8_t proto;
    if (type == ethertype_ip4) {
        if (n < eth_header_bytes + 20 || (ip[0] >> 4) != 4)
            return false;
        size_t ihl = size_t(ip[0] & 0x0f) * 4;
        size_t total = load_be16(ip + 2);
        // A fragment cannot be segmented: the system never hands one over as a large frame.
        if (ihl < 20 || total < ihl || eth_header_bytes + total > n || (load_be16(ip + 6) & 0x3fff))
            return false;
        l.v6 = false;
        l.l4 = eth_header_bytes + ihl;
        l.end = eth_header_bytes + total;
        proto = ip[9];
    } else if (type == ethertype_ip6) {
        if (n < eth_header_bytes + ip6_header_bytes || (ip[0] >> 4) != 6)
            return false;
        l.v6 = true;
        l.l4 = eth_header_bytes + ip6_header_bytes;
        l.end = l.l4 + load_be16(ip + 4);
        if (l.end > n)
            return false;
        proto = ip[6]; // extension headers are not cut
    } else {
        return false;
    }
    if (kind == offload_gso_tcp4 || kind == offload_gso_tcp6) {
        if (proto != proto_tcp || l.v6 != (kind == offload_gso_tcp6) || l.l4 + 20 > l.end)
            return false;
        size_t thl = size_t(f[l.l4 + 12] >> 4) * 4;
        if (thl < 20 || l.l4 + thl > l.end)
            return false;
        l.tcp = true;
        l.hl = l.l4 + thl;
    } else {
        if (proto != proto_udp || l.l4 + 8 > l.end)
            return false;
        l.tcp = false;
        l.hl = l.l4 + 8;
    }
    return true;
}

// Sets the lengths, identification, sequence number, flags and checksums of segment i (payload
// bytes at offset `off` of the large frame's payload, `chunk` of them) built in s.
void finish_segment(const layout& l, uint8_t* s, size_t i, size_t off, size_t chunk, bool last) {
    uint8_t* ip = s + eth_header_bytes;
    const size_t l4_len = l.hl - l.l4 + chunk;
    uint32_t sum;
    if (l.v6) {
        store_be16(ip + 4, uint16_t(l4_len));
        sum = checksum_add(0, ip + 8, 32);
    } else {
        store_be16(ip + 2, uint16_t(l.hl - eth_header_bytes + chunk));
        store_be16(ip + 4, uint16_t(load_be16(ip + 4) + i));
        ip4_set_checksum(ip);
        sum = checksum_add(0, ip + 12, 8);
    }
    uint8_t* th = s + l.l4;
    if (l.tcp) {
        store_be32(th + 4, uint32_t(load_be32(th + 4) + off));
        if (!last)
            th[13] &= uint8_t(~(tcp_fin | tcp_psh));
        if (i > 0)
            th[13] &= uint8_t(~tcp_cwr);
        store_be16(th + 16, 0);
        sum += proto_tcp;
    } else {
        store_be16(th + 4, uint16_t(l4_len));
        store_be16(th + 6, 0);
        sum += proto_udp;
    }
    sum = checksum_add_fast(sum + uint32_t(l4_len), th, l4_len);
    store_be16(th + (l.tcp ? 16 : 6), final_checksum(sum));
}

} // namespace

const char* cut_status_text(cut_status s) {
    switch (s) {
    case cut_status::passed:
        return "passed";
    case cut_status::cut:
        return "cut";
    case cut_status::bad_headers:
        return "headers unfit for segmentation";
    case cut_status::bad_csum_offset:
        return "checksum position outside the frame";
    case cut_status::bad_gso:
        return "unknown segmentation";
    case cut_status::too_large:
        return "segment larger than the read buffer";
    }
    return "?";
}

cut_result cut_offloaded(const offload_hdr& h, uint8_t* f, size_t n, size_t seg_cap,
                         segment_sink& out) {
    const uint8_t kind = h.gso_type & uint8_t(~offload_gso_ecn);
    if (kind == offload_gso_none) {
        if (h.flags & offload_needs_csum) {
            // The field holds the pseudo header's sum: the sum from csum_start to the end of the
            // frame, complemented, is the checksum.
            size_t start = h.csum_start, at = start + h.csum_offset;
            if (start >= n || at + 2 > n)
                return {cut_status::bad_csum_offset, 0};
            store_be16(f + at, final_checksum(checksum_add_fast(0, f + start, n - start)));
        }
        out.put_segment(f, n);
        return {cut_status::passed, 1};
    }
    if (kind != offload_gso_tcp4 && kind != offload_gso_tcp6 && kind != offload_gso_udp)
        return {cut_status::bad_gso, 0};
    if (h.gso_size == 0)
        return {cut_status::bad_gso, 0};
    layout l;
    if (!parse(h, f, n, l))
        return {cut_status::bad_headers, 0};
    if ((h.flags & offload_needs_csum) &&
        (h.csum_start != l.l4 || h.csum_offset != (l.tcp ? 16 : 6)))
        return {cut_status::bad_csum_offset, 0};
    const size_t payload = l.end - l.hl;
    const size_t first = std::min<size_t>(payload, h.gso_size);
    if (l.hl + first > seg_cap)
        return {cut_status::too_large, 0};
    // Each segment is built in the frame itself, its headers written just in front of its
    // payload, over the end of the segment before it, which has been handed on by then: the
    // payload is never copied. The first segment's headers are finished where they are, so the
    // frame's own are kept aside for the others.
    uint8_t headers[max_header_bytes];
    if (l.hl > sizeof headers)
        return {cut_status::bad_headers, 0};
    std::memcpy(headers, f, l.hl);
    size_t i = 0, off = 0;
    do {
        const size_t chunk = std::min<size_t>(payload - off, h.gso_size);
        const bool last = off + chunk == payload;
        uint8_t* seg = f + off;
        if (i > 0)
            std::memcpy(seg, headers, l.hl);
        finish_segment(l, seg, i, off, chunk, last);
        out.put_segment(seg, l.hl + chunk);
        ++i;
        off += chunk;
    } while (off < payload);
    return {cut_status::cut, i};
}

} // namespace tv
