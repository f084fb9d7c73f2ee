// Fuzzes the frame classifier (Ethernet frames and bare IPv4 packets) and the source translation.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "engine/tap_frame.h"

namespace {
// Null pointers are skipped as parts the classifier did not set; a pointer equal to e passes,
// since an empty payload may start one past the last byte.
void check_inside(const tv::frame_class& c, const uint8_t* b, const uint8_t* e) {
    for (const uint8_t* p : {c.eth, c.net, c.net_payload, c.tp, c.tp_payload, c.end})
        if (p && (p < b || p > e))
            std::abort();
    if (c.net && c.end < c.net)
        std::abort();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A copy, because the translation takes a writable frame and the fuzzer's input must stay
    // unchanged.
    std::vector<uint8_t> buf(data, data + size);
    tv::frame_class c;
    if (tv::classify_frame(buf.data(), buf.size(), c)) {
        check_inside(c, buf.data(), buf.data() + buf.size());
        if (c.net_kind() == tv::fc_ip4)
            tv::snat_ip4(c, 0x05010203);
    }
    // Copied afresh from the input, as the translation above may have rewritten buf.
    std::vector<uint8_t> pkt(data, data + size);
    if (tv::classify_ip4(pkt.data(), pkt.size(), c)) {
        check_inside(c, pkt.data(), pkt.data() + pkt.size());
        tv::snat_ip4(c, 0x05010203);
    }
    return 0;
}
