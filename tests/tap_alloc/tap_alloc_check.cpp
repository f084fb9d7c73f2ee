// Counts the heap allocations the packet thread makes while the device tap reads large offloaded
// TCP frames from a fake device, cuts them and routes every segment to its listener, and fails when
// there is any. Only allocations inside the tap's read rounds on this thread count: the tap's lease
// thread and the loop's own pass are not on the read path.
#include <sys/uio.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "engine/tap_device.h"
#include "foundation/fdl.h"
#include "tests/engine/tap_fakes.h"

namespace {

thread_local bool t_counting = false;
std::atomic<long> g_allocs{0};

} // namespace

void* operator new(size_t n) {
    if (t_counting)
        ++g_allocs;
    if (void* p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using namespace tv;
using namespace tv::test;

class counting_cb : public tap_cb {
public:
    void on_tap_ready() override {}
    void on_tap_fatal() override {}
    void on_tap_ip4(uint8_t, const uint8_t*, size_t, peer* to) override {
        if (to)
            ++segments;
    }
    void on_tap_ipx(uint8_t, const uint8_t*, size_t, peer*) override {}
    // The read round brackets everything the read path does; the loop's own pass around it is
    // not counted.
    void on_tap_round_begin() override { t_counting = counting; }
    void on_tap_round_end() override { t_counting = false; }
    long segments = 0;
    bool counting = false;
};

} // namespace

int main() {
    fdl_init();
    constexpr uint32_t own = ip(5, 1, 2, 3), far = ip(5, 9, 9, 9);
    auto port = std::make_shared<fake_port::shared>();
    device_tap_parts parts;
    parts.port = std::make_unique<offload_port>(port);
    parts.agent = std::make_unique<fake_agent>(std::make_shared<fake_agent::shared>());
    tap_options options;
    parts.options = &options;
    parts.timing = lease_timing{3600000, 3600000, 3600000};
    tap_lock lock;
    counting_cb cb;
    device_tap t(&cb, lock, std::move(parts));
    if (!t.open()) {
        std::fprintf(stderr, "tap_alloc: the fake device did not open\n");
        return 2;
    }
    t.set_mode(tap_mode_tap);
    t.set_address(own, ip(5, 0, 0, 1), 8);
    t.add_l3_peer(far, reinterpret_cast<peer*>(0x1000));

    // Large frames of 1 to 48 segments of 1,360 bytes, each with its partial checksum left to us.
    std::vector<frame> frames;
    for (size_t k = 1; k <= 48; ++k)
        frames.push_back(eth2(adapter_mac, adapter_mac, 0x0800,
                              tcp4_data_packet(own, far, uint32_t(k * 100000), 7, k * 1360)));
    offload_hdr h;
    h.flags = offload_needs_csum;
    h.gso_type = offload_gso_tcp4;
    h.gso_size = 1360;
    h.csum_start = 34;
    h.csum_offset = 16;
    size_t next = 0;
    long want = 0;
    auto rounds = [&](size_t n) {
        for (size_t r = 0; r < n; ++r) {
            for (size_t i = 0; i < 4; ++i, ++next) {
                const frame& f = frames[next % frames.size()];
                want += long(next % frames.size() + 1);
                iovec v[2] = {{&h, sizeof h}, {const_cast<uint8_t*>(f.data()), f.size()}};
                if (::writev(port->feed, v, 2) != ssize_t(sizeof h + f.size())) {
                    std::fprintf(stderr, "tap_alloc: the fake device took no frame\n");
                    std::exit(2);
                }
            }
            // Loop 1's passes until every segment reached the listener; a read round takes at
            // most 64 segments. The bound only keeps a broken build from hanging.
            for (int pass = 0; pass < 100 && cb.segments < want; ++pass)
                fdl_wait(0, 1);
            if (cb.segments != want) {
                std::fprintf(stderr, "tap_alloc: %ld of %ld segments reached the listener\n",
                             cb.segments, want);
                std::exit(1);
            }
        }
    };
    rounds(12);
    const long before = cb.segments;
    g_allocs = 0;
    cb.counting = true;
    rounds(240);
    const long allocs = g_allocs, segments = cb.segments - before;
    std::printf("tap_alloc: %ld heap allocations in %ld segments cut from %ld large frames\n",
                allocs, segments, 240L * 4);
    return allocs == 0 ? 0 : 1;
}
