// Frame classification, the Internet checksum and the link headers of the four frame formats.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tv {

// Link formats of a frame; they travel with a packet to the peer, which rebuilds the same format.
enum : uint8_t {
    link_eth2 = 1,    // Ethernet II
    link_raw8023 = 2, // raw 802.3 (IPX only)
    link_llc = 3,     // 802.2 LLC
    link_snap = 4,    // 802.2 SNAP
};

// Bits of frame_class::kind.
constexpr uint32_t fc_broken = 0x80000000;
constexpr uint32_t fc_link_mask = 0x0f;
constexpr uint32_t fc_net_mask = 0xf0;
constexpr uint32_t fc_arp = 0x10;
constexpr uint32_t fc_ip4 = 0x20;
constexpr uint32_t fc_ipx = 0x30;
constexpr uint32_t fc_tp_mask = 0xf00;
constexpr uint32_t fc_frag = 0x100;
constexpr uint32_t fc_icmp = 0x200;
constexpr uint32_t fc_udp = 0x300;
constexpr uint32_t fc_tcp = 0x400;

// Ethernet types of the frames the adapter carries.
constexpr uint16_t ethertype_ip4 = 0x0800;
constexpr uint16_t ethertype_arp = 0x0806;
constexpr uint16_t ethertype_ipx = 0x8137;

constexpr size_t eth_header_bytes = 14;
constexpr size_t max_frame_bytes = 1514;
constexpr size_t max_link_header_bytes = 22;
constexpr size_t ipx_header_bytes = 30;

// What the classifier found in one frame or bare IPv4 packet. The pointers point into the
// classified buffer; those of layers that were not found are null. end is the end of the innermost
// payload (an IPv4 packet's total length, an IPX packet's length field, an 802.3 frame's length
// field).
struct frame_class {
    uint32_t kind = fc_broken;
    uint8_t* eth = nullptr;
    uint8_t* net = nullptr;
    uint8_t* net_payload = nullptr;
    uint8_t* tp = nullptr;
    uint8_t* tp_payload = nullptr;
    uint8_t* end = nullptr;

    bool broken() const { return kind & fc_broken; }
    uint8_t link() const { return uint8_t(kind & fc_link_mask); }
    uint32_t net_kind() const { return kind & fc_net_mask; }
    uint32_t tp_kind() const { return kind & fc_tp_mask; }
    size_t net_len() const { return size_t(end - net); }
};

// Classifies an Ethernet frame (link header first) or a bare IPv4 packet. False (kind keeps
// fc_broken) when the bytes do not hold what their headers claim.
bool classify_frame(uint8_t* p, size_t n, frame_class& c);
bool classify_ip4(uint8_t* p, size_t n, frame_class& c);

// RFC 1071 checksum over big-endian 16-bit words (an odd last byte padded with zero), folded and
// complemented; `sum` carries a partial sum (a pseudo header) in.
uint32_t checksum_add(uint32_t sum, const uint8_t* p, size_t n);
uint16_t checksum_fold(uint32_t sum);
inline uint16_t inet_checksum(const uint8_t* p, size_t n) {
    return checksum_fold(checksum_add(0, p, n));
}
// Recomputes an IPv4 header's checksum in place (header length from its first byte).
void ip4_set_checksum(uint8_t* ip);

// Writes the link header of a frame of format `link` carrying `len` bytes of `ethertype` (0x0800 or
// 0x8137) into hdr. Returns the header length, or 0 when the format cannot carry the protocol or
// the frame would exceed 1,514 bytes.
size_t build_link_header(uint8_t hdr[max_link_header_bytes], uint8_t link, uint16_t ethertype,
                         const uint8_t dst[6], const uint8_t src[6], size_t len);

// Destination Ethernet address of an IPv4 packet written to the adapter (all addresses host order):
// broadcast for 255.255.255.255 and the directed broadcast, 01:00:5E + low 23 bits for multicast,
// else the adapter's own MAC.
void ip4_dest_mac(uint32_t dst, uint32_t directed_broadcast, const uint8_t adapter_mac[6],
                  uint8_t out[6]);

inline bool ip4_is_multicast(uint32_t a) { return (a >> 28) == 0xe; }

// Network mask and directed broadcast for a prefix length; the shift is taken modulo 32, so
// prefixes 0 and 32 both give 255.255.255.255 (a prefix above 32 counts as 32).
uint32_t prefix_mask(uint32_t prefix);
inline uint32_t directed_broadcast(uint32_t own, uint32_t mask) { return (own & mask) | ~mask; }

// Source address translation of an IPv4 packet from a foreign source. Only UDP and fragments are
// translated; everything else from a foreign source is to be dropped.
enum class snat_result { same_source, translated, drop };
snat_result snat_ip4(frame_class& c, uint32_t own);

// Dotted text of a host-order address.
struct ip4_text {
    char s[16];
    explicit ip4_text(uint32_t a);
    const char* c_str() const { return s; }
};
// "aa:bb:cc:dd:ee:ff"
struct mac_text {
    char s[18];
    explicit mac_text(const uint8_t m[6]);
    const char* c_str() const { return s; }
};

} // namespace tv
