// Speed of the adapter's read path with offloads: one TCP super-frame of almost 64 KiB, as one
// read returns it, cut into the segments the tunnel sends (headers, lengths, sequence numbers and
// full checksums of every segment), for two segment sizes.
#include "engine/tap_frame.h"
#include "engine/tap_offload.h"
#include "foundation/bytes.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace tv {
namespace {

constexpr size_t ip_bytes = 20, tcp_bytes = 32; // TCP with timestamps, as Linux sends it
constexpr size_t headers = eth_header_bytes + ip_bytes + tcp_bytes;

struct counting_sink : segment_sink {
    void put_segment(uint8_t* f, size_t n) override {
        benchmark::DoNotOptimize(f);
        total += n;
    }
    size_t total = 0;
};

void tap_cut_tcp4(benchmark::State& st) {
    const size_t mss = static_cast<size_t>(st.range(0));
    const size_t payload = (65535 - ip_bytes - tcp_bytes) / mss * mss;
    std::vector<uint8_t> f(headers + payload);
    store_be16(f.data() + 12, ethertype_ip4);
    uint8_t* ip = f.data() + eth_header_bytes;
    ip[0] = 0x45;
    store_be16(ip + 2, uint16_t(ip_bytes + tcp_bytes + payload));
    store_be16(ip + 6, 0x4000); // don't fragment
    ip[8] = 64;
    ip[9] = 6;
    store_be32(ip + 12, 0x05010002);
    store_be32(ip + 16, 0x05010001);
    uint8_t* th = ip + ip_bytes;
    store_be32(th + 4, 1000);
    th[12] = uint8_t(tcp_bytes / 4 << 4);
    th[13] = 0x18; // ACK PSH
    for (size_t i = 0; i < payload; ++i)
        f[headers + i] = uint8_t(i * 7 + 3);
    const std::vector<uint8_t> orig = f;
    offload_hdr h;
    h.flags = offload_needs_csum;
    h.gso_type = offload_gso_tcp4;
    h.hdr_len = uint16_t(headers);
    h.gso_size = uint16_t(mss);
    h.csum_start = uint16_t(eth_header_bytes + ip_bytes);
    h.csum_offset = 16;
    counting_sink out;
    for (auto _ : st) {
        // Each segment is built in the frame, over the end of the one before: the bytes the
        // last cut wrote are put back first.
        for (size_t off = 0; off < payload; off += mss)
            std::memcpy(f.data() + off, orig.data() + off, headers);
        const cut_result r = cut_offloaded(h, f.data(), f.size(), 8192, out);
        if (r.status != cut_status::cut) {
            st.SkipWithError("the frame was not cut");
            break;
        }
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * payload));
    st.counters["segments"] = double(payload / mss);
}
BENCHMARK(tap_cut_tcp4)->Arg(1348)->Arg(1448);

} // namespace
} // namespace tv
