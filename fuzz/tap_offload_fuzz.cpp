// Fuzzes the cutting of frames read with offloads: whatever the header and the frame say, the
// cutter either drops the frame whole or hands on segments that each fit the buffer, carry sound
// lengths and checksums, and together carry the frame's payload in order. Input: the 10-byte
// offload header (flags, kind, then four 16-bit big-endian values: header length, segment size,
// checksum start and offset), then the frame.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/tap_frame.h"
#include "engine/tap_offload.h"
#include "foundation/bytes.h"

namespace {

constexpr size_t seg_cap = 8192;

uint16_t folded(uint32_t s) {
    while (s >> 16)
        s = (s & 0xffff) + (s >> 16);
    return uint16_t(s);
}

class checking_sink : public tv::segment_sink {
public:
    void put_segment(uint8_t* f, size_t n) override {
        if (n > seg_cap && !passed)
            std::abort();
        segs.emplace_back(f, f + n);
    }
    bool passed = false;
    std::vector<std::vector<uint8_t>> segs;
};

// The offset of a cut segment's payload; aborts when its lengths or checksums are wrong.
size_t check_segment(const std::vector<uint8_t>& s) {
    const uint8_t* ip = s.data() + 14;
    const bool v6 = tv::load_be16(s.data() + 12) == 0x86dd;
    size_t l4;
    uint32_t pseudo;
    uint8_t proto;
    if (v6) {
        l4 = 54;
        if (tv::load_be16(ip + 4) != s.size() - l4)
            std::abort();
        pseudo = tv::checksum_add(0, ip + 8, 32);
        proto = ip[6];
    } else {
        l4 = 14 + size_t(ip[0] & 0x0f) * 4;
        if (tv::load_be16(ip + 2) != s.size() - 14 || tv::inet_checksum(ip, l4 - 14) != 0)
            std::abort();
        pseudo = tv::checksum_add(0, ip + 12, 8);
        proto = ip[9];
    }
    const size_t l4_len = s.size() - l4;
    if (folded(tv::checksum_add(pseudo + proto + uint32_t(l4_len), s.data() + l4, l4_len)) !=
        0xffff)
        std::abort();
    if (proto == 17) {
        if (tv::load_be16(s.data() + l4 + 4) != l4_len)
            std::abort();
        return l4 + 8;
    }
    return l4 + size_t(s[l4 + 12] >> 4) * 4;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 10)
        return 0;
    tv::offload_hdr h;
    h.flags = data[0];
    h.gso_type = data[1];
    h.hdr_len = tv::load_be16(data + 2);
    h.gso_size = tv::load_be16(data + 4);
    h.csum_start = tv::load_be16(data + 6);
    h.csum_offset = tv::load_be16(data + 8);
    std::vector<uint8_t> f(data + 10, data + size), orig = f;
    checking_sink out;
    out.passed = (h.gso_type & 0x7f) == tv::offload_gso_none;
    tv::cut_result r = tv::cut_offloaded(h, f.data(), f.size(), seg_cap, out);
    if (r.segments != out.segs.size())
        std::abort();
    switch (r.status) {
    case tv::cut_status::passed:
        // One frame, the same length; only the checksum field may have changed.
        if (r.segments != 1 || out.segs[0].size() != orig.size())
            std::abort();
        break;
    case tv::cut_status::cut: {
        if (r.segments == 0)
            std::abort();
        // The payloads, back to back, are the frame's payload; every one but the last is full.
        size_t hl = check_segment(out.segs[0]);
        std::vector<uint8_t> joined;
        for (size_t i = 0; i < out.segs.size(); ++i) {
            const auto& s = out.segs[i];
            if (check_segment(s) != hl || std::memcmp(s.data(), orig.data(), 12) != 0)
                std::abort();
            if (i + 1 < out.segs.size() && s.size() - hl != h.gso_size)
                std::abort();
            joined.insert(joined.end(), s.begin() + long(hl), s.end());
        }
        const bool v6 = tv::load_be16(orig.data() + 12) == 0x86dd;
        const size_t end =
            v6 ? 54 + tv::load_be16(orig.data() + 18) : 14 + tv::load_be16(orig.data() + 16);
        if (hl + joined.size() != end ||
            (!joined.empty() && std::memcmp(joined.data(), orig.data() + hl, joined.size()) != 0))
            std::abort();
        break;
    }
    default:
        if (r.segments != 0)
            std::abort();
    }
    return 0;
}
