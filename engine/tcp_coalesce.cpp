// Joining consecutive TCP/IPv4 segments of one flow into one large frame for the adapter.
#include "engine/tcp_coalesce.h"

#include <bit>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "foundation/bytes.h"

namespace tv {

namespace {

constexpr size_t ip_bytes = 20; // joinable packets carry no IPv4 options
constexpr uint8_t tcp_psh = 0x08;
constexpr uint8_t tcp_ack = 0x10;
constexpr uint8_t proto_tcp = 6;

size_t tcp_header_bytes(const uint8_t* th) { return size_t(th[12] >> 4) * 4; }

// The TCP pseudo header's running sum for a segment of tcp_len bytes.
uint32_t pseudo_sum(const uint8_t* ip, size_t tcp_len) {
    return checksum_add(0, ip + 12, 8) + proto_tcp + uint32_t(tcp_len);
}

} // namespace

uint32_t checksum_add_fast(uint32_t sum, const uint8_t* p, size_t n) {
    // The ones' complement sum does not depend on the word size or the byte order of the words, as
    // long as it is folded at the end and swapped back to big-endian words.
    uint64_t s = 0;
    size_t i = 0;
#if defined(__SSE2__)
    // 32 bytes a step: the 32-bit words widened to 64-bit lanes, four sums side by side (no lane
    // can carry out below 2^32 words).
    if (n >= 32) {
        const __m128i zero = _mm_setzero_si128();
        __m128i a0 = zero, a1 = zero, a2 = zero, a3 = zero;
        for (; i + 32 <= n; i += 32) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
            const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 16));
            a0 = _mm_add_epi64(a0, _mm_unpacklo_epi32(v, zero));
            a1 = _mm_add_epi64(a1, _mm_unpackhi_epi32(v, zero));
            a2 = _mm_add_epi64(a2, _mm_unpacklo_epi32(w, zero));
            a3 = _mm_add_epi64(a3, _mm_unpackhi_epi32(w, zero));
        }
        const __m128i t = _mm_add_epi64(_mm_add_epi64(a0, a1), _mm_add_epi64(a2, a3));
        uint64_t lanes[2];
        _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), t);
        s = lanes[0] + lanes[1];
    }
#endif
    for (; i + 8 <= n; i += 8) {
        uint32_t a, b;
        std::memcpy(&a, p + i, 4);
        std::memcpy(&b, p + i + 4, 4);
        s += uint64_t(a) + b;
    }
    for (; i + 2 <= n; i += 2) {
        uint16_t w;
        std::memcpy(&w, p + i, 2);
        s += w;
    }
    if (i < n) {
        const uint8_t tail[2] = {p[i], 0};
        uint16_t w;
        std::memcpy(&w, tail, 2);
        s += w;
    }
    while (s >> 16)
        s = (s & 0xffff) + (s >> 16);
    if constexpr (std::endian::native == std::endian::little)
        s = ((s & 0xff) << 8) | (s >> 8);
    s += sum;
    while (s >> 32)
        s = (s & 0xffffffff) + (s >> 32);
    return uint32_t(s);
}

bool tcp4_segment_joinable(const uint8_t* pkt, size_t len, bool sum_checked) {
    if (len < ip_bytes + 20 || len > tcp4_coalescer::max_ip_bytes)
        return false;
    // Version 4 without options, the length the packet has, no fragment (the reserved bit, MF and
    // the offset clear; DF may be set), TCP.
    if (pkt[0] != 0x45 || load_be16(pkt + 2) != len || (load_be16(pkt + 6) & 0xbfff) != 0 ||
        pkt[9] != proto_tcp)
        return false;
    if (inet_checksum(pkt, ip_bytes) != 0)
        return false;
    const uint8_t* th = pkt + ip_bytes;
    size_t thl = tcp_header_bytes(th);
    if ((th[12] & 0x0f) != 0 || thl < 20 || ip_bytes + thl >= len)
        return false;
    if ((th[13] & ~tcp_psh) != tcp_ack)
        return false;
    return sum_checked || checksum_fold(checksum_add_fast(pseudo_sum(pkt, len - ip_bytes), th,
                                                          len - ip_bytes)) == 0;
}

bool tcp4_joinable(const uint8_t* hdr, size_t hn, const uint8_t* pkt, size_t len,
                   bool sum_checked) {
    if (hn != eth_header_bytes || load_be16(hdr + 12) != ethertype_ip4)
        return false;
    return tcp4_segment_joinable(pkt, len, sum_checked);
}

bool tcp4_coalescer::continues(const uint8_t* hdr, const uint8_t* pkt, size_t len) const {
    const uint8_t* ip0 = buf() + eth_header_bytes;
    const uint8_t* th0 = ip0 + ip_bytes;
    const uint8_t* th = pkt + ip_bytes;
    if (std::memcmp(hdr, buf(), eth_header_bytes) != 0)
        return false;
    // TOS, DF, TTL, addresses; the identification counts up by one per segment.
    if (pkt[1] != ip0[1] || pkt[6] != ip0[6] || pkt[8] != ip0[8] ||
        std::memcmp(pkt + 12, ip0 + 12, 8) != 0)
        return false;
    if (load_be16(pkt + 4) != uint16_t(load_be16(ip0 + 4) + m_count))
        return false;
    // Ports, then the sequence number that follows the run, the same acknowledgement, header
    // length, window, urgent pointer (unused, but the system copies the first one into every
    // segment) and option bytes.
    if (std::memcmp(th, th0, 4) != 0 || load_be32(th + 4) != m_next_seq)
        return false;
    if (std::memcmp(th + 8, th0 + 8, 5) != 0 || std::memcmp(th + 14, th0 + 14, 2) != 0 ||
        std::memcmp(th + 18, th0 + 18, 2) != 0)
        return false;
    size_t thl = tcp_header_bytes(th);
    if (std::memcmp(th + 20, th0 + 20, thl - 20) != 0)
        return false;
    size_t payload = len - ip_bytes - thl;
    return payload <= m_seg && m_len + payload <= buf_bytes;
}

void tcp4_coalescer::start(const uint8_t* hdr, const uint8_t* pkt, size_t len) {
    std::memcpy(buf(), hdr, eth_header_bytes);
    std::memcpy(buf() + eth_header_bytes, pkt, len);
    m_len = eth_header_bytes + len;
    m_hlen = eth_header_bytes + ip_bytes + tcp_header_bytes(pkt + ip_bytes);
    m_seg = uint16_t(m_len - m_hlen);
    m_next_seq = load_be32(pkt + ip_bytes + 4) + m_seg;
    m_count = 1;
}

void tcp4_coalescer::add(const uint8_t* hdr, size_t hn, const uint8_t* pkt, size_t len,
                         frame_sink& out, bool sum_checked) {
    if (!tcp4_joinable(hdr, hn, pkt, len, sum_checked)) {
        flush(out);
        out.put_frame(hdr, hn, pkt, len);
        return;
    }
    const uint8_t* th = pkt + ip_bytes;
    const bool psh = th[13] & tcp_psh;
    if (m_len && continues(hdr, pkt, len)) {
        size_t off = ip_bytes + tcp_header_bytes(th);
        size_t payload = len - off;
        std::memcpy(buf() + m_len, pkt + off, payload);
        m_len += payload;
        m_next_seq += uint32_t(payload);
        ++m_count;
        if (psh)
            buf()[eth_header_bytes + ip_bytes + 13] |= tcp_psh;
        // A short segment or a push ends the run: nothing may follow it.
        if (psh || payload < m_seg)
            flush(out);
        return;
    }
    flush(out);
    if (psh) {
        out.put_frame(hdr, hn, pkt, len);
        return;
    }
    start(hdr, pkt, len);
}

void tcp4_coalescer::flush(frame_sink& out) {
    if (!m_len)
        return;
    const size_t n = m_len;
    m_len = 0;
    if (m_count == 1) {
        out.put_frame(buf(), eth_header_bytes, buf() + eth_header_bytes, n - eth_header_bytes);
        return;
    }
    uint8_t* ip = buf() + eth_header_bytes;
    uint8_t* th = ip + ip_bytes;
    store_be16(ip + 2, uint16_t(n - eth_header_bytes));
    ip4_set_checksum(ip);
    // The system completes the checksum from the TCP header on, starting from the pseudo header's
    // sum (folded, not complemented) in the checksum field.
    store_be16(th + 16, uint16_t(~checksum_fold(pseudo_sum(ip, n - eth_header_bytes - ip_bytes))));
    tcp4_run run;
    run.header_bytes = uint16_t(m_hlen);
    run.segment_bytes = m_seg;
    run.csum_start = uint16_t(eth_header_bytes + ip_bytes);
    run.csum_offset = 16;
    run.segments = m_count;
    uint8_t* const frame = buf();
    m_cur ^= 1; // the sink may still read this one while the next run is gathered
    out.put_run(frame, n, run);
}

} // namespace tv
