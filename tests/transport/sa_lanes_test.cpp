// Security associations sealed and opened in lanes (several threads at once): the same packets
// on the wire as protect() makes, the same refusals as unprotect(), and lanes that follow a new
// key.
#include "transport/sa.h"

#include <gtest/gtest.h>

#include <iterator>
#include <thread>
#include <vector>

namespace tv {
namespace {

const dh_group& group() {
    static dh_group g;
    return g;
}

bytes keymat(char fill) { return bytes(60, fill); }

// Two ends keyed alike; the sender's lanes are made.
struct lane_pair {
    sa tx{group(), true}, rx{group(), false};
    explicit lane_pair(char k = '\x42', bool auth_only = false) {
        tx.set_keys(keymat(k));
        rx.set_keys(keymat(k));
        for (sa* s : {&tx, &rx}) {
            s->set_remote_spi(0x01020304);
            s->set_auth_only(auth_only);
            s->ensure_lanes(sa::max_lanes);
        }
    }
};

// A packet of m payload bytes sealed in a lane; the payload is a pattern of m and i.
bytes seal_in_lane(sa& s, size_t m, unsigned lane, uint8_t i) {
    bytes b(s.protected_size(m), '\0');
    auto* p = reinterpret_cast<uint8_t*>(b.data());
    for (size_t k = 0; k < m; ++k)
        p[8 + k] = uint8_t(k * 31 + i);
    const size_t total = s.protect_begin(p, m);
    EXPECT_EQ(total, b.size());
    s.protect_end(p, total, lane);
    return b;
}

TEST(sa_lanes, a_packet_sealed_in_any_lane_opens_with_unprotect_and_back) {
    for (bool auth_only : {false, true}) {
        lane_pair s('\x42', auth_only);
        for (unsigned lane = 0; lane < sa::max_lanes; ++lane)
            for (size_t m :
                 {size_t(0), size_t(1), size_t(15), size_t(16), size_t(17), size_t(1400)}) {
                const uint32_t seq = s.tx.tx_seq();
                bytes w = seal_in_lane(s.tx, m, lane, uint8_t(lane));
                EXPECT_EQ(load_be32(w.data()), 0x01020304u);
                EXPECT_EQ(load_be32(w.data() + 4), seq);
                ASSERT_TRUE(s.rx.unprotect(w)) << lane << " " << m << " " << auth_only;
                ASSERT_EQ(w.size(), 8 + m);
                for (size_t k = 0; k < m; ++k)
                    ASSERT_EQ(uint8_t(w[8 + k]), uint8_t(k * 31 + lane));
                // And the other way: protect() on one side, open() in a lane and accept() on the
                // other.
                bytes back(8, '\0');
                back.append(m, char(lane));
                s.tx.protect(back);
                uint32_t got_seq = 0;
                const size_t end = s.rx.open(reinterpret_cast<uint8_t*>(back.data()), back.size(),
                                             (lane + 1) % sa::max_lanes, got_seq);
                ASSERT_EQ(end, 8 + m);
                EXPECT_EQ(got_seq, load_be32(back.data() + 4));
                EXPECT_TRUE(s.rx.accept(got_seq));
                EXPECT_EQ(back.substr(8, m), bytes(m, char(lane)));
            }
    }
}

// Packets sealed together (their encryption interleaved) are byte for byte the packets sealed one
// at a time, whatever their lengths and however many (more than one interleaved group), and open.
TEST(sa_lanes, packets_sealed_together_are_the_packets_sealed_one_by_one) {
    for (bool auth_only : {false, true}) {
        lane_pair s('\x37', auth_only);
        const size_t lens[] = {1400, 0, 1, 15, 16, 17, 1400, 1400, 64, 1400, 700};
        std::vector<bytes> alone, together;
        for (size_t i = 0; i < std::size(lens); ++i) {
            bytes b(s.tx.protected_size(lens[i]), '\0');
            auto* p = reinterpret_cast<uint8_t*>(b.data());
            for (size_t k = 0; k < lens[i]; ++k)
                p[8 + k] = uint8_t(k * 7 + i);
            s.tx.protect_begin(p, lens[i]);
            alone.push_back(b);
            together.push_back(b);
        }
        std::vector<uint8_t*> ptrs;
        std::vector<size_t> totals;
        for (size_t i = 0; i < alone.size(); ++i) {
            s.tx.protect_end(reinterpret_cast<uint8_t*>(alone[i].data()), alone[i].size(), 2);
            ptrs.push_back(reinterpret_cast<uint8_t*>(together[i].data()));
            totals.push_back(together[i].size());
        }
        s.tx.protect_end_many(ptrs.data(), totals.data(), unsigned(ptrs.size()), 3);
        for (size_t i = 0; i < alone.size(); ++i) {
            SCOPED_TRACE(testing::Message() << "packet " << i << " auth_only " << auth_only);
            ASSERT_EQ(together[i], alone[i]);
            ASSERT_TRUE(s.rx.unprotect(together[i]));
            EXPECT_EQ(together[i].size(), 8 + lens[i]);
        }
    }
}

// Two packets opened together give what open() gives each alone: both good, either forged, one
// cut short, the two of different lengths.
TEST(sa_lanes, open_pair_opens_and_refuses_as_open_does) {
    struct row {
        const char* what;
        size_t len0, len1;
        int forge;   // -1 none, else the packet whose MAC is damaged
        int shorten; // -1 none, else the packet cut by 5 bytes
    };
    const row rows[] = {
        {"both good", 1400, 1400, -1, -1},    {"different lengths", 1400, 3, -1, -1},
        {"first forged", 1400, 1400, 0, -1},  {"second forged", 64, 1400, 1, -1},
        {"first cut short", 1400, 17, -1, 0}, {"second cut short", 1400, 1400, -1, 1},
    };
    for (bool auth_only : {false, true})
        for (const row& r : rows) {
            SCOPED_TRACE(testing::Message() << r.what << ", auth_only " << auth_only);
            lane_pair s('\x55', auth_only);
            bytes pair[2] = {seal_in_lane(s.tx, r.len0, 0, 1), seal_in_lane(s.tx, r.len1, 0, 2)};
            if (r.forge >= 0)
                pair[r.forge][pair[r.forge].size() - 1] ^= 1;
            if (r.shorten >= 0)
                pair[r.shorten].resize(pair[r.shorten].size() - 5);
            bytes alone[2] = {pair[0], pair[1]};
            uint32_t seq[2] = {}, want_seq[2] = {};
            size_t end[2] = {}, want_end[2] = {};
            for (int k = 0; k < 2; ++k)
                want_end[k] = s.rx.open(reinterpret_cast<uint8_t*>(alone[k].data()),
                                        alone[k].size(), 1, want_seq[k]);
            uint8_t* const p[2] = {reinterpret_cast<uint8_t*>(pair[0].data()),
                                   reinterpret_cast<uint8_t*>(pair[1].data())};
            const size_t n[2] = {pair[0].size(), pair[1].size()};
            s.rx.open_pair(p, n, 4, seq, end);
            for (int k = 0; k < 2; ++k) {
                const bool good = r.forge != k && r.shorten != k;
                EXPECT_EQ(end[k] != 0, good) << "packet " << k;
                EXPECT_EQ(end[k], want_end[k]) << "packet " << k;
                if (good) {
                    EXPECT_EQ(seq[k], want_seq[k]);
                    EXPECT_EQ(pair[k].substr(0, end[k]), alone[k].substr(0, want_end[k]));
                }
            }
        }
}

// What damage does to a packet, and that open() refuses whatever unprotect() refuses.
TEST(sa_lanes, open_refuses_what_unprotect_refuses) {
    struct row {
        const char* what;
        size_t at; // byte to flip (from the end when from_end)
        bool from_end;
        size_t cut; // bytes cut off the end
    };
    const row rows[] = {
        {"spi word", 0, false, 0},
        {"sequence number", 5, false, 0},
        {"first cipher block", 9, false, 0},
        {"last cipher block", 30, true, 0},
        {"IV", 20, true, 0},
        {"MAC", 1, true, 0},
        {"one byte short", 0, false, 1},
        {"one block short", 0, false, 16},
        {"only a header", 0, false, 8 + 32 + 16 + 12 - 8},
    };
    for (const row& r : rows) {
        lane_pair s;
        bytes w = seal_in_lane(s.tx, 40, 3, 7);
        if (r.cut)
            w.resize(w.size() - r.cut);
        else
            w[r.from_end ? w.size() - r.at : r.at] ^= 0x10;
        bytes copy = w;
        uint32_t seq = 0;
        EXPECT_EQ(s.rx.open(reinterpret_cast<uint8_t*>(w.data()), w.size(), 2, seq), 0u) << r.what;
        EXPECT_FALSE(s.rx.unprotect(copy)) << r.what;
    }
}

TEST(sa_lanes, accept_keeps_the_window_of_unprotect) {
    lane_pair s;
    // In the order the packets come: newer numbers, a repeat, the window's far edge and beyond.
    struct row {
        uint32_t seq;
        bool accepted;
    };
    const row rows[] = {
        {2000, true}, {2000, false}, {1041, true}, {1040, false}, {1999, true},
        {2001, true}, {1041, false}, {3000, true}, {2041, true},  {2040, false},
    };
    uint64_t drops = 0;
    for (const row& r : rows) {
        EXPECT_EQ(s.rx.accept(r.seq), r.accepted) << r.seq;
        drops += !r.accepted;
        EXPECT_EQ(s.rx.replay_drops(), drops);
    }
    EXPECT_EQ(s.rx.rx_seq(), 2041u);
}

TEST(sa_lanes, new_keys_give_new_lanes_and_a_new_generation) {
    lane_pair s;
    const uint64_t g = s.tx.generation();
    sa other(group(), true);
    EXPECT_NE(other.generation(), g);
    s.tx.set_keys(keymat('\x43'));
    EXPECT_NE(s.tx.generation(), g);
    s.tx.ensure_lanes(sa::max_lanes);
    sa fresh(group(), false);
    fresh.set_keys(keymat('\x43'));
    fresh.set_remote_spi(0x01020304);
    for (unsigned lane = 1; lane < sa::max_lanes; ++lane) {
        bytes w = seal_in_lane(s.tx, 100, lane, 1);
        bytes old = w;
        EXPECT_TRUE(fresh.unprotect(w)) << "lane " << lane << " sealed under the new key";
        EXPECT_FALSE(s.rx.unprotect(old)) << "lane " << lane << " still had the old key";
    }
}

// Every lane in a thread of its own, all on one association at once (ThreadSanitizer watches).
TEST(sa_lanes, lanes_seal_and_open_at_once_on_their_own_threads) {
    lane_pair s;
    constexpr unsigned per_lane = 200;
    const unsigned lanes = 4;
    std::vector<std::vector<bytes>> sealed(lanes);
    for (unsigned l = 0; l < lanes; ++l)
        for (unsigned i = 0; i < per_lane; ++i) {
            bytes b(s.tx.protected_size(300), '\0');
            std::fill(b.begin() + 8, b.begin() + 308, char(l * 50 + i % 50));
            s.tx.protect_begin(reinterpret_cast<uint8_t*>(b.data()), 300);
            sealed[l].push_back(std::move(b));
        }
    std::vector<int> opened(lanes, 0);
    {
        std::vector<std::jthread> threads;
        for (unsigned l = 0; l < lanes; ++l)
            threads.emplace_back([&, l] {
                for (bytes& b : sealed[l]) {
                    auto* p = reinterpret_cast<uint8_t*>(b.data());
                    s.tx.protect_end(p, b.size(), l);
                    bytes c = b;
                    uint32_t seq;
                    if (s.rx.open(reinterpret_cast<uint8_t*>(c.data()), c.size(), l, seq) == 308 &&
                        c.substr(8, 300) == bytes(300, char(l * 50 + (seq - 1) % per_lane % 50)))
                        ++opened[l];
                }
            });
    }
    for (unsigned l = 0; l < lanes; ++l)
        EXPECT_EQ(opened[l], int(per_lane)) << l;
}

} // namespace
} // namespace tv
