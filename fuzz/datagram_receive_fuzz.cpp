// Fuzzes the datagram receive path: the raw datagram as it comes off the socket, and (first byte
// odd) the same bytes as a payload that passed the peer's association, so that the type dispatch
// and the IPv4 checks see arbitrary contents. Each input gets a path and peer of its own (the
// group, which only holds numbers, is shared): state kept across inputs would make a run depend on
// the ones before it and hide leaks.
#include "engine/datagram.h"
#include "transport/sa.h"

#include <cstdint>
#include <cstdlib>

namespace {

struct sink : tv::dg_output {
    void dg_send(tv::peer&, std::string_view) override {}
    void dg_write_ip4(uint8_t, const uint8_t*, size_t len, bool) override {
        if (len < 20 || len > tv::dg_max_ip4)
            std::abort();
    }
    void dg_write_ipx(uint8_t, const uint8_t*, size_t) override {}
    void dg_wake_session() override {}
    void dg_wake_sender() override {}
    bool dg_can_send(const tv::peer&) override { return true; }
};

const tv::dh_group& group() {
    static const tv::dh_group g;
    return g;
}

struct world {
    sink out;
    tv::dg_options opt;
    tv::peer p; // outlives the path that indexes it
    tv::datagram_path path{out, opt};
    tv::sa sender{group(), false};
    world() {
        opt.own_addr = 0x05010002;
        opt.server_spi = 0x1234;
        p.id = 0x05010001;
        p.state = tv::ps_direct;
        p.primary_sa = std::make_unique<tv::sa>(group(), false);
        p.primary_sa->set_keys(tv::bytes(60, 'k'));
        p.primary_sa->set_local_spi(3);
        sender.set_keys(tv::bytes(60, 'k'));
        sender.set_remote_spi(3);
        path.add_peer(p);
    }
    ~world() { path.remove_peer(p); }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    world w;
    tv::bytes d(reinterpret_cast<const char*>(data), size);
    if (size > 0 && (data[0] & 1)) {
        tv::bytes wire(tv::sa::header_bytes, '\0');
        wire.append(d.substr(1));
        w.sender.protect(wire);
        w.path.receive(wire, 0x0A000001, 1000);
    } else {
        w.path.receive(d, 0x0A000001, 1000);
    }
    w.path.take_events();
    return 0;
}
