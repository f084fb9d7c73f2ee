// TCP tunnels between two tunnels objects over real loopback sockets: the server's commands and
// their answers, a direct tunnel (listener and connecting end), a relayed one through a relay that
// pairs the ends by their SPI preamble, and the loss of a tunnel.
#include "engine/tunnels.h"

#include "engine/protocol.h"
#include "engine/udp_sock.h"
#include "foundation/clock.h"
#include "tests/engine/log_capture.h"
#include "tests/engine/pke_pair.h"
#include "tests/support/run_loop.h"
#include "tests/support/sockets.h"
#include "tests/support/tcp_extra.h"
#include "tests/support/tunnel_fakes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <optional>
#include <set>
#include <thread>

namespace tv::test {
namespace {

constexpr uint32_t loopback = 0x7f000001;
constexpr uint32_t id_a = 0x05010001;
constexpr uint32_t id_b = 0x05010002;
constexpr uint32_t spi_a = 0x1111, spi_b = 0x2222; // what datagrams to A / to B carry

// The session's side: server messages, peer messages and lost tunnels are recorded; deactivation
// unbinds the peer as the session's does.
struct tcp_host : socket_tunnels_host {
    tunnels* t = nullptr;
    std::deque<bytes> to_server;
    std::vector<std::pair<uint8_t, bytes>> from_peer;
    std::vector<uint32_t> lost;

    void tn_send_server(const bytes& m) override { to_server.push_back(m); }
    uint32_t tn_local_addr() override { return loopback; }
    void tn_tunnel_lost(peer& p) override { lost.push_back(p.id); }
    std::optional<tcp_proxy_route> route; // the server connection's proxy, if any
    uint16_t listen_port = 0;             // FixTcpPort with TcpPort
    uint16_t tn_listen_port() override { return listen_port; }
    bool tn_proxy(tcp_proxy_route& r) override {
        if (route)
            r = *route;
        return bool(route);
    }
    void tn_deactivate(peer& p) override { t->unbind(p); }
    void tn_peer_message(peer&, uint8_t type, std::string_view body) override {
        from_peer.emplace_back(type, bytes(body));
    }
    peer* add(uint32_t id) {
        auto rec = std::make_unique<peer>();
        rec->id = id;
        rec->state = ps_reachable;
        peer* p = rec.get();
        peers[id] = std::move(rec);
        return p;
    }
    // The next message to the server of this type (others before it are skipped).
    bool next(uint8_t type, bytes& out) {
        while (!to_server.empty()) {
            bytes m = std::move(to_server.front());
            to_server.pop_front();
            if (!m.empty() && uint8_t(m[0]) == type) {
                out = m.substr(1);
                return true;
            }
        }
        return false;
    }
};

bytes cmd(std::initializer_list<uint32_t> words, uint8_t tail_u8 = 0, bool with_tail = false) {
    bytes m;
    for (uint32_t w : words)
        put_u32(m, w);
    if (with_tail)
        put_u8(m, tail_u8);
    return m;
}

bytes h15_peer(uint32_t peer_id, uint32_t c1, uint32_t c2, uint32_t spi_i, uint32_t spi_o,
               bool relayed) {
    bytes m;
    put_u32(m, peer_id);
    put_u8(m, 1);
    put_u32(m, c1);
    put_u32(m, c2);
    put_u32(m, spi_i);
    put_u32(m, spi_o);
    put_blob(m, bytes(60, '\x42'));
    put_u8(m, relayed ? 1 : 0);
    put_u32(m, 0x40000);
    return m;
}

class tunnels_tcp_test : public ::testing::Test {
protected:
    void SetUp() override {
        fdl_init();
        ha.t = &ta;
        hb.t = &tb;
        pa = ha.add(id_b); // A's record of B
        pb = hb.add(id_a); // B's record of A
    }
    void TearDown() override {
        ta.tcp().shutdown();
        tb.tcp().shutdown();
        for (auto* h : {&ha, &hb})
            for (auto& [id, p] : h->peers) {
                tap_lock::guard g(h->lock);
                h->t->unbind(*p);
            }
    }

    // One round of loop 1 (the sockets), a relay step, then each session's tick.
    void pump() {
        fdl_wait(1, 1);
        if (relay_step)
            relay_step();
        ta.tick(clock_ms(), false);
        tb.tick(clock_ms(), false);
    }
    bool until(const std::function<bool()>& pred) {
        for (int i = 0; i < 3000; ++i) {
            if (pred())
                return true;
            pump();
        }
        return pred();
    }
    void run(tunnels& t, void (tcp_tunnels::*fn)(msg_reader&), const bytes& body) {
        msg_reader r(body);
        (t.tcp().*fn)(r);
    }
    void peer_record(tunnels& t, const bytes& body) {
        msg_reader r(body);
        t.on_h15_peer(r);
    }
    // Creates a client socket on h and returns its second id.
    uint32_t create_client(tunnels& t, tcp_host& h, uint32_t first) {
        run(t, &tcp_tunnels::on_create, cmd({first, 0}, 0, true));
        bytes a;
        EXPECT_TRUE(h.next(msg::tcp_created, a));
        msg_reader r(a);
        EXPECT_EQ(get_u8(r), 1);
        EXPECT_EQ(get_u32(r), first);
        return get_u32(r);
    }
    // Creates a listening socket (its created answer checked); returns its id, address and port.
    struct listening {
        uint32_t id;
        uint32_t ip;
        uint16_t port;
    };
    listening create_listener(uint32_t first) {
        run(ta, &tcp_tunnels::on_create, cmd({first, 0}, 1, true));
        bytes a;
        EXPECT_TRUE(ha.next(msg::tcp_created, a));
        msg_reader r(a);
        EXPECT_EQ(get_u8(r), 1);
        EXPECT_EQ(get_u32(r), first);
        listening l{};
        l.id = get_u32(r);
        l.ip = get_u32(r);
        l.port = get_u16(r);
        return l;
    }
    // Sends a chat datagram from one end and waits for the other end to take it.
    void expect_chat(tunnels& from, peer* to, tcp_host& receiver, const std::string& text) {
        const size_t before = receiver.from_peer.size();
        bytes d(1, char(dg_chat));
        d += text;
        ASSERT_TRUE(from.path().queue(*to, d, false));
        ASSERT_TRUE(until([&] { return receiver.from_peer.size() > before; }));
        EXPECT_EQ(receiver.from_peer.back().first, dg_chat);
        EXPECT_EQ(receiver.from_peer.back().second, text);
    }

    // Direct mode set up: A's accepted connection carries B, B's connecting socket carries A.
    // Returns A's connection id.
    uint32_t direct_pair() {
        const auto [lid, lip, lport] = create_listener(9);
        EXPECT_EQ(lip, loopback);

        const uint32_t bid = create_client(tb, hb, 9);
        bytes go = cmd({9, bid, lip});
        put_u16(go, lport);
        put_u8(go, 1);
        run(tb, &tcp_tunnels::on_connect, go);

        bytes acc, conn;
        EXPECT_TRUE(until([&] { return ha.next(msg::tcp_accepted, acc); }));
        EXPECT_TRUE(until([&] { return hb.next(msg::tcp_connected, conn); }));
        EXPECT_EQ(uint8_t(conn[0]), 1);
        msg_reader ar(acc);
        EXPECT_EQ(get_u32(ar), 9u);
        EXPECT_EQ(get_u32(ar), lid);
        EXPECT_EQ(get_u32(ar), 9u);
        const uint32_t cid = get_u32(ar);
        bytes keep;
        put_u8(keep, 1);
        keep += cmd({9, lid, 9, cid});
        run(ta, &tcp_tunnels::on_accept, keep);

        peer_record(ta, h15_peer(id_b, 9, cid, spi_a, spi_b, false));
        peer_record(tb, h15_peer(id_a, 9, bid, spi_b, spi_a, false));
        EXPECT_EQ(pa->state, ps_direct);
        EXPECT_EQ(pb->state, ps_direct);
        EXPECT_NE(pa->tcp, nullptr);
        EXPECT_FALSE(pa->udp);

        return cid;
    }

    tcp_host ha, hb;
    tunnels ta{ha, test_group()}, tb{hb, test_group()};
    peer *pa = nullptr, *pb = nullptr;
    std::function<void()> relay_step;
};

// The answers to commands that cannot be carried out, one case per row.
TEST_F(tunnels_tcp_test, refused_commands_get_their_status) {
    const uint32_t id = create_client(ta, ha, 5);
    const uint16_t dead = closed_tcp_port();
    struct row {
        const char* what;
        void (tcp_tunnels::*fn)(msg_reader&);
        bytes body;
        uint8_t answer_type, status;
        uint32_t second;
    } rows[] = {
        {"create with a second id", &tcp_tunnels::on_create, cmd({5, 3}, 0, true), msg::tcp_created,
         0xFF, 3},
        {"connect an unknown socket", &tcp_tunnels::on_connect,
         cmd({5, 999, loopback}) + bytes("\x00\x50\x01", 3), msg::tcp_connected, 0xFC, 999},
        {"close an unknown socket", &tcp_tunnels::on_close, cmd({5, 999}), msg::tcp_closed, 0xFC,
         999},
    };
    for (const auto& c : rows) {
        SCOPED_TRACE(c.what);
        run(ta, c.fn, c.body);
        bytes a;
        ASSERT_TRUE(ha.next(c.answer_type, a));
        msg_reader r(a);
        EXPECT_EQ(get_u8(r), c.status);
        EXPECT_EQ(get_u32(r), 5u);
        EXPECT_EQ(get_u32(r), c.second);
    }
    // A socket already connecting is in use; its failed connect then answers 0xFF.
    bytes go = cmd({5, id, loopback});
    put_u16(go, dead);
    put_u8(go, 1);
    run(ta, &tcp_tunnels::on_connect, go);
    run(ta, &tcp_tunnels::on_connect, go);
    bytes a;
    ASSERT_TRUE(ha.next(msg::tcp_connected, a));
    EXPECT_EQ(uint8_t(a[0]), 0xFD);
    ASSERT_TRUE(until([&] { return ha.next(msg::tcp_connected, a); }));
    EXPECT_EQ(uint8_t(a[0]), 0xFF);
    EXPECT_EQ(load_be32(a.data() + 5), id);
    // The failed socket goes with the next tick; a close from the server then finds nothing.
    ASSERT_TRUE(until([&] { return ta.tcp().client_count() == 0; }));
    run(ta, &tcp_tunnels::on_close, cmd({5, id}));
    ASSERT_TRUE(ha.next(msg::tcp_closed, a));
    EXPECT_EQ(uint8_t(a[0]), 0xFC);
    // A body with a byte too many is malformed.
    EXPECT_THROW(run(ta, &tcp_tunnels::on_close, cmd({5, id}, 0, true)), parser::err);
}

// A listening socket takes the fixed port, or any port when something else holds it.
TEST_F(tunnels_tcp_test, listening_socket_takes_the_fixed_port_or_another) {
    uint16_t busy = 0;
    unique_fd holder = tcp_listener(busy);
    const uint16_t free_port = closed_tcp_port();
    struct row {
        const char* what;
        uint16_t fixed;
        bool on_fixed;
    } rows[] = {{"free", free_port, true}, {"taken", busy, false}};
    uint32_t first = 20;
    for (const row& c : rows) {
        SCOPED_TRACE(c.what);
        ha.listen_port = c.fixed;
        run(ta, &tcp_tunnels::on_create, cmd({++first, 0}, 1, true));
        bytes a;
        ASSERT_TRUE(ha.next(msg::tcp_created, a));
        msg_reader r(a);
        EXPECT_EQ(get_u8(r), 1);
        get_u32(r);
        get_u32(r);
        EXPECT_EQ(get_u32(r), loopback);
        const uint16_t port = get_u16(r);
        EXPECT_NE(port, 0);
        EXPECT_EQ(port == c.fixed, c.on_fixed);
    }
}

// A peer record naming a socket that is not a ready, unbound connection refuses the peer.
TEST_F(tunnels_tcp_test, peer_record_for_an_unknown_socket_refuses_the_peer) {
    const uint32_t id = create_client(ta, ha, 5); // created, never connected
    for (uint32_t second : {id, id + 100}) {
        pa->state = ps_reachable;
        peer_record(ta, h15_peer(id_b, 5, second, spi_a, spi_b, false));
        EXPECT_EQ(pa->state, ps_refused);
        EXPECT_EQ(pa->tcp, nullptr);
    }
    bytes refused;
    put_u32(refused, id_b);
    put_u8(refused, 3);
    pa->state = ps_direct;
    peer_record(ta, refused);
    EXPECT_EQ(pa->state, ps_refused);
}

// Anyone who can reach a listening socket can connect to it: the connections that wait for the
// server's verdict are capped, and those beyond are closed at once, so a flood of them does not
// take every descriptor of the process. The server still hears of those it can pair.
TEST_F(tunnels_tcp_test, listener_keeps_a_bounded_number_of_unpaired_connections) {
    constexpr size_t flood = 100;
    ASSERT_TRUE(ensure_fd_limit(4 * flood));
    const uint16_t port = create_listener(9).port;

    // One at a time, within the listen backlog: each is either reported to the server or closed
    // by the listener's end.
    std::vector<unique_fd> conns;
    std::vector<bytes> reports;
    size_t closed = 0;
    auto connect_one = [&] {
        conns.push_back(connect_nonblocking(port));
        const int fd = conns.back().get();
        const size_t before = reports.size() + closed;
        return until([&] {
            bytes m;
            while (ha.next(msg::tcp_accepted, m))
                reports.push_back(m);
            if (readable_now(fd) && read_some(fd).empty())
                ++closed;
            return reports.size() + closed == before + 1;
        });
    };
    for (size_t i = 0; i < flood; ++i)
        ASSERT_TRUE(connect_one());
    EXPECT_GE(reports.size(), 1u);
    EXPECT_LE(reports.size(), 16u);
    EXPECT_EQ(closed, flood - reports.size());

    // The server refuses those it did not expect: the next connection is reported again.
    for (const bytes& m : reports) {
        msg_reader r(m);
        const uint32_t first = get_u32(r), lid = get_u32(r);
        get_u32(r);
        const uint32_t cid = get_u32(r);
        bytes drop;
        put_u8(drop, 0);
        drop += cmd({first, lid, first, cid});
        run(ta, &tcp_tunnels::on_accept, drop);
    }
    reports.clear();
    ASSERT_TRUE(connect_one());
    EXPECT_EQ(reports.size(), 1u);
}

// Loop 1 names the connections a listener accepts while loop 0 names the sockets the server asks
// for: both take their ids from one counter, under loop 1's lock (the ThreadSanitizer run checks
// it), and no two sockets share a name.
TEST_F(tunnels_tcp_test, socket_ids_of_both_loops_are_distinct) {
    constexpr size_t rounds = 12; // connections the listener keeps for the server's verdict
    const listening l = create_listener(9);
    const uint32_t lid = l.id;
    const uint16_t port = l.port;

    // Loop 1 runs on a thread of its own, as in the engine, until the test ends.
    struct loop_thread {
        std::atomic<bool> stop{false};
        std::thread t{[this] {
            while (!stop)
                fdl_wait(1, 1);
        }};
        ~loop_thread() {
            stop = true;
            t.join();
        }
    } loop1;
    std::vector<unique_fd> conns;
    std::set<uint32_t> ids{lid};
    for (size_t i = 0; i < rounds; ++i) {
        conns.push_back(connect_nonblocking(port));
        run(ta, &tcp_tunnels::on_create, cmd({9, 0}, 0, true));
        bytes m;
        ASSERT_TRUE(ha.next(msg::tcp_created, m));
        msg_reader r(m);
        ASSERT_EQ(get_u8(r), 1);
        get_u32(r);
        EXPECT_TRUE(ids.insert(get_u32(r)).second);
    }
    size_t accepted = 0;
    ASSERT_TRUE(run_until([&] {
        ta.tick(clock_ms(), false); // sends what loop 1 reported
        bytes m;
        while (ha.next(msg::tcp_accepted, m)) {
            msg_reader r(m);
            get_u32(r);
            get_u32(r);
            get_u32(r);
            EXPECT_TRUE(ids.insert(get_u32(r)).second);
            ++accepted;
        }
        return accepted == rounds;
    }));
}

// The relay resets the connection before the peer record binds it: the preamble's write fails,
// and the peer loses that tunnel at once, as it does when a bound socket closes (state 4, the
// server asked for the pair again, the socket gone with the next tick).
TEST_F(tunnels_tcp_test, socket_that_fails_under_the_preamble_is_a_lost_tunnel) {
    uint16_t rport = 0;
    unique_fd relay = tcp_listener(rport);
    const uint32_t id = create_client(ta, ha, 6);
    bytes go = cmd({6, id, loopback});
    put_u16(go, rport);
    put_u8(go, 1);
    run(ta, &tcp_tunnels::on_connect, go);
    unique_fd end;
    bytes c;
    ASSERT_TRUE(until([&] { return bool(end = accept_one(relay.get())); }));
    ASSERT_TRUE(until([&] { return ha.next(msg::tcp_connected, c); }));
    ASSERT_EQ(uint8_t(c[0]), 1);
    // A reset, and loop 1 has not seen it yet when the record comes.
    close_with_reset(end);

    peer_record(ta, h15_peer(id_b, 6, id, spi_a, spi_b, true));
    EXPECT_EQ(pa->state, ps_refused);
    EXPECT_EQ(pa->tcp, nullptr);
    ASSERT_TRUE(until([&] { return !ha.lost.empty(); }));
    EXPECT_EQ(ha.lost, std::vector<uint32_t>{id_b});
    ASSERT_TRUE(until([&] { return ta.tcp().client_count() == 0; }));
}

// Direct mode: A listens, B connects, A reports the accepted connection, the server keeps it, and
// both ends carry the other's datagrams; closing A's socket loses the tunnel on both ends.
TEST_F(tunnels_tcp_test, direct_tunnel_carries_datagrams_both_ways_and_its_loss_is_reported) {
    const uint32_t cid = direct_pair();
    ASSERT_EQ(pa->state, ps_direct);
    ASSERT_EQ(pb->state, ps_direct);
    ASSERT_NE(pa->tcp, nullptr);
    expect_chat(ta, pa, hb, "to b over the tunnel");
    expect_chat(tb, pb, ha, "to a over the tunnel");
    // Larger than one socket read, so the frame arrives in pieces.
    expect_chat(ta, pa, hb, std::string(9000, 'x'));

    // The server closes A's end while it carries B: both peers lose the tunnel and the server is
    // asked to pair them again.
    run(ta, &tcp_tunnels::on_close, cmd({9, cid}));
    EXPECT_EQ(pa->state, ps_refused);
    EXPECT_EQ(pa->tcp, nullptr);
    ASSERT_TRUE(until([&] { return !ha.lost.empty() && !hb.lost.empty(); }));
    EXPECT_EQ(ha.lost, std::vector<uint32_t>{id_b});
    EXPECT_EQ(hb.lost, std::vector<uint32_t>{id_a});
    EXPECT_EQ(pb->state, ps_refused);
    EXPECT_EQ(pb->tcp, nullptr);
    // Nothing goes out for a peer without a transport.
    EXPECT_FALSE(tb.path().queue(*pb, bytes(1, char(dg_chat)) + "x", false));
}

// A peer on a TCP tunnel that the server pairs again over UDP gives the old socket up: the socket
// goes with the next tick, and the close of the old tunnel's other end is not the loss of the new
// one.
TEST_F(tunnels_tcp_test, udp_pairing_gives_up_the_peers_tcp_tunnel) {
    ha.udp = udp_sock_bind(loopback, 0, false, &ta);
    ASSERT_TRUE(ha.udp);
    direct_pair();
    ASSERT_NE(pa->tcp, nullptr);
    bytes record;
    put_u32(record, id_b);
    put_u8(record, 1);
    put_u32(record, loopback);
    put_u16(record, 9); // discard: nothing needs to arrive
    put_u32(record, spi_a + 1);
    put_u32(record, spi_b + 1);
    put_blob(record, bytes(60, '\x43'));
    put_blob(record, "");
    put_u32(record, 0x40000);
    msg_reader r(record);
    ta.on_h2_peer(r);
    EXPECT_EQ(pa->state, ps_direct);
    EXPECT_TRUE(pa->udp);
    EXPECT_EQ(pa->tcp, nullptr);
    ASSERT_TRUE(until([&] { return ta.tcp().client_count() == 0; }));

    // B's end of the old tunnel goes too.
    ASSERT_TRUE(until([&] { return !hb.lost.empty(); }));
    for (int i = 0; i < 10; ++i)
        pump();
    EXPECT_EQ(pa->state, ps_direct);
    EXPECT_TRUE(pa->udp);
    EXPECT_TRUE(ha.lost.empty());
    {
        tap_lock::guard g(ha.lock);
        ta.unbind(*pa);
    }
    ta.tick(clock_ms(), false); // gives the socket reference back
    ha.udp = {};
}

// The server connection goes: every socket is destroyed, a peer it carried loses its tunnel, and
// nobody asks the server (which is gone) for the pair again; the other end sees the close.
TEST_F(tunnels_tcp_test, shutdown_unbinds_peers_without_asking_the_server) {
    direct_pair();
    ASSERT_NE(pa->tcp, nullptr);
    ta.tcp().shutdown();
    EXPECT_EQ(pa->tcp, nullptr);
    EXPECT_EQ(pa->state, ps_refused);
    EXPECT_TRUE(ha.lost.empty());
    EXPECT_EQ(ta.tcp().client_count() + ta.tcp().server_count(), 0u);
    ASSERT_TRUE(until([&] { return !hb.lost.empty(); }));
    EXPECT_EQ(pb->state, ps_refused);
}

// Message 53 with one item: echo id 0x1234, probe id 0x5678.
bytes echo_request(uint32_t addr, uint16_t port) {
    bytes req;
    put_count(req, 1);
    put_u32(req, addr);
    put_u16(req, port);
    put_u32(req, 0x1234); // echo id
    put_u32(req, 0x5678); // probe id
    return req;
}

// Round-trip tests (message 53): the echo id goes out, and only four bytes back that are the echo
// id or the probe id, however they are split, make a report (message 54) of the echo id; the
// test's socket goes either way.
TEST_F(tunnels_tcp_test, round_trip_tests_report_only_a_right_answer) {
    struct row {
        const char* what;
        std::vector<std::string> answer; // pieces the echo server sends, then it closes
        bool reported;
    } rows[] = {
        {"the echo id in one piece", {std::string("\x00\x00\x12\x34", 4)}, true},
        {"the echo id in two pieces", {std::string("\x00\x00", 2), "\x12\x34"}, true},
        {"the probe id", {std::string("\x00\x00\x56\x78", 4)}, true},
        {"three bytes, then the close", {std::string("\x00\x00\x12", 3)}, false},
        {"another value", {std::string("\x00\x00\x43\x21", 4)}, false},
        {"five bytes", {std::string("\x00\x00\x12\x34\x00", 5)}, false},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.what);
        uint16_t port = 0;
        unique_fd listener = tcp_listener(port);
        run(ta, &tcp_tunnels::on_echo_request, echo_request(loopback, port));
        unique_fd conn;
        std::string got;
        ASSERT_TRUE(until([&] {
            if (!conn)
                conn = accept_one(listener.get());
            if (conn)
                got += read_some(conn.get());
            return got.size() >= 4;
        }));
        EXPECT_EQ(got, std::string("\x00\x00\x12\x34", 4));
        for (const std::string& piece : c.answer) {
            ASSERT_TRUE(send_all(conn.get(), piece));
            for (int i = 0; i < 5; ++i)
                pump();
        }
        conn.reset();
        ASSERT_TRUE(until([&] { return ta.tcp().client_count() == 0; }));
        bytes rep;
        if (c.reported) {
            ASSERT_TRUE(ha.next(msg::tcp_rtt, rep));
            msg_reader r(rep);
            EXPECT_EQ(get_u32(r), 0x1234u);
            EXPECT_GE(get_u32(r), 1u);
        } else {
            EXPECT_FALSE(ha.next(msg::tcp_rtt, rep));
        }
    }
}

// While the server connection runs through an HTTP proxy, so do the round-trip tests: CONNECT to
// the target, then the echo id through the proxy, and the report once it comes back.
TEST_F(tunnels_tcp_test, round_trip_tests_go_through_the_servers_proxy) {
    log_capture log;
    uint16_t pport = 0;
    unique_fd proxy = tcp_listener(pport);
    ha.route = tcp_proxy_route{loopback, pport, 2, "YWxpY2U6czNjcmV0"};
    // The target is never reached: the proxy stands in for it.
    run(ta, &tcp_tunnels::on_echo_request, echo_request(0x0A000009, 4321));
    EXPECT_EQ(log.count("client sock, fd 0.").written, 1u);
    EXPECT_EQ(log.count("(via proxy)").written, 1u);
    unique_fd at_proxy;
    std::string got;
    ASSERT_TRUE(until([&] {
        if (!at_proxy)
            at_proxy = accept_one(proxy.get());
        if (at_proxy)
            got += read_some(at_proxy.get());
        return got.find("\r\n\r\n") != std::string::npos;
    }));
    EXPECT_EQ(got.rfind("CONNECT 10.0.0.9:4321 HTTP/1.", 0), 0u) << got;
    EXPECT_NE(got.find("Proxy-Authorization: Basic YWxpY2U6czNjcmV0\r\n"), std::string::npos);
    got.clear();
    ASSERT_TRUE(send_all(at_proxy.get(), "HTTP/1.0 200 Connection established\r\n\r\n"));
    ASSERT_TRUE(until([&] {
        got += read_some(at_proxy.get());
        return got.size() >= 4;
    }));
    EXPECT_EQ(got, std::string("\x00\x00\x12\x34", 4));
    ASSERT_TRUE(send_all(at_proxy.get(), got));
    bytes rep;
    ASSERT_TRUE(until([&] { return ha.next(msg::tcp_rtt, rep); }));
    EXPECT_EQ(load_be32(rep.data()), 0x1234u);
    EXPECT_TRUE(until([&] { return ta.tcp().client_count() == 0; }));
}

// A tunnel socket that closed, at the other end or given up by its peer, is destroyed by the next
// tick ("tcp: delay-closing"), after its peer heard of the loss; a close from the server then finds
// nothing.
TEST_F(tunnels_tcp_test, a_closed_tunnel_socket_goes_with_the_next_tick) {
    log_capture log;
    const uint32_t cid = direct_pair();
    ASSERT_EQ(ta.tcp().client_count(), 1u);
    ASSERT_EQ(tb.tcp().client_count(), 1u);
    // B's peer gives its socket up: it goes at once with B's next tick, and A's closes after it.
    {
        tap_lock::guard g(hb.lock);
        tb.unbind(*pb);
    }
    ASSERT_TRUE(until([&] { return tb.tcp().client_count() == 0; }));
    ASSERT_TRUE(until([&] { return ta.tcp().client_count() == 0; }));
    EXPECT_EQ(pa->state, ps_refused);
    EXPECT_EQ(pa->tcp, nullptr);
    EXPECT_EQ(ha.lost, std::vector<uint32_t>{id_b});
    EXPECT_EQ(log.count("tcp: delay-closing 9." + std::to_string(cid)).written, 1u);
    EXPECT_EQ(log.count("tcp: delay-closing ").written, 2u);
    run(ta, &tcp_tunnels::on_close, cmd({9, cid}));
    bytes a;
    ASSERT_TRUE(ha.next(msg::tcp_closed, a));
    EXPECT_EQ(uint8_t(a[0]), 0xFC);
}

// While the server connection runs through an HTTP proxy, a socket the server does not mark
// direct goes through it too (CONNECT to the target, with the scheme that got the server
// connection through), and is connected only once the proxy said 200; a direct one goes straight.
TEST_F(tunnels_tcp_test, connect_goes_through_the_servers_proxy_unless_direct) {
    uint16_t pport = 0, tport = 0;
    unique_fd proxy = tcp_listener(pport);
    unique_fd target = tcp_listener(tport);
    ha.route = tcp_proxy_route{loopback, pport, 2, "YWxpY2U6czNjcmV0"};
    for (uint8_t direct : {0, 1}) {
        SCOPED_TRACE(direct ? "direct" : "through the proxy");
        const uint32_t id = create_client(ta, ha, 4);
        bytes go = cmd({4, id, loopback});
        put_u16(go, tport);
        put_u8(go, direct);
        run(ta, &tcp_tunnels::on_connect, go);
        unique_fd at_proxy, at_target;
        std::string request;
        bytes c;
        if (direct) {
            ASSERT_TRUE(until([&] { return bool(at_target = accept_one(target.get())); }));
            ASSERT_TRUE(until([&] { return ha.next(msg::tcp_connected, c); }));
            EXPECT_FALSE(accept_one(proxy.get()));
        } else {
            ASSERT_TRUE(until([&] {
                if (!at_proxy)
                    at_proxy = accept_one(proxy.get());
                if (at_proxy)
                    request += read_some(at_proxy.get());
                return request.find("\r\n\r\n") != std::string::npos;
            }));
            EXPECT_EQ(request.rfind("CONNECT 127.0.0.1:" + std::to_string(tport) + " HTTP/1.", 0),
                      0u);
            EXPECT_NE(request.find("Proxy-Authorization: Basic YWxpY2U6czNjcmV0\r\n"),
                      std::string::npos);
            for (int i = 0; i < 5; ++i)
                pump();
            EXPECT_FALSE(ha.next(msg::tcp_connected, c)); // not before the proxy's answer
            ASSERT_TRUE(send_all(at_proxy.get(), "HTTP/1.0 200 Connection established\r\n\r\n"));
            ASSERT_TRUE(until([&] { return ha.next(msg::tcp_connected, c); }));
        }
        EXPECT_EQ(uint8_t(c[0]), 1);
        // A relayed binding's preamble reaches whoever is at the other end.
        pa->state = ps_reachable;
        peer_record(ta, h15_peer(id_b, 4, id, spi_a, spi_b, true));
        ASSERT_EQ(pa->state, ps_relay_fast);
        int fd = direct ? at_target.get() : at_proxy.get();
        std::string pre;
        ASSERT_TRUE(until([&] {
            pre += read_some(fd);
            return pre.size() >= 4;
        }));
        EXPECT_EQ(load_be32(pre.data()), spi_b);
        tap_lock::guard g(ha.lock);
        ta.unbind(*pa);
    }
}

// Relay mode: both ends connect to a relay, write the SPI that the other end's datagrams carry
// before any frame, and the relay joins the two streams.
TEST_F(tunnels_tcp_test, relayed_tunnel_starts_with_the_spi_preamble) {
    uint16_t rport = 0;
    unique_fd listener = tcp_listener(rport);
    std::vector<unique_fd> ends;
    std::vector<std::string> preamble(2), held(2);
    relay_step = [&] {
        if (ends.size() < 2)
            if (unique_fd c = accept_one(listener.get()))
                ends.push_back(std::move(c));
        for (size_t i = 0; i < ends.size(); ++i) {
            std::string got = read_some(ends[i].get());
            if (got.empty())
                continue;
            held[i] += got;
            if (preamble[i].size() < 4) {
                size_t take = std::min<size_t>(4 - preamble[i].size(), held[i].size());
                preamble[i] += held[i].substr(0, take);
                held[i].erase(0, take);
            }
        }
        if (ends.size() == 2)
            for (size_t i = 0; i < 2; ++i)
                if (!held[i].empty() && send_all(ends[1 - i].get(), held[i]))
                    held[i].clear();
    };
    const uint32_t aid = create_client(ta, ha, 3);
    const uint32_t bid = create_client(tb, hb, 3);
    bytes go_a = cmd({3, aid, loopback}), go_b = cmd({3, bid, loopback});
    put_u16(go_a, rport);
    put_u8(go_a, 1);
    put_u16(go_b, rport);
    put_u8(go_b, 1);
    run(ta, &tcp_tunnels::on_connect, go_a);
    run(tb, &tcp_tunnels::on_connect, go_b);
    bytes c;
    ASSERT_TRUE(until([&] { return ha.next(msg::tcp_connected, c); }));
    EXPECT_EQ(uint8_t(c[0]), 1);
    ASSERT_TRUE(until([&] { return hb.next(msg::tcp_connected, c); }));
    EXPECT_EQ(uint8_t(c[0]), 1);

    peer_record(ta, h15_peer(id_b, 3, aid, spi_a, spi_b, true));
    peer_record(tb, h15_peer(id_a, 3, bid, spi_b, spi_a, true));
    EXPECT_EQ(pa->state, ps_relay_fast);
    ASSERT_TRUE(until([&] { return preamble[0].size() == 4 && preamble[1].size() == 4; }));
    std::set<uint32_t> spis{load_be32(preamble[0].data()), load_be32(preamble[1].data())};
    EXPECT_EQ(spis, (std::set<uint32_t>{spi_a, spi_b}));

    expect_chat(ta, pa, hb, "relayed to b");
    expect_chat(tb, pb, ha, "relayed to a");

    // The relay goes away: both ends lose the tunnel by themselves.
    relay_step = nullptr;
    ends.clear();
    ASSERT_TRUE(until([&] { return !ha.lost.empty() && !hb.lost.empty(); }));
    EXPECT_EQ(pa->state, ps_refused);
    EXPECT_EQ(pb->state, ps_refused);
}

} // namespace
} // namespace tv::test
