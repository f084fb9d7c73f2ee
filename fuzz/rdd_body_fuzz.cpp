// Fuzzes the rdd receiver: the input is a run of datagram bodies (each a one-byte length, then
// that many bytes) handed to one peer's channel, with its sender between them. Items are delivered
// once and in order, acknowledgements never run past what was queued, and the queue stays capped.
#include "engine/peer.h"
#include "engine/reliable.h"

#include <cstdint>
#include <cstdlib>

namespace {

struct host : tv::reliable_host {
    uint32_t delivered = 0;
    void rel_send(tv::peer&, tv::bytes payload) override {
        if (payload.size() < 5)
            std::abort(); // the type byte and at least one word
    }
    bool rel_admit(tv::peer&, size_t len, uint64_t) override { return len % 3 != 0; }
    void rel_rim_text(tv::peer&, std::string_view) override { std::abort(); }
    void rel_rdd_item(tv::peer& p, std::string_view) override {
        if (p.rdd.rx_next != ++delivered + 1)
            std::abort();
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    host h;
    tv::peer p;
    p.id = 0x05010001;
    p.state = tv::ps_direct;
    p.caps = tv::cap_rdd;
    for (int i = 0; i < 5; ++i)
        tv::rdd_enqueue(p, tv::bytes(size_t(i) * 7, char('a' + i)));
    const uint32_t queued_end = p.rdd.send_base + uint32_t(p.rdd.queue.size());
    uint64_t now = 1000;
    size_t at = 0;
    while (at < size) {
        size_t n = data[at++];
        if (n > size - at)
            n = size - at;
        tv::rdd_receive(p, std::string_view(reinterpret_cast<const char*>(data + at), n), now, h);
        at += n;
        now += 300;
        tv::rdd_send(p, now, h);
        if (p.rdd.send_base > queued_end || p.rdd.send_base + p.rdd.queue.size() != queued_end ||
            p.rdd.rx_next != h.delivered + 1)
            std::abort();
    }
    return 0;
}
