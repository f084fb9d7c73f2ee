// The test mediation server's pairing and UDP relay, against two minimal clients: the capability
// and peer records they receive, and the relay's MAC check.
#include "tests/mediator/mediator.h"
#include "tests/mediator/test_client.h"
#include "tests/support/sockets.h"
#include "transport/crypto.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace tv::med {
namespace {

constexpr int wait_ms = 10000; // guard against a hang, not a speed requirement
// Every client here sends these same bits in message 5, so take_pairing can compare with one
// constant whichever side it reads for.
constexpr uint32_t own_bits = 0x1B3004;

// One logged-in client with its own UDP socket (the endpoint it announces in DISC).
struct paired_client {
    test_client c;
    unique_fd udp;
    endpoint udp_at;
    uint32_t id = 0;
};

// What message 28 said.
struct peer_rec {
    uint32_t peer = 0;
    endpoint to;
    uint32_t spi_i = 0, spi_o = 0;
    bytes keymat, relay_key;
    uint32_t rate = 0;
};

// The RSA keys are made once for the suite because generating them is slow, while each test gets
// its own mediator. Clients read frames strictly in order: a test logs its clients in, then takes
// the pairing records, and a frame left unread would be mistaken for the next answer.
class pairing_fixture : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_server_key = server_key::generate(1024)->private_record();
        s_client_key = server_key::generate(1024);
    }
    static void TearDownTestSuite() { s_client_key.reset(); }

    void start(pair_mode mode) {
        mediator::options o;
        o.key_record = s_server_key;
        o.key_bits = 1024;
        ASSERT_TRUE(m.start(o));
        // The mode is set before the thread starts, so the first sweep already runs under it.
        m.with_knobs([&](knobs& k) { k.pairing = mode; });
        m.start_thread();
    }

    // Uses EXPECT because ASSERT cannot be used in a function that returns a value; after a
    // failure the caller goes on with whatever msg holds.
    bytes recv(test_client& c) {
        bytes msg;
        EXPECT_TRUE(c.recv(msg)) << "no frame from the server";
        return msg;
    }

    // Walks one client through HELO, message 3, message 24 and message 5, reading each answer
    // before sending the next message. Nothing is then left in the stream, and the next frames can
    // be the pairing records.
    void login(paired_client& p, const std::string& nick) {
        // Port 0 lets the system choose a free loopback port, so the bound endpoint has to be read
        // back before it can be announced.
        p.udp = udp_bind({0x7f000001, 0});
        ASSERT_TRUE(p.udp);
        p.udp_at = local_endpoint(p.udp.get());
        ASSERT_TRUE(p.c.connect(m.tcp_endpoint()));
        ASSERT_TRUE(p.c.send(p.c.helo(hex_lower(sha0(m.key_file_record())))));
        ASSERT_TRUE(p.c.take_helo_answer(recv(p.c)));
        bytes e(1, '\x03');
        e += s_client_key->public_record();
        put_blob(e, nick);
        put_blob(e, "tervane-linux-1.0.0.1");
        put_blob(e, "fp-" + nick);
        ASSERT_TRUE(p.c.send(e));
        bytes a = recv(p.c);
        msg_reader r(a);
        ASSERT_EQ(get_u8(r), 3);
        ASSERT_EQ(get_u8(r), 1);
        // The peer records name clients by this id, so the tests keep it for their comparisons.
        p.id = get_u32(r);
        // 0x18 is message 24. It carries the UDP endpoint that the direct test later expects to
        // find in the other client's peer record.
        bytes d(1, '\x18');
        put_u32(d, p.udp_at.ip);
        put_u16(d, p.udp_at.port);
        put_u32(d, 0);
        put_u16(d, 0);
        put_u32(d, 0);
        ASSERT_TRUE(p.c.send(d));
        EXPECT_EQ(recv(p.c), bytes("\x18\x01", 2));
        bytes s(1, '\x05');
        put_u32(s, own_bits);
        ASSERT_TRUE(p.c.send(s));
        EXPECT_EQ(uint8_t(recv(p.c)[0]), 5);
    }

    // Reads the capability record (29) and the peer record (28) that pairing sends.
    peer_rec take_pairing(paired_client& p, uint32_t other) {
        // The capability record must come first: type, peer id, two single bytes and the bits make
        // 1 + 4 + 1 + 1 + 4 = 11 bytes, and at_end proves that nothing follows them.
        bytes info = recv(p.c);
        msg_reader r(info);
        EXPECT_EQ(get_u8(r), 29);
        EXPECT_EQ(get_u32(r), other);
        EXPECT_EQ(get_u8(r), 1);
        EXPECT_EQ(get_u8(r), 66);
        EXPECT_EQ(get_u32(r), own_bits) << "the peer's bits as its SYNC gave them";
        EXPECT_TRUE(r.at_end());
        bytes rec = recv(p.c);
        msg_reader q(rec);
        peer_rec out;
        EXPECT_EQ(get_u8(q), 28);
        out.peer = get_u32(q);
        EXPECT_EQ(get_u8(q), 1);
        out.to.ip = get_u32(q);
        out.to.port = get_u16(q);
        out.spi_i = get_u32(q);
        // The SPI this client writes at the front of its datagrams to the peer; the relay test
        // builds its datagram with it.
        out.spi_o = get_u32(q);
        out.keymat = get_blob(q);
        out.relay_key = get_blob(q);
        out.rate = get_u32(q);
        EXPECT_TRUE(q.at_end());
        return out;
    }

    static inline bytes s_server_key;
    static inline std::unique_ptr<server_key> s_client_key;
    mediator m;
};

TEST_F(pairing_fixture, direct_pairs_get_mirrored_spis_and_each_others_endpoint) {
    start(pair_mode::udp);
    paired_client a, b;
    login(a, "alice");
    login(b, "bob");
    peer_rec ra = take_pairing(a, b.id), rb = take_pairing(b, a.id);
    EXPECT_EQ(ra.peer, b.id);
    EXPECT_EQ(rb.peer, a.id);
    EXPECT_EQ(ra.to, b.udp_at);
    EXPECT_EQ(rb.to, a.udp_at);
    // What one side receives under, the other sends under. Equal values on the same side would
    // mean that the records were not mirrored.
    EXPECT_EQ(ra.spi_i, rb.spi_o);
    EXPECT_EQ(ra.spi_o, rb.spi_i);
    EXPECT_NE(ra.spi_i, ra.spi_o);
    EXPECT_NE(ra.spi_i, 0u);
    EXPECT_EQ(ra.keymat.size(), 60u);
    EXPECT_EQ(ra.keymat, rb.keymat);
    // No relay stands between the clients in this mode, so neither gets a key for one.
    EXPECT_TRUE(ra.relay_key.empty() && rb.relay_key.empty());
}

TEST_F(pairing_fixture, relay_forwards_datagrams_with_a_good_mac_and_strips_it) {
    start(pair_mode::udp_relay);
    paired_client a, b;
    login(a, "alice");
    login(b, "bob");
    peer_rec ra = take_pairing(a, b.id), rb = take_pairing(b, a.id);
    EXPECT_EQ(ra.to, m.udp_endpoint());
    EXPECT_EQ(ra.relay_key.size(), 20u);
    // The relay checks a datagram under its sender's key, so the two directions must not share
    // one.
    EXPECT_NE(ra.relay_key, rb.relay_key);
    EXPECT_GE(ra.rate, 0x20000u);

    // a's datagram to b: b's SPI first, a's relay MAC last.
    bytes d(8, '\0');
    // The header is the SPI and a sequence number of 1, 8 bytes in all. With the 17-byte payload d
    // has 25 bytes, and 37 once a MAC is added.
    store_be32(d.data(), ra.spi_o);
    store_be32(d.data() + 4, 1);
    d += "protected payload";
    auto mac = hmac_new(*sha0_desc, ra.relay_key, 12);
    uint8_t tag[20];
    mac->mac(d.data(), d.size(), tag);
    // Twelve wrong bytes give the same length as the good datagram, so it is the MAC comparison
    // that drops this one. It is sent first: once the good one has arrived, the bad one has
    // already been judged and its count can be read without waiting.
    bytes bad = d + bytes(12, 'x');
    bytes good = d + bytes(reinterpret_cast<char*>(tag), 12);
    ASSERT_TRUE(sock_sendto(a.udp.get(), bad, m.udp_endpoint()));
    ASSERT_TRUE(sock_sendto(a.udp.get(), good, m.udp_endpoint()));

    char buf[256];
    endpoint from;
    test::wait_readable(b.udp.get());
    long n = sock_recvfrom(b.udp.get(), buf, sizeof buf, from);
    ASSERT_GT(n, 0);
    EXPECT_EQ(bytes(buf, size_t(n)), d) << "the relay strips its MAC and forwards the rest";
    EXPECT_EQ(from, m.udp_endpoint());
    relay_stats st = m.relay_counts();
    EXPECT_EQ(st.forwarded, 1u);
    EXPECT_EQ(st.bad_mac, 1u);
    EXPECT_EQ(sock_recvfrom(b.udp.get(), buf, sizeof buf, from), io_again)
        << "the bad one went nowhere";
}

TEST_F(pairing_fixture, a_client_that_comes_back_is_paired_again) {
    start(pair_mode::udp);
    paired_client a, b;
    login(a, "alice");
    login(b, "bob");
    peer_rec first = take_pairing(a, b.id);
    take_pairing(b, a.id);
    // Bob's client is replaced by an unconnected one, which the server must notice before the new
    // login; the wait below holds the test until only alice is online.
    b.c = test_client{};
    auto one_online = [](const std::vector<link_info>& ls, const auto&) {
        return std::count_if(ls.begin(), ls.end(), [](const link_info& i) {
                   return i.at == link_info::phase::online;
               }) == 1;
    };
    ASSERT_TRUE(m.wait_until(one_online, wait_ms));
    paired_client b2;
    login(b2, "bob2");
    // Alice has read nothing since her first pairing, so the new pair's records must be her very
    // next two frames.
    peer_rec again = take_pairing(a, b2.id);
    EXPECT_NE(again.spi_i, first.spi_i);
    EXPECT_EQ(m.relay_counts().pairs_made, 2u);
}

// Clients that come online together are paired in slices, with the links read in between; the
// slices follow one another without waiting for a client to send anything, and every pair is made
// exactly once.
TEST_F(pairing_fixture, a_crowd_online_at_once_is_paired_whole_in_slices) {
    // Pairing stays off during the logins; otherwise records for earlier clients would arrive
    // among the answers that login reads.
    start(pair_mode::none);
    // 25 * 24 / 2 = 300 pairs, so a first slice of 256 leaves 44 for a second one.
    constexpr unsigned crowd = 25; // 300 pairs: more than one slice
    static_assert(crowd * (crowd - 1) / 2 > pairing::max_pairs_per_sweep);
    std::vector<std::unique_ptr<paired_client>> cs;
    for (unsigned i = 0; i < crowd; ++i) {
        cs.push_back(std::make_unique<paired_client>());
        login(*cs.back(), "c" + std::to_string(i));
    }
    m.with_knobs([](knobs& k) { k.pairing = pair_mode::udp; });
    // One message, one round of the server: the rest must follow without another.
    bytes sync(1, '\x05');
    put_u32(sync, own_bits);
    ASSERT_TRUE(cs[0]->c.send(sync));
    EXPECT_EQ(uint8_t(recv(cs[0]->c)[0]), 5);
    for (auto& c : cs) {
        // Each client reads exactly 24 record pairs, so 24 distinct ids in the set mean that no
        // peer came twice and none was left out.
        std::set<uint32_t> peers;
        for (unsigned i = 0; i + 1 < crowd; ++i) {
            bytes info = recv(c->c);
            ASSERT_EQ(uint8_t(info[0]), 29);
            bytes rec = recv(c->c);
            ASSERT_EQ(uint8_t(rec[0]), 28);
            msg_reader r(rec);
            get_u8(r);
            peers.insert(get_u32(r));
        }
        EXPECT_EQ(peers.size(), crowd - 1);
        EXPECT_EQ(peers.count(c->id), 0u);
    }
    EXPECT_EQ(m.relay_counts().pairs_made, crowd * (crowd - 1) / 2);
}

} // namespace
} // namespace tv::med
