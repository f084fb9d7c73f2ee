// Cutting the large frames the adapter hands over with segmentation offloads into the frames the
// system would otherwise have put on the wire itself.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tv {

// Kinds of large frame (the system's own numbering of the per-frame offload header).
enum : uint8_t {
    offload_gso_none = 0,
    offload_gso_tcp4 = 1,
    offload_gso_tcp6 = 4,
    offload_gso_udp = 5,    // UDP segmentation, either IP version
    offload_gso_ecn = 0x80, // a bit beside the kind: the TCP stream uses ECN
};
constexpr uint8_t offload_needs_csum = 1; // the checksum at csum_start + csum_offset is partial

// What the system says about one frame read with offloads on (its per-frame header, in host
// order): whether a checksum is left to us, and whether the frame is one large segment to cut at
// gso_size payload bytes.
struct offload_hdr {
    uint8_t flags = 0;
    uint8_t gso_type = offload_gso_none;
    uint16_t hdr_len = 0; // a hint only; the headers themselves are parsed
    uint16_t gso_size = 0;
    uint16_t csum_start = 0;
    uint16_t csum_offset = 0;
};

// Where the cut frames go, in order. The frame may be changed by the receiver, within its n
// bytes, and is gone once put_segment returns.
class segment_sink {
public:
    virtual ~segment_sink() = default;
    virtual void put_segment(uint8_t* f, size_t n) = 0;
};

enum class cut_status {
    passed,          // a frame of its own: handed on (its partial checksum completed, if any)
    cut,             // a large frame: handed on as its segments
    bad_headers,     // not Ethernet II with IPv4/IPv6 and the TCP or UDP header the kind names
    bad_csum_offset, // the partial checksum lies outside the frame or not where the kind has it
    bad_gso,         // an unknown kind, or a segment size of 0
    too_large,       // one segment would not fit the segment buffer
};
const char* cut_status_text(cut_status s);

struct cut_result {
    cut_status status;
    size_t segments; // frames handed on
};

// Hands the frame f[0..n) on as the system would have sent it without offloads: a frame with a
// partial checksum gets it completed in place; a large TCP or UDP frame is cut into segments of
// gso_size payload bytes (none longer than seg_cap, or the frame is dropped), each with the
// headers of the frame and then its own IPv4 identification (one up per segment) and total
// length or IPv6 payload length, TCP sequence number (FIN and PSH on the last segment only, CWR
// on the first only) or UDP length, and full IPv4 header and TCP/UDP checksums. The segments are
// built in f itself, one after the other, each over bytes of the ones before it: a segment is
// valid only until put_segment returns. Nothing is handed on for a frame that is dropped.
// Allocates nothing.
cut_result cut_offloaded(const offload_hdr& h, uint8_t* f, size_t n, size_t seg_cap,
                         segment_sink& out);

} // namespace tv
