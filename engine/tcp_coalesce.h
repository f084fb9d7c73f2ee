// Joining consecutive TCP/IPv4 segments of one flow into one large frame for the adapter.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/tap_frame.h"

namespace tv {

// How the system is to read a joined frame: one header, then the segments' payloads back to back;
// the system cuts it at segment_bytes where it must and completes the TCP checksum itself.
struct tcp4_run {
    uint16_t header_bytes = 0;  // link + IPv4 + TCP headers
    uint16_t segment_bytes = 0; // payload bytes of every segment but the last
    uint16_t csum_start = 0;  // offset of the TCP header: the checksum covers from here to the end
    uint16_t csum_offset = 0; // offset of the checksum field inside the TCP header
    uint16_t segments = 0;
};

// Where a coalescer's frames go, in the order they are to reach the system.
class frame_sink {
public:
    virtual ~frame_sink() = default;
    // A frame as it was given: link header and packet.
    virtual void put_frame(const uint8_t* hdr, size_t hn, const uint8_t* body, size_t bn) = 0;
    // A joined frame (link header included); its TCP checksum field holds the pseudo header's sum.
    virtual void put_run(const uint8_t* frame, size_t n, const tcp4_run& run) = 0;
};

// Holds at most one run of segments of one TCP flow and hands it on as one frame when the next
// frame does not continue it, or at flush. A segment joins only when nothing about it is unusual
// (see joinable); everything else passes through unchanged, after the held run, so the order of the
// frames is kept. Owned by the device tap; used on loop 1 under the tap lock. Allocates nothing per
// frame. A run handed to the sink stays untouched until the next run is handed on: the runs are
// held in two buffers in turn, so a sink may still be writing the last one while the next is
// gathered.
class tcp4_coalescer {
public:
    static constexpr size_t max_ip_bytes = 65535;

    // One frame: an Ethernet II link header and an IPv4 packet. sum_checked: its TCP checksum was
    // already found correct (tcp4_segment_joinable with sum_checked false said so).
    void add(const uint8_t* hdr, size_t hn, const uint8_t* pkt, size_t len, frame_sink& out,
             bool sum_checked = false);
    // Hands on the held run, if any.
    void flush(frame_sink& out);
    // Forgets the held run.
    void clear() { m_len = 0; }
    bool empty() const { return m_len == 0; }

private:
    bool continues(const uint8_t* hdr, const uint8_t* pkt, size_t len) const;
    void start(const uint8_t* hdr, const uint8_t* pkt, size_t len);

    static constexpr size_t buf_bytes = eth_header_bytes + max_ip_bytes;
    uint8_t* buf() { return m_bufs[m_cur]; }
    const uint8_t* buf() const { return m_bufs[m_cur]; }

    uint8_t m_bufs[2][buf_bytes];
    unsigned m_cur = 0; // the buffer the run is gathered in
    size_t m_len = 0;  // bytes held (link header included); 0 = no run
    size_t m_hlen = 0; // link + IPv4 + TCP header bytes of the run
    uint32_t m_next_seq = 0;
    uint16_t m_seg = 0; // payload bytes of the first segment
    uint16_t m_count = 0;
};

// True when a frame may be part of a run: Ethernet II, IPv4 without options or fragmentation,
// correct header and TCP checksums, TCP with ACK alone or ACK and PSH, and some payload. With
// sum_checked, the TCP checksum is taken as found correct before.
bool tcp4_joinable(const uint8_t* hdr, size_t hn, const uint8_t* pkt, size_t len,
                   bool sum_checked = false);
// The same for the IPv4 packet alone.
bool tcp4_segment_joinable(const uint8_t* pkt, size_t len, bool sum_checked = false);

// The Internet checksum's running sum (big-endian words, as checksum_add) over n bytes, quickly.
uint32_t checksum_add_fast(uint32_t sum, const uint8_t* p, size_t n);

} // namespace tv
