// Fuzzes the rim receiver: the input is a run of datagram bodies (each a one-byte length, then
// that many bytes) handed to one peer's channel, with its pump between them. What is delivered
// must come once, in order, and the send queue must stay within its cap.
#include "engine/peer.h"
#include "engine/reliable.h"

#include <cstdint>
#include <cstdlib>

namespace {

struct host : tv::reliable_host {
    uint32_t delivered = 0;
    void rel_send(tv::peer&, tv::bytes payload) override {
        if (payload.empty())
            std::abort();
    }
    bool rel_admit(tv::peer&, size_t, uint64_t) override { return true; }
    void rel_rim_text(tv::peer& p, std::string_view) override {
        // Each delivery is the piece right after the one before.
        if (p.rim.last_rx != ++delivered)
            std::abort();
    }
    void rel_rdd_item(tv::peer&, std::string_view) override { std::abort(); }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    host h;
    tv::peer p;
    p.id = 0x05010001;
    p.state = tv::ps_direct;
    p.caps = tv::cap_rim;
    tv::rim_enqueue(p, std::string_view("a text in three pieces", 22), 1000, h);
    tv::rim_enqueue(p, tv::bytes(2100, 'x'), 1000, h);
    uint64_t now = 1000;
    size_t at = 0;
    while (at < size) {
        size_t n = data[at++];
        if (n > size - at)
            n = size - at;
        std::string_view body(reinterpret_cast<const char*>(data + at), n);
        at += n;
        const size_t queued = p.rim.queue.size();
        try {
            tv::rim_receive(p, body, now, h);
        } catch (const tv::parser::err&) {
            if (p.rim.queue.size() != queued)
                std::abort(); // a malformed body changes nothing
        }
        now += 100;
        tv::rim_pump(p, now, h);
        if (p.rim.queue.size() > tv::rim_max_queued || p.rim.last_rx != h.delivered)
            std::abort();
    }
    return 0;
}
