// Fuzzes the ARP emulation with a frame from the adapter; an answer must stay a well-formed ARP
// frame.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "engine/arp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> buf(data, data + size);
    tv::frame_class c;
    if (!tv::classify_frame(buf.data(), buf.size(), c) || c.net_kind() != tv::fc_arp)
        return 0;
    static const uint8_t mac[6] = {0x7a, 0x79, 0x0a, 0x0b, 0x0c, 0x0d};
    tv::arp_context ctx;
    ctx.own = 0x05010203;
    ctx.server = 0x05000001;
    ctx.adapter_mac = mac;
    ctx.known = [](uint32_t a) { return (a >> 24) == 5; };
    if (tv::arp_answer(c, ctx)) {
        tv::frame_class r;
        if (!tv::classify_frame(buf.data(), buf.size(), r) || r.net_kind() != tv::fc_arp)
            std::abort();
    }
    return 0;
}
