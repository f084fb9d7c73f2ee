// The tap without a device (DummyTap): ready at once, swallows every packet.
#include <cstring>
#include <new>

#include "engine/tap.h"

namespace tv {

namespace {

// Chosen by configuration when no adapter is wanted; owned by the engine like the device tap.
class null_tap : public tap {
public:
    explicit null_tap(tap_cb* cb) : m_cb(cb) {}
    bool enable() override { return true; }
    bool disable() override { return true; }
    bool open() override { return true; }
    void close() override {}
    bool is_ready() override { return true; }
    void set_mode(uint32_t) override {}
    void set_address(uint32_t, uint32_t, uint32_t) override {
        if (m_cb)
            m_cb->on_tap_ready();
    }
    void add_l3_peer(uint32_t, peer*) override {}
    void remove_l3_peers(uint32_t) override {}
    void write_ip4(uint8_t, const uint8_t*, size_t, bool) override {}
    void write_ipx(uint8_t, const uint8_t*, size_t) override {}
    bool address_ready() override { return true; }
    void set_media_connected(bool) override {}
    void openup() override {}
    void peer_mac(const uint8_t*, uint8_t out[6]) override { std::memset(out, 0, 6); }
    void queue_size(uint32_t) override {}
    bool bind_protocols(bool) override { return true; }
    void set_l3_attr(uint32_t, uint32_t) override {}

private:
    tap_cb* m_cb;
};

} // namespace

tap* new_null_tap(tap_cb* cb) { return new (std::nothrow) null_tap(cb); }

} // namespace tv
