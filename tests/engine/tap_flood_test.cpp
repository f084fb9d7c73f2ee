// Floods of frames from the adapter through the device tap's read path (a fake device, loop 1's
// read rounds): every log line a local sender can cause per frame stays a handful per second of the
// flood, and the first one of each second is written.
#include "engine/tap_device.h"

#include "foundation/fdl.h"
#include "tests/engine/log_capture.h"
#include "tests/engine/tap_fakes.h"
#include "tests/support/test_clock.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace tv::test {
namespace {

const uint32_t own = ip(5, 1, 2, 3);
const uint32_t server = ip(5, 0, 0, 1);

// 100,000 frames, one read round of 16 per turn of the loop, 16 ms of the test clock per turn: 100
// s of flood.
constexpr uint32_t flood_frames = 100000;
constexpr uint32_t batch = uint32_t(device_tap::reads_per_round);
constexpr uint64_t batch_ms = 16;
constexpr uint64_t second_ms = 1000;
constexpr uint64_t flood_seconds = flood_frames / batch * batch_ms / second_ms;
constexpr size_t handful = 4;

// A clock far ahead of any other test's, so that limits shared by the whole process start afresh.
constexpr uint64_t flood_epoch_ms = 2000000000000ull;

struct counting_cb : tap_cb {
    void on_tap_ready() override {}
    void on_tap_fatal() override {}
    void on_tap_ip4(uint8_t, const uint8_t*, size_t, peer*) override {}
    void on_tap_ipx(uint8_t, const uint8_t*, size_t, peer*) override {}
};

class tap_flood : public ::testing::Test {
protected:
    void SetUp() override {
        fdl_init();
        port = std::make_shared<fake_port::shared>();
        device_tap_parts parts;
        parts.port = std::make_unique<fake_port>(port);
        parts.agent = std::make_unique<fake_agent>(std::make_shared<fake_agent::shared>());
        parts.options = &options;
        parts.timing = lease_timing{3600000, 10, 10};
        t = std::make_unique<device_tap>(&cb, lock, std::move(parts));
        ASSERT_TRUE(t->open());
        t->set_mode(tap_mode_tun);
        t->set_address(own, server, 8);
        dhcp_frame_spec s;
        s.type = dhcp_request_msg;
        frame f = dhcp_frame(s);
        t->on_frame(f.data(), f.size());
        ASSERT_TRUE(t->is_ready());
    }
    void TearDown() override {
        t.reset();
        fdl_wait(0, 0);
    }

    // One turn: loop 1 reads a round of frames, loop 0 runs what the tap posted to it, and what
    // the tap wrote back is let go.
    void run() {
        fdl_wait(0, 1);
        fdl_wait(0, 0);
        std::lock_guard<std::mutex> g(port->m);
        port->written.clear();
    }

    // One frame before the capture starts, a second before the flood: the limits of the ARP, DHCP
    // and translation lines are the process's, and their lines take whatever count earlier tests
    // left held back.
    void prime(const frame& f) {
        feed(*port, f);
        run();
        clk.advance(second_ms);
    }

    // Feeds `count` copies of f in read rounds, the clock moving on by batch_ms per round; then a
    // second later one more, whose line reports the last second's held-back lines.
    void flood(const frame& f, uint32_t count) {
        for (uint32_t i = 0; i < count; i += batch) {
            for (uint32_t j = i; j < std::min(count, i + batch); ++j)
                feed(*port, f);
            run();
            clk.advance(batch_ms);
        }
        clk.advance(second_ms);
        feed(*port, f);
        run();
    }

    test_clock clk{flood_epoch_ms};
    tap_options options;
    counting_cb cb;
    std::shared_ptr<fake_port::shared> port;
    tap_lock lock; // the session's, in the engine
    std::unique_ptr<device_tap> t;
};

frame arp_of(uint16_t htype, uint16_t op, const uint8_t* sha, uint32_t spa, uint32_t tpa) {
    frame a = arp_packet(op, sha, spa, tpa);
    store_be16(a.data(), htype);
    return eth2(0x0806, a);
}

TEST_F(tap_flood, frames_from_the_adapter_write_a_handful_of_lines_a_second) {
    static const uint8_t other_mac[6] = {0x02, 0, 0, 0, 0, 0x99};
    dhcp_frame_spec discover;
    discover.type = dhcp_discover;
    dhcp_frame_spec release;
    release.type = dhcp_release;
    release.ciaddr = ip(5, 7, 7, 7);
    dhcp_frame_spec request;
    request.type = dhcp_request_msg;
    const struct {
        const char* name;
        frame f;
        std::vector<const char*> lines; // every one is written once per frame without a limit
    } rows[] = {
        {"frame too short for its link header",
         frame(10, 0x55),
         {"!!! broken packet from vnic !!!"}},
        {"UDP from a source that is not the adapter's address",
         eth2(0x0800, ip4_packet(17, ip(10, 0, 0, 9), ip(5, 1, 2, 9),
                                 udp_segment(5000, 5000, frame{1, 2, 3, 4}))),
         {"snat: 10.0.0.9 -> 5.1.2.3 (udp)"}},
        {"ARP request for an address nobody has",
         arp_of(1, 1, adapter_mac, own, ip(5, 9, 9, 9)),
         {"arp: who-has 5.9.9.9 tell 5.1.2.3", "arp: unknown ip"}},
        {"ARP request that is answered",
         arp_of(1, 1, adapter_mac, own, server),
         {"arp: who-has 5.0.0.1 tell 5.1.2.3", "arp: here "}},
        {"ARP request from another sender",
         arp_of(1, 1, other_mac, ip(5, 1, 2, 8), server),
         {"hmm - 02:00:00:00:00:99 5.1.2.8"}},
        {"ARP request for our own address",
         arp_of(1, 1, adapter_mac, 0, own),
         {"gratitious arp for our ip"}},
        {"ARP reply", arp_of(1, 2, other_mac, ip(5, 1, 2, 8), own), {"arp: 5.1.2.8 is at"}},
        {"ARP of another hardware type", arp_of(6, 1, adapter_mac, own, server), {"arp: 0006 "}},
        {"DHCP discover", dhcp_frame(discover), {"msg:1 opt_ip:00000000:00000000"}},
        {"DHCP release of another address", dhcp_frame(release), {"dhcp: release for 05070707"}},
        {"DHCP request",
         dhcp_frame(request),
         {"dhcp: adapter address is ready", "msg:3 opt_ip:00000000:00000000"}},
    };
    uint64_t epoch = flood_epoch_ms;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        epoch += 1000 * second_ms;
        clk.set(epoch);
        prime(r.f);
        log_capture cap;
        flood(r.f, flood_frames);
        for (const char* what : r.lines) {
            SCOPED_TRACE(what);
            line_count c = cap.count(what);
            EXPECT_GE(c.written, flood_seconds);
            EXPECT_LE(c.written, handful * (flood_seconds + 1));
            EXPECT_EQ(c.written + c.held, flood_frames + 1);
        }
    }
}

} // namespace
} // namespace tv::test
