// The device tap over a fake device: read filter, routing, writes in every link format, the loop's
// read rounds, and the lease thread against a fake address agent.
#include "engine/tap_device.h"
#include "engine/crypto_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "foundation/fdl.h"
#include "foundation/log.h"
#include "tests/engine/tap_fakes.h"
#include "tests/support/test_clock.h"
#include "tests/support/thread_blocked.h"

namespace tv {
namespace {

using namespace tv::test;

const uint32_t own = ip(5, 1, 2, 3);
const uint32_t server = ip(5, 0, 0, 1);
const uint32_t peer_ip = ip(5, 1, 2, 9);
const uint32_t alias_ip = ip(10, 9, 9, 9);
const uint32_t orphan_alias_ip = ip(10, 8, 8, 8);

peer* const peer_one = reinterpret_cast<peer*>(0x1000);

struct delivered {
    uint8_t link;
    frame pkt;
    peer* to;
};

class recording_cb : public tap_cb {
public:
    void on_tap_ready() override { ++ready; }
    void on_tap_fatal() override { ++fatal; }
    void on_tap_ip4(uint8_t link, const uint8_t* p, size_t n, peer* to) override {
        ip4.push_back({link, frame(p, p + n), to});
    }
    void on_tap_ipx(uint8_t link, const uint8_t* p, size_t n, peer* to) override {
        ipx.push_back({link, frame(p, p + n), to});
    }
    void on_tap_round_begin() override { rounds += '['; }
    void on_tap_round_end() override { rounds += ']'; }
    std::atomic<int> ready{0}, fatal{0};
    std::vector<delivered> ip4, ipx;
    std::string rounds; // '[' and ']' for the ends of each read round, loop 1
};

// Waits for a condition another thread brings about; the bound only keeps a broken build from
// hanging.
template <class F> bool eventually(F f) {
    for (int i = 0; i < 1000 && !f(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        fdl_wait(0, 0);
    }
    return f();
}

class device_tap_test : public testing::Test {
protected:
    void SetUp() override {
        fdl_init();
        make(lease_timing{3600000, 10, 10});
    }
    void TearDown() override {
        agent->stop_holding();
        t.reset();
        drain();
    }

    void make(lease_timing timing) {
        t.reset();
        port = std::make_shared<fake_port::shared>();
        agent = std::make_shared<fake_agent::shared>();
        device_tap_parts parts;
        parts.port = std::make_unique<fake_port>(port);
        parts.agent = std::make_unique<fake_agent>(agent);
        parts.options = &options;
        parts.timing = timing;
        t = std::make_unique<device_tap>(&cb, lock, std::move(parts));
    }

    // Runs the work posted to loop 0 (where on_tap_ready and on_tap_fatal are delivered).
    void drain() { fdl_wait(0, 0); }

    // The system's DHCP client asks for the address (and is given the own address when there is
    // one).
    void request_address() {
        dhcp_frame_spec s;
        s.type = dhcp_request_msg;
        frame f = dhcp_frame(s);
        t->on_frame(f.data(), f.size());
    }

    // Opens the tap in TUN mode with the own address and lets the system take it over DHCP.
    void open_ready(uint32_t prefix = 8) {
        ASSERT_TRUE(t->open());
        t->set_mode(tap_mode_tun);
        t->set_address(own, server, prefix);
        request_address();
        ASSERT_TRUE(t->is_ready());
        drain();
        port->written.clear();
        port->frame_threads.clear();
        port->order.clear();
    }

    void add_peers() {
        t->add_l3_peer(peer_ip, peer_one);
        t->set_l3_attr(alias_ip, peer_ip);
        t->set_l3_attr(orphan_alias_ip, ip(5, 7, 7, 7));
    }

    // Opens a device that takes joined frames, with every write job handed to a worker of pool.
    void open_with_writer(crypto_pool& pool) {
        pool.set_aside_always(true);
        t->set_write_pool(&pool);
        port->takes_runs = true;
        open_ready();
    }

    void read(frame f) { t->on_frame(f.data(), f.size()); }
    // Loop 1 writes under the tap lock.
    void write_ip4(uint8_t link, const frame& p) {
        tap_lock::guard g(lock);
        t->write_ip4(link, p.data(), p.size(), false);
    }
    void write_ipx(uint8_t link, const frame& p) {
        tap_lock::guard g(lock);
        t->write_ipx(link, p.data(), p.size());
    }

    tap_lock lock; // the session's, in the engine
    tap_options options;
    recording_cb cb;
    std::shared_ptr<fake_port::shared> port;
    std::shared_ptr<fake_agent::shared> agent;
    std::unique_ptr<device_tap> t;
};

TEST_F(device_tap_test, routes_by_destination_route_or_broadcast) {
    open_ready();
    add_peers();
    struct rc {
        const char* name;
        uint32_t dst;
        bool delivered;
        peer* to;
    } cases[] = {
        {"peer", peer_ip, true, peer_one},
        {"alias routed through the peer", alias_ip, true, peer_one},
        {"alias routed through no peer", orphan_alias_ip, false, nullptr},
        {"unknown", ip(5, 6, 6, 6), false, nullptr},
        {"limited broadcast", 0xffffffff, true, nullptr},
        {"directed broadcast", ip(5, 255, 255, 255), true, nullptr},
        {"multicast", ip(224, 0, 0, 251), true, nullptr},
    };
    for (auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        cb.ip4.clear();
        frame pkt = ip4_packet(1, own, tc.dst, frame{8, 0, 0, 0});
        frame f = eth2(0x0800, pkt);
        f.resize(60, 0);
        read(f);
        ASSERT_EQ(cb.ip4.size(), tc.delivered ? 1u : 0u);
        if (tc.delivered) {
            EXPECT_EQ(cb.ip4[0].to, tc.to);
            EXPECT_EQ(cb.ip4[0].link, link_eth2);
            EXPECT_EQ(cb.ip4[0].pkt, pkt);
        }
    }
}

TEST_F(device_tap_test, broadcast_follows_the_prefix) {
    open_ready(24);
    EXPECT_EQ(t->mask(), ip(255, 255, 255, 0));
    EXPECT_EQ(t->broadcast(), ip(5, 1, 2, 255));
    read(eth2(0x0800, ip4_packet(1, own, ip(5, 1, 2, 255), frame{8, 0, 0, 0})));
    read(eth2(0x0800, ip4_packet(1, own, ip(5, 255, 255, 255), frame{8, 0, 0, 0})));
    ASSERT_EQ(cb.ip4.size(), 1u);
    EXPECT_EQ(load_be32(cb.ip4[0].pkt.data() + 16), ip(5, 1, 2, 255));
}

TEST_F(device_tap_test, translates_foreign_udp_and_drops_foreign_tcp) {
    open_ready();
    add_peers();
    read(eth2(0x0800, ip4_packet(6, ip(10, 0, 0, 7), peer_ip, tcp_segment())));
    EXPECT_TRUE(cb.ip4.empty());
    read(eth2(0x0800,
              ip4_packet(17, ip(10, 0, 0, 7), peer_ip, udp_segment(5, 6, frame{10, 0, 0, 7, 1}))));
    ASSERT_EQ(cb.ip4.size(), 1u);
    EXPECT_EQ(load_be32(cb.ip4[0].pkt.data() + 12), own);
    EXPECT_EQ(frame(cb.ip4[0].pkt.end() - 5, cb.ip4[0].pkt.end()), (frame{5, 1, 2, 3, 1}));
}

TEST_F(device_tap_test, routed_tunneling_keys_on_the_next_hop_mac_without_translation) {
    options.routed_tunneling = true;
    open_ready();
    add_peers();
    uint8_t next_hop[6];
    const uint8_t a[4] = {5, 1, 2, 9};
    t->peer_mac(a, next_hop);
    read(eth2(next_hop, adapter_mac, 0x0800,
              ip4_packet(6, ip(10, 0, 0, 7), ip(8, 8, 8, 8), tcp_segment())));
    ASSERT_EQ(cb.ip4.size(), 1u);
    EXPECT_EQ(cb.ip4[0].to, peer_one);
    EXPECT_EQ(load_be32(cb.ip4[0].pkt.data() + 12), ip(10, 0, 0, 7));
}

TEST_F(device_tap_test, waits_for_the_dhcp_ack_in_tun_mode) {
    ASSERT_TRUE(t->open());
    add_peers();
    EXPECT_FALSE(t->address_ready());
    // The system's DHCP client asks before the engine has an address: refused. From now on the
    // address is left to it.
    dhcp_frame_spec discover;
    read(dhcp_frame(discover));
    EXPECT_TRUE(t->address_ready());
    t->set_address(own, server, 8);
    EXPECT_FALSE(t->is_ready());
    read(eth2(0x0800, ip4_packet(1, own, peer_ip, frame{8, 0, 0, 0})));
    EXPECT_TRUE(cb.ip4.empty());

    read(dhcp_frame(discover));
    EXPECT_FALSE(t->is_ready());
    dhcp_frame_spec request;
    request.type = dhcp_request_msg;
    request.has_requested = true;
    request.requested = own;
    read(dhcp_frame(request));
    ASSERT_EQ(port->written.size(), 3u); // the nak, the offer and the ack
    EXPECT_EQ(port->written[2].size(), 304u);
    EXPECT_EQ(cb.ready, 0); // delivered on loop 0, not inside the read filter
    drain();
    EXPECT_EQ(cb.ready, 1);
    EXPECT_TRUE(t->is_ready());
    read(eth2(0x0800, ip4_packet(1, own, peer_ip, frame{8, 0, 0, 0})));
    EXPECT_EQ(cb.ip4.size(), 1u);

    // The system lets the address go: packets stop again.
    dhcp_frame_spec release;
    release.type = dhcp_release;
    release.ciaddr = own;
    read(dhcp_frame(release));
    EXPECT_FALSE(t->is_ready());
}

TEST_F(device_tap_test, routes_ipx_by_node) {
    open_ready();
    add_peers();
    const uint8_t bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    const uint8_t to_peer[6] = {0, 0, 5, 1, 2, 9};
    const uint8_t to_nobody[6] = {0, 0, 5, 6, 6, 6};
    const uint8_t src[6] = {0, 0, 5, 1, 2, 3};
    read(eth8023(ipx_packet(bcast, src)));
    read(eth2(0x8137, ipx_packet(to_peer, src)));
    read(eth2(0x8137, ipx_packet(to_nobody, src)));
    ASSERT_EQ(cb.ipx.size(), 2u);
    EXPECT_EQ(cb.ipx[0].to, nullptr);
    EXPECT_EQ(cb.ipx[0].link, link_raw8023);
    EXPECT_EQ(cb.ipx[1].to, peer_one);
    EXPECT_EQ(cb.ipx[1].pkt, ipx_packet(to_peer, src));
}

TEST_F(device_tap_test, drops_broken_and_foreign_frames) {
    open_ready();
    add_peers();
    read(frame(13, 0));
    read(eth2(0x86dd, frame(40, 0)));
    read(eth8023(frame{0x42, 0x42, 0x03, 1, 2, 3}));
    EXPECT_TRUE(cb.ip4.empty());
    EXPECT_TRUE(cb.ipx.empty());
    EXPECT_TRUE(port->written.empty());
}

TEST_F(device_tap_test, answers_arp_with_the_request_length) {
    open_ready();
    add_peers();
    frame f = eth2(0x0806, arp_packet(1, adapter_mac, own, alias_ip));
    f.resize(60, 0);
    read(f);
    ASSERT_EQ(port->written.size(), 1u);
    EXPECT_EQ(port->written[0].size(), 60u);
    const frame made_up = {0x7a, 0x79, 10, 9, 9, 9};
    EXPECT_EQ(frame(port->written[0].begin() + 6, port->written[0].begin() + 12), made_up);
    read(eth2(0x0806, arp_packet(1, adapter_mac, own, orphan_alias_ip)));
    EXPECT_EQ(port->written.size(), 1u);
}

TEST_F(device_tap_test, writes_ipv4_in_each_link_format) {
    open_ready();
    frame pkt = ip4_packet(17, peer_ip, own, udp_segment(1, 2, frame(20, 1)));
    const frame made_up = {0x7a, 0x79, 5, 1, 2, 9};
    for (uint8_t link : {link_eth2, link_llc, link_snap}) {
        SCOPED_TRACE(int(link));
        port->written.clear();
        write_ip4(link, pkt);
        ASSERT_EQ(port->written.size(), 1u);
        frame& f = port->written[0];
        frame_class c;
        ASSERT_TRUE(classify_frame(f.data(), f.size(), c));
        EXPECT_EQ(c.link(), link);
        EXPECT_EQ(frame(c.net, c.end), pkt);
        EXPECT_EQ(frame(f.begin(), f.begin() + 6), frame(adapter_mac, adapter_mac + 6));
        EXPECT_EQ(frame(f.begin() + 6, f.begin() + 12), made_up);
    }
    port->written.clear();
    write_ip4(link_raw8023, pkt);
    frame big = ip4_packet(17, peer_ip, own, udp_segment(1, 2, frame(1473, 1)));
    write_ip4(link_eth2, big);
    EXPECT_TRUE(port->written.empty());

    frame mcast = ip4_packet(17, peer_ip, ip(239, 1, 2, 3), udp_segment(1, 2, frame(4, 1)));
    write_ip4(link_eth2, mcast);
    frame bcast = ip4_packet(17, peer_ip, ip(5, 255, 255, 255), udp_segment(1, 2, frame(4, 1)));
    write_ip4(link_eth2, bcast);
    ASSERT_EQ(port->written.size(), 2u);
    EXPECT_EQ(frame(port->written[0].begin(), port->written[0].begin() + 6),
              (frame{1, 0, 0x5e, 1, 2, 3}));
    EXPECT_EQ(frame(port->written[1].begin(), port->written[1].begin() + 6), frame(6, 0xff));
}

TEST_F(device_tap_test, joins_tcp_runs_inside_a_write_round_in_order) {
    port->takes_runs = true;
    open_ready();
    std::vector<frame> seg;
    for (uint32_t i = 0; i < 6; ++i)
        seg.push_back(tcp4_data_packet(peer_ip, own, 5000 + i * 1000, uint16_t(7 + i), 1000));
    frame udp = ip4_packet(17, peer_ip, own, udp_segment(1, 2, frame(20, 1)));
    auto put = [&](const frame& p) { write_ip4(link_eth2, p); };

    // Outside a round every packet is its own frame, at once.
    put(seg[0]);
    put(seg[1]);
    EXPECT_EQ(port->order, "FF");

    // Inside (nested) rounds the segments wait for the next frame that does not join them, or the
    // outermost end; the UDP packet follows the run it came after.
    port->order.clear();
    port->written.clear();
    {
        tap_lock::guard g(lock);
        t->begin_writes();
        t->begin_writes();
        put(seg[0]);
        put(seg[1]);
        put(seg[2]);
        EXPECT_EQ(port->order, "");
        put(udp);
        put(seg[3]);
        put(seg[4]);
        t->end_writes();
        EXPECT_EQ(port->order, "RF");
        put(seg[5]);
        t->end_writes();
    }
    ASSERT_EQ(port->order, "RFR");
    ASSERT_EQ(port->runs.size(), 2u);
    EXPECT_EQ(port->runs[0].size(), 14u + 40 + 3 * 1000);
    EXPECT_EQ(port->run_info[0].segments, 3u);
    EXPECT_EQ(port->run_info[1].segments, 3u);
    const frame made_up = {0x7a, 0x79, 5, 1, 2, 9};
    EXPECT_EQ(frame(port->runs[0].begin(), port->runs[0].begin() + 6),
              frame(adapter_mac, adapter_mac + 6));
    EXPECT_EQ(frame(port->runs[0].begin() + 6, port->runs[0].begin() + 12), made_up);
    EXPECT_EQ(frame(port->written[0].begin() + 14, port->written[0].end()), udp);

    // Other link formats are written as before.
    port->order.clear();
    {
        tap_lock::guard g(lock);
        t->begin_writes();
        write_ip4(link_snap, seg[0]);
        write_ip4(link_snap, seg[1]);
        t->end_writes();
    }
    EXPECT_EQ(port->order, "FF");
}

// The crypto workers may write the joined frames while loop 1 goes on: each keeps its place among
// the frames written at once, and close() lets one under way end before the device goes.
TEST_F(device_tap_test, joined_frames_a_worker_writes_keep_their_place) {
    crypto_pool pool(2);
    open_with_writer(pool);
    std::vector<frame> seg;
    for (uint32_t i = 0; i < 9; ++i)
        seg.push_back(tcp4_data_packet(peer_ip, own, 5000 + (i % 3) * 1000 + (i / 3) * 7000,
                                       uint16_t(7 + i % 3 + (i / 3) * 7), 1000));
    frame udp = ip4_packet(17, peer_ip, own, udp_segment(1, 2, frame(20, 1)));
    {
        tap_lock::guard g(lock);
        t->begin_writes();
        for (int i = 0; i < 3; ++i)
            write_ip4(link_eth2, seg[size_t(i)]);
        write_ip4(link_eth2, udp); // waits for the run before it
        for (int i = 3; i < 9; ++i)
            write_ip4(link_eth2, seg[size_t(i)]); // two runs: the second starts a new flow
        t->end_writes();
    }
    pool.settle();
    ASSERT_EQ(port->order, "RFRR");
    // The frame between them was gathered and went with the run after it, from a worker.
    const uint8_t made_up[6] = {0x7a, 0x79, 5, 1, 2, 9};
    ASSERT_EQ(port->written, (std::vector<frame>{eth2(adapter_mac, made_up, 0x0800, udp)}));
    EXPECT_NE(port->frame_threads[0], std::this_thread::get_id());
    ASSERT_EQ(port->runs.size(), 3u);
    for (size_t r = 0; r < 3; ++r) {
        SCOPED_TRACE(r);
        EXPECT_EQ(port->run_info[r].segments, 3u);
        EXPECT_EQ(port->runs[r].size(), 14u + 40 + 3 * 1000);
        // The run's first segment's header and the last one's payload, in place.
        const frame &first = seg[r * 3], &last = seg[r * 3 + 2];
        EXPECT_TRUE(std::equal(first.begin() + 4, first.begin() + 10, port->runs[r].begin() + 18));
        EXPECT_TRUE(std::equal(last.end() - 1000, last.end(), port->runs[r].end() - 1000));
        EXPECT_NE(port->run_threads[r], std::this_thread::get_id());
    }

    // A run handed over as the round ends is written before the device closes.
    {
        tap_lock::guard g(lock);
        t->begin_writes();
        for (int i = 0; i < 3; ++i)
            write_ip4(link_eth2, seg[size_t(i)]);
        t->end_writes();
    }
    t->close();
    EXPECT_EQ(port->runs.size(), 4u);
    EXPECT_EQ(port->writes_while_closed, 0);
    EXPECT_EQ(port->closes, 1);
}

// While jobs are handed over, the frames a round writes one by one (a sending side's
// acknowledgements) are gathered and written together by a worker: all of them, in order, also
// more than one list holds, and those of a round the device closes in are dropped.
TEST_F(device_tap_test, frames_of_a_round_a_worker_writes_together_stay_in_order) {
    crypto_pool pool(2);
    open_with_writer(pool);
    const uint8_t made_up[6] = {0x7a, 0x79, 5, 1, 2, 9};
    std::vector<frame> sent, want;
    for (uint32_t i = 0; i < 150; ++i) {
        // Pure acknowledgements and UDP of sizes up to a full frame: none joins.
        sent.push_back(i % 3 ? ip4_packet(17, peer_ip, own,
                                          udp_segment(uint16_t(i), 2, frame(i * 9 % 1400, char(i))))
                             : tcp4_data_packet(peer_ip, own, 5000 + i, 7, 0));
        want.push_back(eth2(adapter_mac, made_up, 0x0800, sent.back()));
    }
    {
        tap_lock::guard g(lock);
        t->begin_writes();
        for (const frame& p : sent)
            write_ip4(link_eth2, p);
        t->end_writes();
    }
    pool.settle();
    EXPECT_EQ(port->order, std::string(sent.size(), 'F'));
    EXPECT_EQ(port->written, want);
    for (const auto& id : port->frame_threads)
        EXPECT_NE(id, std::this_thread::get_id());

    // Outside a round a frame goes at once, after those handed over.
    write_ip4(link_eth2, sent[1]);
    EXPECT_EQ(port->written.size(), sent.size() + 1);
    EXPECT_EQ(port->frame_threads.back(), std::this_thread::get_id());

    lock.lock();
    t->begin_writes();
    write_ip4(link_eth2, sent[1]);
    write_ip4(link_eth2, sent[2]);
    lock.unlock();
    t->close();
    t->end_writes();
    EXPECT_EQ(port->written.size(), sent.size() + 1);
    EXPECT_EQ(port->writes_while_closed, 0);
}

TEST_F(device_tap_test, writes_frames_one_by_one_without_joined_frames) {
    std::vector<frame> seg;
    for (uint32_t i = 0; i < 3; ++i)
        seg.push_back(tcp4_data_packet(peer_ip, own, 5000 + i * 1000, uint16_t(7 + i), 1000));
    auto round = [&] {
        tap_lock::guard g(lock);
        t->begin_writes();
        for (const frame& p : seg)
            write_ip4(link_eth2, p);
        t->end_writes();
    };
    // A device opened without them (an older system) gets today's frames.
    open_ready();
    round();
    EXPECT_EQ(port->order, "FFF");
    const uint8_t made_up[6] = {0x7a, 0x79, 5, 1, 2, 9};
    EXPECT_EQ(port->written, (std::vector<frame>{eth2(adapter_mac, made_up, 0x0800, seg[0]),
                                                 eth2(adapter_mac, made_up, 0x0800, seg[1]),
                                                 eth2(adapter_mac, made_up, 0x0800, seg[2])}));

    // A system that refuses a joined frame loses that one; the rest go one by one.
    t->close();
    port->takes_runs = true;
    port->refuse_runs = true;
    open_ready();
    round();
    round();
    EXPECT_EQ(port->order, "FFF");
    EXPECT_NE(log_history().find("tap: the device refused a joined frame of 3 segments"),
              std::string::npos);
}

TEST_F(device_tap_test, drops_a_held_run_when_the_device_closes) {
    port->takes_runs = true;
    open_ready();
    frame a = tcp4_data_packet(peer_ip, own, 5000, 7, 1000),
          b = tcp4_data_packet(peer_ip, own, 6000, 8, 1000);
    lock.lock();
    t->begin_writes();
    write_ip4(link_eth2, a);
    write_ip4(link_eth2, b);
    lock.unlock();
    t->close();
    t->end_writes();
    EXPECT_EQ(port->order, "");
    EXPECT_EQ(port->writes_while_closed, 0);
}

TEST_F(device_tap_test, writes_ipx_to_the_adapter_node) {
    open_ready();
    const uint8_t src[6] = {0, 0, 5, 1, 2, 9};
    const uint8_t their_node[6] = {0, 0, 5, 1, 2, 3};
    const uint8_t bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    frame uni = ipx_packet(their_node, src);
    write_ipx(link_raw8023, uni);
    frame all = ipx_packet(bcast, src);
    write_ipx(link_snap, all);
    ASSERT_EQ(port->written.size(), 2u);

    frame_class c;
    frame& f = port->written[0];
    ASSERT_TRUE(classify_frame(f.data(), f.size(), c));
    EXPECT_EQ(c.kind, 0x32u);
    EXPECT_EQ(frame(f.begin(), f.begin() + 6), frame(adapter_mac, adapter_mac + 6));
    EXPECT_EQ(frame(f.begin() + 6, f.begin() + 12), frame(src, src + 6));
    EXPECT_EQ(frame(c.net + 10, c.net + 16), frame(adapter_mac, adapter_mac + 6));
    EXPECT_EQ(frame(c.net + 30, c.end), frame(uni.begin() + 30, uni.end()));

    frame& g = port->written[1];
    ASSERT_TRUE(classify_frame(g.data(), g.size(), c));
    EXPECT_EQ(c.kind, 0x34u);
    EXPECT_EQ(frame(g.begin(), g.begin() + 6), frame(6, 0xff));
    EXPECT_EQ(frame(c.net, c.end), all);
}

TEST_F(device_tap_test, writes_nothing_before_it_is_ready) {
    agent->ok = false; // the system does not take the address
    ASSERT_TRUE(t->open());
    t->set_address(own, server, 8);
    frame pkt = ip4_packet(1, peer_ip, own, frame{0, 0, 0, 0});
    write_ip4(link_eth2, pkt);
    const uint8_t node[6] = {1, 2, 3, 4, 5, 6};
    frame x = ipx_packet(node, node);
    write_ipx(link_eth2, x);
    EXPECT_TRUE(port->written.empty());
}

size_t count(const std::string& h, const std::string& what) {
    size_t n = 0;
    for (size_t at = h.find(what); at != std::string::npos; at = h.find(what, at + 1))
        ++n;
    return n;
}

TEST_F(device_tap_test, keeps_the_first_peer_value_and_logs_changes_once) {
    t->remove_l3_peers(0);
    EXPECT_NE(log_history().find("tap: purged L3 peer list"), std::string::npos);
    const uint32_t p = ip(5, 1, 2, 77);
    t->add_l3_peer(p, peer_one);
    t->add_l3_peer(p, nullptr); // an existing entry keeps its value
    EXPECT_EQ(count(log_history(), "tap: added L3 peer 5.1.2.77\n"), 1u);
    t->remove_l3_peers(ip(5, 4, 4, 4));
    EXPECT_EQ(count(log_history(), "tap: removed L3 peer"), 0u);
    open_ready();
    read(eth2(0x0800, ip4_packet(1, own, p, frame{8, 0, 0, 0})));
    ASSERT_EQ(cb.ip4.size(), 1u);
    EXPECT_EQ(cb.ip4[0].to, peer_one);
    t->remove_l3_peers(p);
    EXPECT_EQ(count(log_history(), "tap: removed L3 peer 5.1.2.77\n"), 1u);
    read(eth2(0x0800, ip4_packet(1, own, p, frame{8, 0, 0, 0})));
    EXPECT_EQ(cb.ip4.size(), 1u);
}

TEST_F(device_tap_test, switching_to_tap_mode_makes_it_ready) {
    ASSERT_TRUE(t->open());
    t->set_mode(tap_mode_tun);
    drain();
    EXPECT_EQ(cb.ready, 0);
    t->set_mode(tap_mode_tap);
    drain();
    EXPECT_EQ(cb.ready, 1);
    EXPECT_TRUE(t->is_ready());
    // Opening in TAP mode is ready at once.
    t->close();
    ASSERT_TRUE(t->open());
    drain();
    EXPECT_EQ(cb.ready, 2);
}

// A loop-1 write that comes as the device goes away finds the tap closed, not a closed (or
// reused) descriptor.
TEST_F(device_tap_test, a_write_as_the_device_closes_finds_the_tap_closed) {
    open_ready();
    frame pkt = ip4_packet(17, peer_ip, own, udp_segment(1, 2, frame(20, 1)));
    port->after_close = [&] { write_ip4(link_eth2, pkt); };
    t->close();
    EXPECT_EQ(port->closes, 1);
    EXPECT_EQ(port->writes_while_closed, 0);
    EXPECT_TRUE(port->written.empty());
}

// A write under way holds the tap lock: close waits for it before the device goes.
TEST_F(device_tap_test, close_waits_for_a_write_that_holds_the_tap_lock) {
    open_ready();
    lock.lock(); // as loop 1 does around its writes
    std::atomic<int> closer_tid{0};
    std::atomic<bool> closed{false};
    std::thread closer([&] {
        closer_tid = test::this_thread_id();
        t->close();
        closed = true;
    });
    // close() now waits for the tap lock: nothing may be closed under a write that holds it.
    test::wait_until_blocked(closer_tid, closed);
    EXPECT_EQ(port->closes, 0);
    frame pkt = ip4_packet(17, peer_ip, own, udp_segment(1, 2, frame(20, 1)));
    write_ip4(link_eth2, pkt);
    lock.unlock();
    closer.join();
    EXPECT_EQ(port->closes, 1);
    EXPECT_EQ(port->writes_while_closed, 0);
}

TEST_F(device_tap_test, open_fails_without_a_device) {
    port->open_ok = false;
    EXPECT_FALSE(t->open());
    t->set_mode(tap_mode_tap);
    drain();
    EXPECT_EQ(cb.ready, 0);
    port->open_ok = true;
    port->mac_ok = false;
    ASSERT_TRUE(t->open());
    EXPECT_EQ(frame(t->adapter_mac(), t->adapter_mac() + 6),
              frame(device_tap::fallback_mac, device_tap::fallback_mac + 6));
}

TEST_F(device_tap_test, media_and_queue_reach_the_device) {
    ASSERT_TRUE(t->open());
    t->set_media_connected(true);
    EXPECT_EQ(port->carrier, 1);
    t->set_media_connected(false);
    EXPECT_EQ(port->carrier, 0);
    t->queue_size(64);
    EXPECT_EQ(port->queue, 64u);
}

TEST_F(device_tap_test, reads_at_most_sixteen_frames_per_round) {
    open_ready();
    add_peers();
    frame f = eth2(0x0806, arp_packet(1, adapter_mac, own, peer_ip));
    for (int i = 0; i < 17; ++i)
        feed(*port, f);
    fdl_wait(0, 1);
    EXPECT_EQ(port->written.size(), 16u);
    fdl_wait(0, 1);
    EXPECT_EQ(port->written.size(), 17u);
}

TEST_F(device_tap_test, a_dead_device_is_fatal_once) {
    open_ready();
    port->fatal = true;
    feed(*port, eth2(0x0806, arp_packet(1, adapter_mac, own, peer_ip)));
    fdl_wait(0, 1);
    fdl_wait(0, 1);
    drain();
    EXPECT_EQ(cb.fatal, 1);
    // The listener still hears that the round ended: nothing it held for the round is left waiting.
    EXPECT_EQ(cb.rounds, "[]");
}

TEST_F(device_tap_test, every_read_round_is_bracketed_for_the_listener) {
    open_ready();
    add_peers();
    frame f = eth2(0x0800, ip4_packet(1, own, peer_ip, frame{8, 0, 0, 0}));
    f.resize(60, 0);
    for (int i = 0; i < 17; ++i)
        feed(*port, f);
    // The packets of a round are handed over between its two ends: 16 in the first round, then
    // the last one in a round that ends when the device has nothing more.
    fdl_wait(0, 1);
    EXPECT_EQ(cb.rounds, "[]");
    EXPECT_EQ(cb.ip4.size(), 16u);
    fdl_wait(0, 1);
    EXPECT_EQ(cb.rounds, "[][]");
    EXPECT_EQ(cb.ip4.size(), 17u);
}

TEST_F(device_tap_test, lease_thread_releases_then_renews_through_the_agent) {
    make(lease_timing{0, 10, 10});
    ASSERT_TRUE(t->open());
    // No address yet: the system's unknown lease is released once.
    ASSERT_TRUE(eventually([&] { return agent->releases == 1; }));
    EXPECT_EQ(agent->renews, 0);

    t->set_address(own, server, 8);
    ASSERT_TRUE(eventually([&] { return cb.ready == 1; }));
    // The lease thread went round between the release and the renew: it did not release again.
    EXPECT_EQ(agent->releases, 1);
    EXPECT_EQ(agent->renewed_own, own);
    EXPECT_EQ(agent->renewed_prefix, 8u);
    EXPECT_TRUE(t->is_ready());
    EXPECT_TRUE(t->address_ready());

    // The engine loses its address: the system is made to let it go.
    t->set_address(0, server, 8);
    ASSERT_TRUE(eventually([&] { return agent->releases == 2; }));
    EXPECT_FALSE(t->is_ready());
    t->close();
}

TEST_F(device_tap_test, lease_thread_retries_a_failed_renew) {
    make(lease_timing{0, 10, 10});
    agent->ok = false;
    ASSERT_TRUE(t->open());
    t->set_address(own, server, 8);
    ASSERT_TRUE(eventually([&] { return agent->renews >= 2; }));
    EXPECT_FALSE(t->is_ready());
    agent->ok = true;
    ASSERT_TRUE(eventually([&] { return t->is_ready(); }));
}

// Loop 1 writes under the tap lock, which close() takes to mark the device closed; close() waits
// for loop 1 (fdl_remove) and so must not be called under it.
TEST_F(device_tap_test, broken_lock_rules_abort) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    open_ready();
    frame pkt = ip4_packet(17, peer_ip, own, udp_segment(1, 2, frame(20, 1)));
    const uint8_t node[6] = {1, 2, 3, 4, 5, 6};
    frame x = ipx_packet(node, node);
    const struct {
        const char* name;
        std::function<void()> act;
        const char* message;
    } cases[] = {
        {"ip4 write without the lock",
         [&] { t->write_ip4(link_eth2, pkt.data(), pkt.size(), false); },
         "not held in device_tap::write_ip4"},
        {"ipx write without the lock", [&] { t->write_ipx(link_eth2, x.data(), x.size()); },
         "not held in device_tap::write_ipx"},
        {"close under the lock",
         [&] {
             tap_lock::guard g(lock);
             t->close();
         },
         "held in device_tap::close"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DEATH(c.act(), c.message);
    }
}

// The system may acknowledge the address while the lease thread's release is still under way: the
// acknowledgement is the newer word and the adapter stays ready. A release that nothing overtook
// leaves the system without the address.
TEST_F(device_tap_test, an_acknowledgement_during_a_release_outlives_it) {
    struct rc {
        const char* name;
        bool held_before;  // the system held the own address before the engine lost it
        bool acked_during; // the system is given the own address while the release is under way
        bool ready_after;
    } cases[] = {
        {"the release after open, the address acknowledged during it", false, true, true},
        {"the held address released, acknowledged again during it", true, true, true},
        {"the held address released, back in the engine but not acknowledged", true, false, false},
    };
    for (auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        make(lease_timing{3600000, 10, 10});
        agent->hold_releases = true;
        ASSERT_TRUE(t->open());
        t->set_mode(tap_mode_tun);
        // The unknown lease is released right after open.
        ASSERT_TRUE(agent->wait_releases_begun(1));
        if (tc.held_before) {
            agent->let_one_release_go();
            t->set_address(own, server, 8);
            request_address();
            ASSERT_TRUE(t->is_ready());
            t->set_address(0, server, 8);
            ASSERT_TRUE(agent->wait_releases_begun(2));
        }
        // While the release is under way the engine gets its address (back).
        t->set_address(own, server, 8);
        if (tc.acked_during) {
            request_address();
            EXPECT_TRUE(t->is_ready());
        }
        agent->let_one_release_go();
        // Once the lease thread has ended, whatever it made of the release is done.
        t->close();
        EXPECT_EQ(t->is_ready(), tc.ready_after);
        drain();
    }
}

// The lease thread on a clock the test moves.
class device_tap_clock_test : public device_tap_test {
protected:
    test_clock clock; // outlives the tap: TearDown ends the lease thread first
};

// True once `what` has been logged after the line `mark`.
bool logged_after(const std::string& mark, const std::string& what) {
    std::string h = log_history();
    size_t at = h.rfind(mark);
    return at != std::string::npos && h.find(what, at) != std::string::npos;
}

// Without a DHCP client of the system's own, the agent takes the address as soon as the engine
// knows it, and again at once after every restart. A client that has asked on the interface is
// left to take it until the deadline, 16 s after open; then the agent forces it.
TEST_F(device_tap_clock_test, the_agent_takes_the_address_at_once_unless_a_dhcp_client_asked) {
    struct rc {
        const char* name;
        bool client_asked; // before the engine had its address
        lease_timing timing;
        uint64_t renew_after_ms; // of the test clock, after open
    } cases[] = {
        // The thread sleeps an hour between rounds: only the new address can wake it.
        {"no DHCP client", false, {16000, 3600000, 3600000}, 0},
        {"a DHCP client asked", true, {16000, 10, 10}, 16000},
    };
    for (auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        make(tc.timing);
        const uint64_t opened = clock.now_ms();
        ASSERT_TRUE(t->open());
        t->set_mode(tap_mode_tun);
        // The unknown lease is released right after open; the thread then sleeps.
        ASSERT_TRUE(eventually([&] { return agent->releases == 1; }));
        if (tc.client_asked) {
            dhcp_frame_spec discover;
            read(dhcp_frame(discover));
        }
        log_printf("test: %s gets its address\n", tc.name);
        t->set_address(own, server, 8);
        if (tc.client_asked) {
            ASSERT_TRUE(eventually([&] {
                return logged_after(std::string("test: ") + tc.name,
                                    "dhcp: a DHCP client is at work on the adapter");
            }));
            EXPECT_EQ(agent->renews, 0);
            clock.advance(tc.renew_after_ms);
        }
        ASSERT_TRUE(eventually([&] { return agent->renews == 1; }));
        EXPECT_EQ(agent->renewed_own, own);
        EXPECT_EQ(agent->renewed_at, opened + tc.renew_after_ms);
        ASSERT_TRUE(eventually([&] { return cb.ready == 1; }));
        EXPECT_TRUE(t->is_ready());

        // A restart: the system's address is unknown again and taken again at once.
        t->close();
        const uint64_t reopened = clock.now_ms();
        ASSERT_TRUE(t->open());
        ASSERT_TRUE(eventually([&] { return agent->renews == 2; }));
        EXPECT_EQ(agent->renewed_at, reopened);
        ASSERT_TRUE(eventually([&] { return cb.ready == 2; }));
        t->close();
        drain();
        cb.ready = 0;
    }
}

TEST(null_tap, is_ready_at_once_and_swallows_everything) {
    recording_cb cb;
    std::unique_ptr<tap> t(new_null_tap(&cb));
    ASSERT_TRUE(t);
    EXPECT_TRUE(t->open());
    EXPECT_TRUE(t->enable());
    EXPECT_TRUE(t->is_ready());
    EXPECT_TRUE(t->address_ready());
    EXPECT_TRUE(t->bind_protocols(true));
    t->set_mode(tap_mode_tun);
    EXPECT_EQ(cb.ready, 0);
    t->set_address(own, server, 8);
    EXPECT_EQ(cb.ready, 1); // at once, on the caller's thread
    uint8_t mac[6] = {1, 1, 1, 1, 1, 1};
    const uint8_t a[4] = {5, 1, 2, 9};
    t->peer_mac(a, mac);
    EXPECT_EQ(frame(mac, mac + 6), frame(6, 0));
    t->add_l3_peer(peer_ip, peer_one);
    frame pkt = ip4_packet(1, peer_ip, own, frame{0, 0, 0, 0});
    t->write_ip4(link_eth2, pkt.data(), pkt.size(), false);
    t->close();
    EXPECT_TRUE(cb.ip4.empty());
}

} // namespace
} // namespace tv
