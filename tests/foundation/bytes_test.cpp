// Byte layouts of the integer, count and blob encoders.
#include "foundation/bytes.h"

#include <gtest/gtest.h>

namespace tv {
namespace {

bytes hex(std::initializer_list<int> v) {
    bytes b;
    for (int c : v)
        b.push_back(static_cast<char>(c));
    return b;
}

struct count_case {
    uint32_t value;
    bytes wire;
};

TEST(count_codec, writes_and_reads_the_seven_bit_groups) {
    const count_case cases[] = {
        {0, hex({0x00})},
        {127, hex({0x7f})},
        {128, hex({0x80, 0x01})},
        {300, hex({0xac, 0x02})},
        {16383, hex({0xff, 0x7f})},
        {16384, hex({0x80, 0x80, 0x01})},
        {(1u << 28) - 1, hex({0xff, 0xff, 0xff, 0x7f})},
    };
    for (const auto& c : cases) {
        bytes b;
        put_count(b, c.value);
        EXPECT_EQ(b, c.wire) << c.value;
        msg_reader r(b);
        EXPECT_EQ(get_count(r), c.value);
        EXPECT_TRUE(r.at_end());
    }
}

TEST(count_codec, rejects_five_groups_and_a_short_count) {
    const bytes bad[] = {
        hex({0x80, 0x80, 0x80, 0x80, 0x01}), // five groups
        hex({0xff, 0xff, 0xff, 0xff, 0x0f}), // what 2^32-1 writes
        hex({0x80}),                         // last byte still announces another
        hex({}),
    };
    for (const auto& b : bad) {
        msg_reader r(b);
        EXPECT_THROW(get_count(r), parser::err);
    }
    bytes five;
    put_count(five, 0xffffffffu);
    EXPECT_EQ(five.size(), 5u);
}

TEST(count_codec, two_byte_form_while_the_switch_is_off) {
    bytes b;
    {
        count_form_scope old_form(false);
        put_count(b, 65537);
        EXPECT_EQ(b, hex({0x00, 0x01}));
        msg_reader r(b);
        EXPECT_EQ(get_count(r), 1u);
    }
    EXPECT_TRUE(compact_counts);
}

TEST(count_codec, switch_is_restored_when_a_decoder_throws) {
    try {
        count_form_scope old_form(false);
        msg_reader r(std::string_view("\x01", 1));
        get_count(r);
        FAIL() << "a one-byte two-byte count must throw";
    } catch (const parser::err&) {
    }
    EXPECT_TRUE(compact_counts);
}

TEST(int_codec, big_endian_and_position_kept_on_a_short_read) {
    bytes b;
    put_u8(b, 0x01);
    put_u16(b, 0x0203);
    put_u32(b, 0x04050607);
    EXPECT_EQ(b, hex({1, 2, 3, 4, 5, 6, 7}));
    msg_reader r(b);
    EXPECT_EQ(get_u8(r), 1);
    EXPECT_EQ(get_u16(r), 0x0203);
    r.skip(1);
    EXPECT_THROW(get_u32(r), parser::err); // three bytes left
    EXPECT_EQ(r.pos(), 4u);
}

TEST(blob_codec, empty_blob_list_and_short_blob) {
    bytes b;
    put_blob(b, "");
    EXPECT_EQ(b, hex({0x00}));
    bytes l;
    put_str_list(l, std::initializer_list<std::string_view>{});
    EXPECT_EQ(l, hex({0x00}));

    bytes two;
    put_str_list(two, std::initializer_list<std::string_view>{"ab", "c"});
    EXPECT_EQ(two, hex({0x02, 0x02, 'a', 'b', 0x01, 'c'}));

    bytes shortb = hex({0x05, 'a', 'b'});
    msg_reader r(shortb);
    bytes out = "kept";
    EXPECT_THROW(get_blob(r, out), parser::err);
    EXPECT_EQ(out, "kept");
    EXPECT_EQ(r.pos(), 1u); // just behind the count
}

TEST(blob_codec, huge_count_with_three_bytes_left_fails_without_allocating) {
    bytes b = hex({0xff, 0xff, 0xff, 0x7f, 'x', 'y', 'z'});
    msg_reader r(b);
    bytes out;
    EXPECT_THROW(get_blob(r, out), parser::err);
    EXPECT_EQ(out.capacity(), bytes().capacity());
}

} // namespace
} // namespace tv
