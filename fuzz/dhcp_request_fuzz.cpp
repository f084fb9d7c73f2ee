// Fuzzes the DHCP request parser, the decision and the reply builder with a frame from the adapter.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "engine/dhcp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> buf(data, data + size);
    tv::frame_class c;
    if (!tv::classify_frame(buf.data(), buf.size(), c))
        return 0;
    tv::dhcp_request rq;
    if (!tv::dhcp_parse(c, rq))
        return 0;
    // Own and server addresses share the top byte 5, the part the mask keeps, so both lie in one
    // subnet.
    tv::dhcp_state st;
    st.own = 0x05010203;
    st.server = 0x05000001;
    st.mask = 0xff000000;
    tv::dhcp_outcome out = tv::dhcp_decide(rq, st);
    if (!out.reply)
        return 0;
    tv::dhcp_counters k;
    // Without a buffer the builder only reports the reply's length, which is checked against the
    // frame limit before it sizes the allocation.
    int n = tv::dhcp_build_reply(nullptr, rq, out.reply, st, k);
    if (n < 0 || n > int(tv::max_frame_bytes))
        std::abort();
    std::vector<uint8_t> reply(static_cast<size_t>(n));
    // The writing pass must return the same length as the measuring pass, or the buffer sized from
    // n would not match.
    if (tv::dhcp_build_reply(reply.data(), rq, out.reply, st, k) != n)
        std::abort();
    tv::frame_class r;
    if (!tv::classify_frame(reply.data(), reply.size(), r) || r.tp_kind() != tv::fc_udp)
        std::abort();
    return 0;
}
