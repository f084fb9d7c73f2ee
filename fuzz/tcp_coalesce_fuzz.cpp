// Fuzzes the TCP coalescer with a stream of packets written to the adapter: what leaves it must be
// the packets that went in, in order, either unchanged or joined (one header, the payloads back to
// back). Input: a flags byte (bit 0: mend the IPv4 and TCP checksums of each packet first), then
// records of a 16-bit big-endian length and that many packet bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/tcp_coalesce.h"
#include "foundation/bytes.h"

namespace {

using packet = std::vector<uint8_t>;

const uint8_t link_hdr[14] = {0x7a, 0x79, 1, 2, 3, 4, 0x7a, 0x79, 5, 6, 7, 8, 0x08, 0x00};

void mend(packet& p) {
    if (p.size() < 20 || (p[0] >> 4) != 4)
        return;
    size_t ihl = size_t(p[0] & 0x0f) * 4;
    if (ihl < 20 || ihl > p.size())
        return;
    tv::ip4_set_checksum(p.data());
    if (p[9] != 6 || p.size() < ihl + 20)
        return;
    size_t tl = p.size() - ihl;
    tv::store_be16(p.data() + ihl + 16, 0);
    uint32_t sum = tv::checksum_add(0, p.data() + 12, 8) + 6 + uint32_t(tl);
    tv::store_be16(p.data() + ihl + 16,
                   tv::checksum_fold(tv::checksum_add(sum, p.data() + ihl, tl)));
}

class checking_sink : public tv::frame_sink {
public:
    explicit checking_sink(const std::vector<packet>& in) : m_in(in) {}
    void put_frame(const uint8_t* hdr, size_t hn, const uint8_t* body, size_t bn) override {
        if (m_next >= m_in.size() || hn != 14 || std::memcmp(hdr, link_hdr, 14) != 0)
            std::abort();
        const packet& p = m_in[m_next++];
        if (bn != p.size() || (bn && std::memcmp(body, p.data(), bn) != 0))
            std::abort();
    }
    void put_run(const uint8_t* f, size_t n, const tv::tcp4_run& run) override {
        if (run.segments < 2 || m_next + run.segments > m_in.size() || n > 14 + 65535 ||
            std::memcmp(f, link_hdr, 14) != 0 || run.header_bytes > n)
            std::abort();
        size_t at = run.header_bytes;
        for (unsigned i = 0; i < run.segments; ++i) {
            const packet& p = m_in[m_next++];
            size_t hl = run.header_bytes - 14;
            if (p.size() <= hl || (i + 1 < run.segments && p.size() - hl != run.segment_bytes))
                std::abort();
            // The first segment's headers lead the run (the flags may gain the last one's PSH);
            // every payload follows in order.
            if (i == 0 &&
                (std::memcmp(f + 34, p.data() + 20, 13) != 0 ||
                 std::memcmp(f + 48, p.data() + 34, 2) != 0 || (f[47] & ~0x08) != (p[33] & ~0x08)))
                std::abort();
            if (at + p.size() - hl > n || std::memcmp(f + at, p.data() + hl, p.size() - hl) != 0)
                std::abort();
            at += p.size() - hl;
        }
        if (at != n || tv::load_be16(f + 16) != n - 14 || tv::inet_checksum(f + 14, 20) != 0)
            std::abort();
    }
    size_t taken() const { return m_next; }

private:
    const std::vector<packet>& m_in;
    size_t m_next = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    const bool mend_sums = data[0] & 1;
    std::vector<packet> in;
    for (size_t at = 1; at + 2 <= size;) {
        size_t n = tv::load_be16(data + at);
        at += 2;
        n = std::min(n, size - at);
        in.emplace_back(data + at, data + at + n);
        if (mend_sums)
            mend(in.back());
        at += n;
    }
    static auto* c = new tv::tcp4_coalescer;
    checking_sink out(in);
    for (const packet& p : in)
        c->add(link_hdr, 14, p.data(), p.size(), out);
    c->flush(out);
    if (out.taken() != in.size())
        std::abort();
    return 0;
}
