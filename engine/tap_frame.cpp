// Frame classification, the Internet checksum, link headers and source address translation.
#include "engine/tap_frame.h"

#include <cstdio>
#include <cstring>

#include "foundation/log_throttle.h"
#include "foundation/bytes.h"
#include "foundation/clock.h"
#include "foundation/log.h"

namespace tv {

namespace {

// An ARP message for Ethernet and IPv4: 8 bytes of fixed fields, then two pairs of a 6-byte MAC
// and a 4-byte address.
constexpr size_t arp_bytes = 28;

// Classifies the IPv4 packet at p..end; on success fills the network and transport fields.
bool classify_ip4_at(uint8_t* p, uint8_t* end, uint32_t kind, frame_class& c) {
    size_t n = size_t(end - p);
    if (n < 20)
        return false;
    // The low nibble counts 32-bit words, so 0x45 gives 20 bytes. Every later offset rests on the
    // check below: header within total length, total length within the bytes present.
    size_t hl = size_t(p[0] & 0x0f) * 4;
    size_t total = load_be16(p + 2);
    if (hl < 20 || hl > n || total < hl || total > n)
        return false;
    uint8_t* pay = p + hl;
    // The packet ends where its own length says, which cuts off link padding: 46 bytes present
    // with a total length of 28 leave 18 bytes outside.
    uint8_t* pend = p + total;
    size_t plen = total - hl;
    kind |= fc_ip4;
    uint16_t frag = load_be16(p + 6);
    uint8_t* tp = nullptr;
    uint8_t* tpay = pay;
    // More-fragments bit or a nonzero offset. Only the first fragment holds a transport header, so
    // none is parsed and both transport pointers stay at the end of the IP header.
    if ((frag & 0x2000) || (frag & 0x1fff)) {
        kind |= fc_frag;
        tp = pay;
    } else {
        switch (p[9]) {
        case 1:
            if (plen < 4)
                return false;
            kind |= fc_icmp;
            tp = pay;
            tpay = pay + 4;
            break;
        case 17:
            // The UDP length must match the IP payload exactly; a datagram shorter than its packet
            // is refused too.
            if (plen < 8 || load_be16(pay + 4) < 8 || load_be16(pay + 4) != plen)
                return false;
            kind |= fc_udp;
            tp = pay;
            tpay = pay + 8;
            break;
        case 6: {
            if (plen < 20)
                return false;
            // The TCP data offset is in 32-bit words as well; options lie between byte 20 and off.
            size_t off = size_t(pay[12] >> 4) * 4;
            if (off < 20 || off > plen)
                return false;
            kind |= fc_tcp;
            tp = pay;
            tpay = pay + off;
            break;
        }
        // Other protocols are accepted with tp left null, so a caller must look at the kind before
        // using it.
        default:
            break;
        }
    }
    // Written only once all checks have passed: a refused packet leaves these fields as the
    // caller's reset made them.
    c.net = p;
    c.net_payload = pay;
    c.tp = tp;
    c.tp_payload = tpay;
    c.end = pend;
    c.kind = kind;
    return true;
}

// The network layer behind an ethertype, from p to end (end bounds what is present).
bool classify_net(uint16_t type, uint8_t* p, uint8_t* end, uint32_t kind, frame_class& c) {
    size_t n = size_t(end - p);
    switch (type) {
    case ethertype_arp:
        if (n < arp_bytes)
            return false;
        c.net = p;
        c.net_payload = p + 8;
        c.end = p + arp_bytes;
        c.kind = kind | fc_arp;
        return true;
    case ethertype_ipx: {
        if (n < ipx_header_bytes)
            return false;
        size_t len = load_be16(p + 2);
        // An IPX length below its own header would leave the packet without the nodes the read
        // filter and the writer look at.
        if (len < ipx_header_bytes || len > n)
            return false;
        c.net = p;
        c.net_payload = p + ipx_header_bytes;
        c.end = p + len;
        c.kind = kind | fc_ipx;
        return true;
    }
    case ethertype_ip4:
        return classify_ip4_at(p, end, kind, c);
    // An unknown ethertype still succeeds, with only the link kind set and net_payload left unset.
    default:
        c.net = p;
        c.end = end;
        c.kind = kind;
        return true;
    }
}

} // namespace

bool classify_frame(uint8_t* p, size_t n, frame_class& c) {
    c = frame_class{};
    if (n < eth_header_bytes)
        return false;
    c.eth = p;
    uint16_t tl = load_be16(p + 12);
    uint8_t* body = p + eth_header_bytes;
    size_t left = n - eth_header_bytes;
    // From 1537 up the field is an ethertype; below that it is an 802.3 length, and the first body
    // bytes tell the encapsulation.
    if (tl >= 1537)
        return classify_net(tl, body, p + n, link_eth2, c);
    // At least 3 bytes are needed for the LLC tests below to stay inside the body. Bytes beyond tl
    // are padding.
    if (tl < 3 || tl > left)
        return false;
    uint8_t* end = body + tl;
    static const uint8_t snap[] = {0xaa, 0xaa, 0x03, 0x00, 0x00, 0x00};
    if (tl >= 8 && std::memcmp(body, snap, sizeof snap) == 0)
        return classify_net(load_be16(body + 6), body + 8, end, link_snap, c);
    if (body[0] == 0xe0 && body[1] == 0xe0 && body[2] == 0x03)
        return classify_net(ethertype_ipx, body + 3, end, link_llc, c);
    if (body[0] == 0x06 && body[1] == 0x06 && body[2] == 0x03)
        return classify_net(ethertype_ip4, body + 3, end, link_llc, c);
    // These two bytes are the IPX header's own checksum field, not a link header, so body is
    // passed on without skipping them.
    if (body[0] == 0xff && body[1] == 0xff)
        return classify_net(ethertype_ipx, body, end, link_raw8023, c);
    return false;
}

bool classify_ip4(uint8_t* p, size_t n, frame_class& c) {
    c = frame_class{};
    return classify_ip4_at(p, p + n, 0, c);
}

uint32_t checksum_add(uint32_t sum, const uint8_t* p, size_t n) {
    // The 64-bit sum collects carries, which are folded back at the end so that the result can
    // seed another call. Only the last piece may have an odd length, because its final byte is
    // padded with zero: 01 02 03 adds 0x0102 + 0x0300 = 0x0402.
    uint64_t s = sum;
    size_t i = 0;
    for (; i + 1 < n; i += 2)
        s += uint32_t(p[i]) << 8 | p[i + 1];
    if (i < n)
        s += uint32_t(p[i]) << 8;
    while (s >> 32)
        s = (s & 0xffffffff) + (s >> 32);
    return uint32_t(s);
}

uint16_t checksum_fold(uint32_t sum) {
    // One pass may carry again: 0x1ffff becomes 0x10000, then 1, and the result is 0xfffe.
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return uint16_t(~sum);
}

void ip4_set_checksum(uint8_t* ip) {
    size_t hl = size_t(ip[0] & 0x0f) * 4;
    // The field lies within the summed header, so it must be zero before the sum is taken.
    store_be16(ip + 10, 0);
    store_be16(ip + 10, inet_checksum(ip, hl));
}

size_t build_link_header(uint8_t hdr[max_link_header_bytes], uint8_t link, uint16_t ethertype,
                         const uint8_t dst[6], const uint8_t src[6], size_t len) {
    bool ipx = ethertype == ethertype_ipx;
    size_t h;
    switch (link) {
    case link_eth2:
        h = 14;
        break;
    case link_raw8023:
        if (!ipx)
            return 0;
        h = 14;
        break;
    case link_llc:
        if (!ipx && ethertype != ethertype_ip4)
            return 0;
        h = 17;
        break;
    case link_snap:
        h = 22;
        break;
    default:
        return 0;
    }
    // Comparing with the room left, instead of adding h to len, keeps a huge len from wrapping.
    // Every refusal comes before hdr is touched.
    if (len > max_frame_bytes - h)
        return 0;
    std::memcpy(hdr, dst, 6);
    std::memcpy(hdr + 6, src, 6);
    switch (link) {
    case link_eth2:
        store_be16(hdr + 12, ethertype);
        break;
    case link_raw8023:
        store_be16(hdr + 12, uint16_t(len));
        break;
    case link_llc:
        // The length field counts the LLC bytes too: a 100-byte packet gives 103 here and 108 with
        // SNAP, but 100 in raw 802.3.
        store_be16(hdr + 12, uint16_t(len + 3));
        hdr[14] = hdr[15] = ipx ? 0xe0 : 0x06;
        hdr[16] = 0x03;
        break;
    case link_snap:
        store_be16(hdr + 12, uint16_t(len + 8));
        hdr[14] = hdr[15] = 0xaa;
        hdr[16] = 0x03;
        hdr[17] = hdr[18] = hdr[19] = 0;
        store_be16(hdr + 20, ethertype);
        break;
    }
    return h;
}

void ip4_dest_mac(uint32_t dst, uint32_t bcast, const uint8_t adapter_mac[6], uint8_t out[6]) {
    // Tested first, so that a broadcast address never reaches the multicast or unicast mapping.
    if (dst == 0xffffffff || dst == bcast) {
        std::memset(out, 0xff, 6);
    } else if (ip4_is_multicast(dst)) {
        out[0] = 0x01;
        out[1] = 0x00;
        out[2] = 0x5e;
        out[3] = uint8_t(dst >> 16) & 0x7f;
        out[4] = uint8_t(dst >> 8);
        out[5] = uint8_t(dst);
    } else {
        std::memcpy(out, adapter_mac, 6);
    }
}

uint32_t prefix_mask(uint32_t prefix) {
    if (prefix > 32)
        prefix = 32;
    // Shifting by the full 32 bits is undefined, so the modulo turns it into 0: prefix 24 gives
    // 0xffffff00, while prefix 0 gives 0xffffffff, like 32.
    return uint32_t(0xffffffffu << ((32 - prefix) % 32));
}

snat_result snat_ip4(frame_class& c, uint32_t own) {
    uint8_t* ip = c.net;
    uint32_t src = load_be32(ip + 12);
    if (src == own)
        return snat_result::same_source;
    bool udp = c.tp_kind() == fc_udp;
    bool frag = c.tp_kind() == fc_frag;
    // Only UDP and fragments are translated; anything else with a foreign source is dropped,
    // before any byte of it changes.
    if (!udp && !frag)
        return snat_result::drop;
    // Every such packet a program sends through the adapter is translated: one limit for the
    // process (one adapter).
    static log_throttle lines;
    if (auto v = lines.allow(clock_ms())) {
        log_printf("snat: %s -> %s (udp%s)\n", ip4_text(src).c_str(), ip4_text(own).c_str(),
                   udp ? "" : ".frag");
        log_held("snat: ", v.held);
    }
    store_be32(ip + 12, own);
    // Must follow the new source address, which the header checksum covers.
    ip4_set_checksum(ip);
    // The UDP checksum covers the source address; it is cleared rather than recomputed over data
    // that is rewritten below. A first fragment carries the UDP header too.
    bool first_udp_fragment =
        frag && (load_be16(ip + 6) & 0x1fff) == 0 && ip[9] == 17 && c.end - c.net_payload >= 8;
    // In IPv4 a zero UDP checksum means that none was computed, so receivers accept the datagram.
    if (udp || first_udp_fragment)
        store_be16(c.net_payload + 6, 0);
    uint8_t* p = udp ? c.tp_payload : c.net_payload;
    uint8_t* end = c.end;
    uint8_t old_n[4], old_r[4], new_n[4], new_r[4];
    store_be32(old_n, src);
    store_be32(new_n, own);
    for (int i = 0; i < 4; ++i) {
        old_r[i] = old_n[3 - i];
        new_r[i] = new_n[3 - i];
    }
    // Every 4-byte window of the payload, the last one included, stepping by one byte.
    for (; end - p >= 4; ++p) {
        if (std::memcmp(p, old_n, 4) == 0)
            std::memcpy(p, new_n, 4);
        else if (std::memcmp(p, old_r, 4) == 0)
            std::memcpy(p, new_r, 4);
    }
    return snat_result::translated;
}

ip4_text::ip4_text(uint32_t a) {
    // The address is in host order: 0xc0a80102 prints as 192.168.1.2.
    std::snprintf(s, sizeof s, "%u.%u.%u.%u", a >> 24, (a >> 16) & 0xff, (a >> 8) & 0xff, a & 0xff);
}

mac_text::mac_text(const uint8_t m[6]) {
    std::snprintf(s, sizeof s, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
}

} // namespace tv
