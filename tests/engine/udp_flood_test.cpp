// Floods of bad datagrams on a real loopback socket into the session and into the tunnels: every
// log line a sender can cause per datagram stays a handful per second of the flood, and the first
// one of each second is written.
#include "engine/os/udp_os.h"
#include "engine/tunnels.h"
#include "engine/udp_sock.h"
#include "tests/engine/log_capture.h"
#include "tests/engine/pke_pair.h"
#include "tests/engine/session_fixture.h"
#include "tests/support/test_clock.h"
#include "tests/support/tunnel_fakes.h"
#include "tests/support/udp_probe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

namespace tv::test {
namespace {

constexpr uint32_t loopback = 0x7f000001;
constexpr uint32_t our_addr = 0x05010001;
constexpr uint32_t peer_addr = 0x05010002;

// 100,000 datagrams, 50 per turn of the loops, 50 ms of the test clock per turn: 100 s of flood.
constexpr uint32_t flood_datagrams = 100000;
constexpr uint32_t batch = 50;
constexpr uint64_t batch_ms = 50;
constexpr uint64_t second_ms = 1000;
constexpr uint64_t flood_seconds = flood_datagrams / batch * batch_ms / second_ms;
// "A handful": the most lines of one kind a second of flood may write.
constexpr size_t handful = 4;

// A clock far ahead of any other test's, so that limits shared by the whole process start afresh.
constexpr uint64_t flood_epoch_ms = 1000000000000ull;

// Sends the datagrams to 127.0.0.1:port in order.
void send_all(int fd, uint16_t port, const std::vector<bytes>& ds) {
    std::vector<udp_os_dgram> d;
    for (const bytes& b : ds)
        d.push_back({b.data(), uint32_t(b.size()), loopback, port});
    size_t i = 0;
    while (i < d.size()) {
        int err = 0;
        unsigned n = unsigned(std::min<size_t>(d.size() - i, udp_os_max_batch));
        int k = udp_os_send_many(fd, d.data() + i, n, false, err);
        ASSERT_GT(k, 0) << "error " << err;
        i += size_t(k);
    }
}

// Drives one flood: `count` datagrams made by make(i) in batches, `run` (the loops' turn) after
// each, the clock moved on by batch_ms; then a second later one more datagram, whose line reports
// the last second's held-back lines. `first` names the line that datagram writes.
struct flood_driver {
    test_clock& clk;
    int fd;
    uint16_t port;
    std::function<void(int wait_ms)> run;

    // One datagram before the capture starts, a second before the flood: some limits are the
    // process's, and its lines take whatever count earlier tests left held back.
    void prime(const std::function<bytes(uint32_t)>& make) {
        send_all(fd, port, {make(0)});
        run(10);
        clk.advance(second_ms);
    }

    void flood(uint32_t count, const std::function<bytes(uint32_t)>& make, const log_capture& cap,
               const char* first) {
        std::vector<bytes> ds;
        for (uint32_t i = 0; i < count; i += batch) {
            ds.clear();
            for (uint32_t j = i; j < std::min(count, i + batch); ++j)
                ds.push_back(make(j));
            send_all(fd, port, ds);
            run(0);
            clk.advance(batch_ms);
        }
        clk.advance(second_ms);
        size_t before = cap.count(first).written;
        send_all(fd, port, {make(count)});
        for (int i = 0; i < 100 && cap.count(first).written == before; ++i)
            run(10);
    }
};

struct flood_row {
    const char* name;
    std::function<bytes(uint32_t)> make;
    std::vector<const char*> lines; // every one is written once per datagram without a limit
    std::function<void()> prepare;  // before the capture starts
};

// What the captured log must show for each kind of line of one flood of `datagrams`.
void expect_bounded(const log_capture& cap, const flood_row& r, uint64_t datagrams) {
    for (const char* what : r.lines) {
        SCOPED_TRACE(what);
        line_count c = cap.count(what);
        // The first line of every second is written...
        EXPECT_GE(c.written, flood_seconds);
        // ... and no more than a handful each second...
        EXPECT_LE(c.written, handful * (flood_seconds + 1));
        // ... and every datagram is either written or counted in a line that was.
        EXPECT_EQ(c.written + c.held, datagrams);
    }
}

bytes be32(uint32_t v) {
    bytes b(4, '\0');
    store_be32(b.data(), v);
    return b;
}

// ---- the session: echoes and the server's datagrams ----

class session_flood : public session_fx {
protected:
    void SetUp() override {
        session_fx::SetUp();
        log_in();
        clk.set(flood_epoch_ms);
        s.tick(); // the slow tick hands the server's SPI to the datagram path
        ASSERT_NE(s.udp(), nullptr);
        ASSERT_NE(s.server_spi(), 0u);
        ASSERT_TRUE(udp_os_open(loopback, 0, tx));
    }
    void TearDown() override {
        if (tx.fd >= 0)
            udp_os_close(tx.fd);
        session_fx::TearDown();
    }
    flood_driver driver() {
        return {clk, tx.fd, s.udp()->port(), [this](int wait_ms) {
                    fdl_wait(wait_ms, 1); // loop 1 reads the socket
                    s.tick();             // loop 0 handles what it found
                }};
    }
    udp_os_bound tx;
};

TEST_F(session_flood, echoes_and_unknown_spis_write_a_handful_of_lines_a_second) {
    const flood_row rows[] = {
        {"echo reply nobody asked for",
         [](uint32_t i) { return bytes(8, '\0') + be32(i); },
         {"udp: unknown echo "},
         {}},
        {"datagram under an unknown SPI",
         [](uint32_t) { return be32(0x777) + bytes(40, 'z'); },
         {"- unknown spi 00000777"},
         {}},
    };
    uint64_t epoch = flood_epoch_ms;
    for (const flood_row& r : rows) {
        SCOPED_TRACE(r.name);
        epoch += 1000 * second_ms;
        clk.set(epoch);
        if (r.prepare)
            r.prepare();
        driver().prime(r.make);
        log_capture cap;
        driver().flood(flood_datagrams, r.make, cap, r.lines.front());
        expect_bounded(cap, r, flood_datagrams + 1);
    }
}

// Every datagram of the server shows its SPI in clear: a flood under it is dropped on loop 1
// before it is copied for loop 0, unless it comes from the server's address and within the
// server's rate. What gets through writes its lines as any other.
TEST_F(session_flood, a_flood_under_the_servers_spi_reaches_loop_0_only_at_the_servers_rate) {
    const uint32_t spi = s.server_spi();
    udp_os_bound elsewhere;
    ASSERT_TRUE(udp_os_open(0x7f000002, 0, elsewhere));
    const struct {
        const char* name;
        int from_fd;
        std::function<bytes(uint32_t)> make;
        bool opens;
        const char* opened_line; // written for each datagram loop 0 takes
        const char* dropped_line;
    } rows[] = {
        {"from the server's address, not opening", tx.fd,
         [spi](uint32_t) { return be32(spi) + bytes(12, 'x'); }, false, "- cant decrypt (srv)",
         "- srv spi over its rate"},
        {"from the server's address, of an unknown type", tx.fd,
         [spi](uint32_t) { return be32(spi) + bytes(4, '\0') + bytes(1, '\x77') + bytes(7, 'x'); },
         true, "- srv message ? (119)", "- srv spi over its rate"},
        {"from another address", elsewhere.fd,
         [spi](uint32_t) { return be32(spi) + bytes(4, '\0') + bytes(1, '\x77') + bytes(7, 'x'); },
         true, "- srv message ? (119)", "- srv spi, not the server"},
    };
    const bool from_server[] = {true, true, false};
    uint64_t epoch = flood_epoch_ms + 5000 * second_ms;
    for (size_t i = 0; i < std::size(rows); ++i) {
        const auto& r = rows[i];
        SCOPED_TRACE(r.name);
        epoch += 1000 * second_ms;
        clk.set(epoch);
        keys.last_sa->opens = r.opens;
        flood_driver d = driver();
        d.fd = r.from_fd;
        d.prime(r.make);
        log_capture cap;
        // The last datagram, a second after the flood, is taken when the server may send.
        d.flood(flood_datagrams, r.make, cap, from_server[i] ? r.opened_line : r.dropped_line);
        const line_count opened = cap.count(r.opened_line), dropped = cap.count(r.dropped_line);
        // Loop 0 took at most the server's rate over the flood's seconds, with its burst...
        const uint64_t allowed = uint64_t(srv_dg_per_s * double(flood_seconds + 2) + srv_dg_burst);
        EXPECT_LE(opened.written + opened.held, from_server[i] ? allowed : 0u);
        if (from_server[i]) {
            EXPECT_GE(opened.written + opened.held, uint64_t(srv_dg_per_s) * (flood_seconds - 1));
        }
        // ... and the drops wrote a handful of lines a second, each counting the ones held back.
        EXPECT_GE(dropped.written, flood_seconds);
        EXPECT_LE(dropped.written, handful * (flood_seconds + 1));
        EXPECT_LE(opened.written, handful * (flood_seconds + 1));
        // Every datagram is counted, but for the drops of the flood's last second when no drop
        // came after them to report them.
        const uint64_t per_second = batch * second_ms / batch_ms;
        EXPECT_GE(dropped.written + dropped.held + opened.written + opened.held,
                  flood_datagrams - per_second);
    }
    udp_os_close(elsewhere.fd);
}

// ---- the tunnels: datagrams of a peer that open with its keys ----

// The session's side for a key exchange with the peer: both public keys known, signing works.
struct kx_tunnels_host : socket_tunnels_host {
    bool tn_sign(std::string_view digest, bytes& sig) override {
        return rsa_sign(test_rsa(2).priv, digest, sig);
    }
    const rsa_public_key* tn_peer_key(uint32_t) override { return &test_rsa(1).pub; }
};

// The far end of the tunnel, which seals what the flood sends; remembers its last key-exchange
// message.
struct far_end : tunnel_end {
    far_end() : tunnel_end(peer_addr, our_addr, 9, 7, 1) {}
    bytes last_kx;
    void pke_queue(peer& to, bytes payload, bool control) override {
        last_kx = payload;
        tunnel_end::pke_queue(to, std::move(payload), control);
    }
    // The datagram of one payload as the wire carries it.
    bytes seal(const bytes& payload, bool control) {
        path.send(p, payload, control, false);
        bytes d = std::move(wire.back());
        wire.clear();
        return d;
    }
};

class tunnels_flood : public ::testing::Test {
protected:
    void SetUp() override {
        fdl_init();
        rx = udp_receivers(1, rx_port);
        ASSERT_EQ(rx.size(), 1u);
        host.udp = udp_sock_bind(loopback, 0, false, &t);
        ASSERT_TRUE(host.udp);
        p = add_udp_peer(host, t, peer_addr, loopback, rx_port, 7, 9);
        t.options().own_addr = our_addr; // as the session's slow tick sets it
        ASSERT_TRUE(udp_os_open(loopback, 0, tx));
    }
    void TearDown() override {
        if (tx.fd >= 0)
            udp_os_close(tx.fd);
        if (p) {
            tap_lock::guard g(host.lock);
            t.unbind(*p);
        }
        host.udp.reset();
    }
    flood_driver driver() {
        return {clk, tx.fd, host.udp->port(), [this](int wait_ms) {
                    fdl_wait(wait_ms, 1);         // loop 1 reads the socket and sends answers
                    t.tick(clock_ms(), false);    // loop 0 handles what it found
                    udp_receive_all(rx[0].get()); // the peer's socket takes the answers
                }};
    }

    test_clock clk{flood_epoch_ms};
    kx_tunnels_host host;
    tunnels t{host, test_group()};
    peer* p = nullptr;
    std::vector<unique_fd> rx;
    uint16_t rx_port = 0;
    udp_os_bound tx;
    far_end far;
};

TEST_F(tunnels_flood, a_peers_datagrams_write_a_handful_of_lines_a_second) {
    const flood_row rows[] = {
        {"packets to a blocked port",
         [this](uint32_t) {
             return far.seal(
                 bytes(1, char(dg_ip4)) + ip4_packet(peer_addr, our_addr, 60, 6, 1234, 445), false);
         },
         {"blocking TCP 1234 -> 445"},
         [this] { t.options().block_ms_ports = true; }},
        {"packets from an address that is not the peer's",
         [this](uint32_t) {
             return far.seal(bytes(1, char(dg_ip4)) + ip4_packet(0x05010009, our_addr, 60), false);
         },
         {"- wrong src 5.1.0.9"},
         {}},
        {"key exchange with no exchange under way",
         [this](uint32_t) { return far.seal(bytes(1, char(dg_p2pke)) + "x", true); },
         {"udp: p2pke from an inactive peer"},
         {}},
        {"the exchange's first message again and again",
         [this](uint32_t) { return far.seal(far.last_kx, true); },
         {", recv_rx()", ", recv i1, dupe", ", send r2"},
         [this] {
             // Both ends start; the far end's first message is taken once before the flood.
             t.pke_machine().start(*p);
             far.kx.start(far.p);
             far.path.flush_queue();
             ASSERT_FALSE(far.last_kx.empty());
             bytes first = std::move(far.wire.back());
             far.wire.clear();
             send_all(tx.fd, host.udp->port(), {first});
             driver().run(10);
             ASSERT_FALSE(p->kx_digest1.empty());
         }},
    };
    uint64_t epoch = flood_epoch_ms;
    for (const flood_row& r : rows) {
        SCOPED_TRACE(r.name);
        epoch += 1000 * second_ms;
        clk.set(epoch);
        if (r.prepare)
            r.prepare();
        driver().prime(r.make);
        log_capture cap;
        driver().flood(flood_datagrams, r.make, cap, r.lines.front());
        expect_bounded(cap, r, flood_datagrams + 1);
    }
}

} // namespace
} // namespace tv::test
