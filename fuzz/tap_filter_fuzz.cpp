// Fuzzes the device tap's read filter (ARP, DHCP, source translation, routing) with frames from the
// adapter; the first byte picks the adapter mode and RoutedTunneling.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "engine/tap_device.h"
#include "foundation/fdl.h"

namespace {

// A device that keeps nothing; every frame the tap writes back must be a whole, classifiable frame,
// no longer than the read filter takes in (an ARP answer goes back with its request's length).
class checking_port : public tv::tap_port {
public:
    bool open() override { return true; }
    void close() override {}
    int fd() const override { return -1; }
    std::string name() const override { return "fuzz0"; }
    bool read_mac(uint8_t*, int&) override { return false; }
    int set_carrier(bool, int&) override { return 0; }
    int set_queue(uint32_t, int&) override { return 0; }
    read_status read(uint8_t*, size_t, size_t&, int&) override { return nothing_more; }
    void write(const uint8_t* hdr, size_t hn, const uint8_t* body, size_t bn) override {
        std::vector<uint8_t> f(hdr, hdr + hn);
        f.insert(f.end(), body, body + bn);
        tv::frame_class c;
        if (f.size() > tv::device_tap::read_buffer_bytes ||
            !tv::classify_frame(f.data(), f.size(), c))
            std::abort();
    }
};

class checking_cb : public tv::tap_cb {
public:
    void on_tap_ready() override {}
    void on_tap_fatal() override {}
    void on_tap_ip4(uint8_t, const uint8_t* p, size_t n, tv::peer*) override {
        std::vector<uint8_t> pkt(p, p + n);
        tv::frame_class c;
        if (!tv::classify_ip4(pkt.data(), pkt.size(), c))
            std::abort();
    }
    void on_tap_ipx(uint8_t, const uint8_t*, size_t n, tv::peer*) override {
        if (n < tv::ipx_header_bytes)
            std::abort();
    }
};

tv::device_tap& the_tap(tv::tap_options& o) {
    static checking_cb cb;
    static tv::tap_lock lock;
    static tv::device_tap* t = [&] {
        tv::fdl_init();
        tv::device_tap_parts parts;
        parts.port = std::make_unique<checking_port>();
        parts.options = &o;
        auto* d = new tv::device_tap(&cb, lock, std::move(parts));
        d->set_address(0x05010203, 0x05000001, 8);
        d->add_l3_peer(0x05010209, reinterpret_cast<tv::peer*>(0x1000));
        d->set_l3_attr(0x0a090909, 0x05010209);
        return d;
    }();
    return *t;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static tv::tap_options options;
    if (size < 1)
        return 0;
    tv::device_tap& t = the_tap(options);
    t.set_mode(data[0] & 1 ? tv::tap_mode_tap : tv::tap_mode_tun);
    options.routed_tunneling = data[0] & 2;
    options.log_traffic = data[0] & 4;
    std::vector<uint8_t> f(data + 1, data + size);
    t.on_frame(f.data(), f.size());
    tv::fdl_wait(0, 0); // runs the posted on_tap_ready calls
    return 0;
}
