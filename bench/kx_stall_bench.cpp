// How long loop 1 waits for the tap lock while loop 0 runs peer key exchanges: two tunnels ends on
// loopback sockets, loop 1 on its own thread (socket readers, posted flushes, and a probe that
// takes each end's tap lock every pass, as the socket reader does per datagram), loop 0 on this
// thread restarting the exchange with new SPIs (2048-bit RSA signatures, 2048-bit Diffie-Hellman).
#include "engine/tunnels.h"
#include "engine/udp_sock.h"
#include "foundation/clock.h"
#include "foundation/fdl.h"
#include "foundation/log.h"
#include "tests/support/tunnel_fakes.h"
#include "transport/rsa.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace tv {
namespace {

constexpr uint32_t loopback = 0x7f000001;
constexpr uint32_t id_a = 0x05010001, id_b = 0x05010002;

struct key_pair {
    rsa_public_key pub;
    rsa_private_key priv;
};

const key_pair& rsa_keys(int which) {
    static key_pair keys[2];
    static bool made = [] {
        for (auto& k : keys)
            if (!rsa_generate(2048, 65537, k.pub, k.priv))
                throw std::runtime_error("rsa_generate");
        return true;
    }();
    (void)made;
    return keys[which];
}

// One end's session: signs with its own key, knows the other end's.
struct end_host : test::socket_tunnels_host {
    int own = 0;
    uint32_t tn_own_flags() override { return cap_pke; }
    bool tn_sign(std::string_view d, bytes& sig) override {
        return rsa_sign(rsa_keys(own).priv, d, sig);
    }
    const rsa_public_key* tn_peer_key(uint32_t) override { return &rsa_keys(1 - own).pub; }
    void take_lock() { lock.lock(); }
    void drop_lock() { lock.unlock(); }
};

const dh_group& group() {
    static const dh_group g;
    return g;
}

bytes h2_peer(uint32_t id, uint16_t port, uint32_t spi_i, uint32_t spi_o) {
    bytes m;
    put_u32(m, id);
    put_u8(m, 1);
    put_u32(m, loopback);
    put_u16(m, port);
    put_u32(m, spi_i);
    put_u32(m, spi_o);
    put_blob(m, bytes(60, '\x42'));
    put_blob(m, "");
    put_u32(m, 0x100000);
    return m;
}

// Loop 1's probe: the time each end's tap lock takes to get, every pass.
struct lock_probe : fdl_handler {
    end_host* hosts[2] = {};
    std::atomic<bool> on{false};
    uint64_t probes = 0, total_ns = 0, max_ns = 0, over_1ms = 0;
    void on_event(fdl_entry&, uint32_t) override {
        if (!on)
            return;
        for (end_host* h : hosts) {
            auto t0 = std::chrono::steady_clock::now();
            h->take_lock();
            auto ns = uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now() - t0)
                                   .count());
            h->drop_lock();
            ++probes;
            total_ns += ns;
            max_ns = std::max(max_ns, ns);
            over_1ms += ns > 1000000;
        }
    }
};

void kx_stall(benchmark::State& st) {
    fdl_init();
    log_set_file("");
    rsa_keys(0);
    end_host ha, hb;
    ha.own = 0;
    hb.own = 1;
    tunnels a(ha, group()), b(hb, group());
    ha.udp = udp_sock_bind(loopback, 0, false, &a);
    hb.udp = udp_sock_bind(loopback, 0, false, &b);
    if (!ha.udp || !hb.udp) {
        st.SkipWithError("no loopback UDP socket");
        return;
    }
    peer* to_b = test::add_udp_peer(ha, a, id_b, loopback, hb.udp->port(), 5, 3);
    peer* to_a = test::add_udp_peer(hb, b, id_a, loopback, ha.udp->port(), 3, 5);
    to_b->caps |= cap_pke;
    to_a->caps |= cap_pke;

    lock_probe probe;
    probe.hosts[0] = &ha;
    probe.hosts[1] = &hb;
    fdl_entry probe_entry(&probe, 1);
    probe_entry.period = 0; // every pass
    fdl_add(probe_entry);
    std::atomic<bool> run{true};
    std::thread loop1([&] {
        while (run)
            fdl_wait(1, 1);
    });

    const int exchanges = int(st.range(0));
    uint32_t spi = 100;
    uint64_t kx_ns = 0;
    int done = 0;
    for (auto _ : st) {
        probe.on = true;
        for (int i = 0; i < exchanges; ++i) {
            auto t0 = std::chrono::steady_clock::now();
            spi += 2;
            // New records with new SPIs: each end purges the old exchange and starts again.
            bytes ra = h2_peer(id_b, hb.udp->port(), spi + 1, spi);
            bytes rb = h2_peer(id_a, ha.udp->port(), spi, spi + 1);
            msg_reader r1(ra), r2(rb);
            b.on_h2_peer(r2); // the responder first, so that the I1 finds its new SPI
            a.on_h2_peer(r1);
            to_b->caps |= cap_pke;
            to_a->caps |= cap_pke;
            for (int round = 0; round < 5000; ++round) {
                const bool slow = round % 100 == 99; // resends, as the session's 100 ms tick
                a.tick(clock_ms(), slow);
                b.tick(clock_ms(), slow);
                // Both ends send under the new keys (loop 0 wrote these itself).
                if (to_b->pke_keyed() && to_b->pke_send && to_a->pke_keyed() && to_a->pke_send) {
                    ++done;
                    break;
                }
                fdl_wait(1, 0);
            }
            kx_ns += uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  std::chrono::steady_clock::now() - t0)
                                  .count());
        }
        probe.on = false;
    }
    run = false;
    loop1.join();
    fdl_remove(probe_entry);
    st.counters["exchanges_done"] = done;
    st.counters["kx_ms_avg"] = double(kx_ns) / 1e6 / std::max(1, exchanges);
    st.counters["loop1_probes"] = double(probe.probes);
    st.counters["loop1_wait_us_avg"] =
        probe.probes ? double(probe.total_ns) / 1e3 / probe.probes : 0;
    st.counters["loop1_wait_us_max"] = double(probe.max_ns) / 1e3;
    st.counters["loop1_waits_over_1ms"] = double(probe.over_1ms);
    {
        tap_lock::guard ga(ha.lock), gb(hb.lock);
        a.unbind(*to_b);
        b.unbind(*to_a);
    }
    a.tick(clock_ms(), false);
    b.tick(clock_ms(), false);
}
BENCHMARK(kx_stall)->Arg(40)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
} // namespace tv
