// Keystream obfuscation: the header map, pinned wire bytes, round trips and the plain peer.
#include <gtest/gtest.h>

#include <deque>

#include "tests/support/mem_io.h"
#include "transport/obf_io.h"

namespace tv {
namespace {

using test::mem_io_ctl;
using test::recording_sink;

// Seeds handed out by the test's random source, in order (as big-endian 4-byte draws).
std::deque<uint32_t> g_draws;
bool scripted_random(void* out, size_t n) {
    if (g_draws.empty() || n != 4)
        return false;
    store_be32(out, g_draws.front());
    g_draws.pop_front();
    return true;
}

bytes unhex(std::string_view h) {
    bytes out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(char(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    return out;
}

TEST(obf_mix, unmix_inverts_mix) {
    // Every 28-bit seed marked as a header is; a spread sample of them, plus raw 32-bit words.
    for (uint32_t s = 0; s < (1u << 28); s += 4093) {
        ASSERT_EQ(obf_unmix(obf_mix(s | 0x10000000)) & 0x0FFFFFFF, s);
    }
    for (uint32_t s : {0x0FFFFFFFu, 1u, 0x0123456u})
        EXPECT_EQ(obf_unmix(obf_mix(s | 0x10000000)) & 0x0FFFFFFF, s);
    for (uint64_t x = 0; x <= 0xFFFFFFFFull; x += 0x10001 * 97)
        ASSERT_EQ(obf_unmix(obf_mix(uint32_t(x))), uint32_t(x));
}

TEST(obf_mix, generator_is_the_minimal_standard) {
    // 10,000 steps from 1 give 1043618065 (Park and Miller's published check value).
    uint32_t s = 1;
    for (int i = 0; i < 10000; ++i)
        s = obf_next(s);
    EXPECT_EQ(s, 1043618065u);
}

struct obf_fixture : ::testing::Test {
    mem_io_ctl bottom;
    recording_sink sink;
    io* top = nullptr;
    void SetUp() override {
        g_draws.clear();
        top = obf_io_new(bottom.take(), scripted_random);
        top->open(&sink);
    }
    void TearDown() override {
        if (!bottom.st().closed)
            top->close();
    }
};

// Wire bytes computed by an independent model of the header map and keystream.
constexpr const char* seed_0123456_wire = "d2f99cd0434c964f3fc9059716799336392783f70d07b7e442be7f";
constexpr const char* plain_text = "hello, obfuscated world";

TEST_F(obf_fixture, first_write_sends_header_and_masked_bytes) {
    g_draws = {0x0123456};
    EXPECT_EQ(top->write(plain_text), 23u);
    EXPECT_EQ(bottom.st().written, unhex(seed_0123456_wire));
}

TEST_F(obf_fixture, split_writes_give_the_same_bytes_as_one) {
    g_draws = {0x0123456};
    const std::string_view text = plain_text;
    EXPECT_EQ(top->write(text.substr(0, 3)), 3u);
    EXPECT_EQ(top->write(text.substr(3, 5)), 5u);
    EXPECT_EQ(top->write(text.substr(8)), text.size() - 8);
    EXPECT_EQ(bottom.st().written, unhex(seed_0123456_wire));
}

TEST_F(obf_fixture, high_bits_of_the_draw_are_not_part_of_the_seed) {
    g_draws = {0xF0123456};
    top->write(plain_text);
    EXPECT_EQ(bottom.st().written, unhex(seed_0123456_wire));
}

// A seed whose header falls below 0x10000 would be read as a plain peer by the receiver;
// such seeds (and zero) are drawn again.
TEST_F(obf_fixture, seeds_that_look_plain_are_drawn_again) {
    ASSERT_LT(obf_mix(0x233eb | 0x10000000), 0x10000u);
    g_draws = {0, 0x233eb, 0x0123456};
    top->write(plain_text);
    EXPECT_EQ(bottom.st().written, unhex(seed_0123456_wire));
    EXPECT_TRUE(g_draws.empty());
}

TEST_F(obf_fixture, sixteen_unusable_draws_fail_the_stream) {
    g_draws.assign(16, 0x233eb);
    g_draws.push_back(0x0123456); // never reached
    EXPECT_EQ(top->write("x"), 0u);
    ASSERT_EQ(sink.errors.size(), 1u);
    EXPECT_EQ(sink.errors[0], std::make_pair(std::string("obf.oseed"), 0));
    EXPECT_EQ(bottom.st().written, "");
}

TEST_F(obf_fixture, a_lower_io_that_takes_part_of_the_header_reports_zero) {
    g_draws = {0x0123456};
    bottom.st().budget = 3;
    EXPECT_EQ(top->write("abcdef"), 0u);
}

TEST_F(obf_fixture, reads_the_peer_stream_whatever_the_chunking) {
    const bytes wire = unhex(seed_0123456_wire);
    for (size_t chunk = 1; chunk <= wire.size(); ++chunk) {
        mem_io_ctl b;
        recording_sink s;
        io* o = obf_io_new(b.take(), scripted_random);
        o->open(&s);
        b.feed_chunked(wire, chunk);
        EXPECT_EQ(s.joined(), plain_text) << "chunk " << chunk;
        o->close();
    }
}

TEST_F(obf_fixture, a_plain_peer_turns_the_layer_transparent_both_ways) {
    const bytes plain_frame = unhex("000012340102");
    bottom.feed_chunked(plain_frame, 3); // header split 3 + 1
    EXPECT_EQ(sink.joined(), plain_frame);
    bottom.feed("more");
    EXPECT_EQ(sink.joined(), plain_frame + "more");
    EXPECT_EQ(top->write("out"), 3u);
    EXPECT_EQ(bottom.st().written, "out");
}

TEST(obf_io, two_obfuscating_ends_talk_over_any_chunking) {
    for (size_t chunk : {1, 2, 3, 5, 64}) {
        mem_io_ctl a_wire, b_wire;
        recording_sink a_sink, b_sink;
        io* a = obf_io_new(a_wire.take());
        io* b = obf_io_new(b_wire.take());
        a->open(&a_sink);
        b->open(&b_sink);
        bytes big;
        for (int i = 0; i < 3000; ++i)
            big.push_back(char(i * 7));
        a->write("ping ");
        a->write(big);
        b->write("pong");
        EXPECT_EQ(a_wire.st().written.find("ping"), std::string::npos) << "sent in the clear";
        test::pump(a_wire, b_wire, chunk);
        test::pump(b_wire, a_wire, chunk);
        EXPECT_EQ(b_sink.joined(), "ping " + big) << chunk;
        EXPECT_EQ(a_sink.joined(), "pong") << chunk;
        a->close();
        b->close();
    }
}

} // namespace
} // namespace tv
