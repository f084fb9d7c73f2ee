// Byte layouts of the integer, count and blob encoders, and where a failed read leaves the cursor.
#include "foundation/bytes.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <new>
#include <random>
#include <thread>

namespace tv {
namespace {

// Checks the wire format in both directions: values are encoded and compared with literal bytes,
// then read back through a msg_reader whose position shows how much each read took. Counts have
// two forms, chosen by a per-thread switch that count_form_scope changes for its lifetime, and
// blobs and lists use counts as their length prefix. Reads that must fail are checked for the
// parser::err they throw and for where the cursor stops, since a caller that catches the error
// continues from there.
bytes hex(std::initializer_list<int> v) {
    bytes b;
    for (int c : v)
        b.push_back(static_cast<char>(c));
    return b;
}

// One value and its exact encoding, used as the expected output of the writer and as the reader's
// input.
struct count_case {
    uint32_t value;
    bytes wire;
};

TEST(count_codec, writes_and_reads_the_seven_bit_groups) {
    // Low seven bits go first, and the top bit of a byte says another follows: 300 is 2 * 128 +
    // 44, so 44 | 0x80 gives 0xac, then 0x02. The other rows sit on both sides of the points where
    // a group is added.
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

TEST(count_codec, values_from_two_to_the_28_write_five_groups_no_reader_accepts) {
    // The smallest and the largest five-group values. The writer does not refuse them; the error
    // appears only on reading.
    for (uint32_t v : {1u << 28, 0xffffffffu}) {
        bytes b;
        put_count(b, v);
        EXPECT_EQ(b.size(), 5u);
        msg_reader r(b);
        EXPECT_THROW(get_count(r), parser::err);
    }
    bytes max;
    put_count(max, 0xffffffffu);
    // Four groups carry 28 bits, which leaves four set bits for the fifth byte, 0x0f.
    EXPECT_EQ(max, hex({0xff, 0xff, 0xff, 0xff, 0x0f}));
}

TEST(count_codec, round_trips_random_values_below_two_to_the_28) {
    std::mt19937 rng(7);
    // All values share one buffer, so a read that takes a byte too many or too few also upsets the
    // values after it.
    bytes b;
    std::vector<uint32_t> values;
    for (int i = 0; i < 2000; ++i) {
        // Spread over every group length, not just the largest.
        uint32_t v = rng() >> (4 + rng() % 28);
        values.push_back(v);
        put_count(b, v);
    }
    msg_reader r(b);
    for (uint32_t v : values)
        ASSERT_EQ(get_count(r), v);
    EXPECT_TRUE(r.at_end());
}

// Each failing read throws parser::err and leaves the cursor where the codec says: integers
// untouched, a count behind the groups it took, a blob behind its count.
enum class op { u8, u16, u32, count, blob };

struct failing_read {
    const char* what;
    bytes input;
    // Non-zero in some rows so that a cursor left in place differs from one reset to the start.
    uint32_t skip; // bytes consumed before the failing read
    op read;
    // Counted from the start of the input, skipped bytes included.
    uint32_t pos_after;
};

TEST(reader, failed_reads_throw_and_leave_the_position_as_specified) {
    // An overlong count is consumed up to its ending byte before it is refused: the seven-group
    // row stops at 7, with 0x42 still unread. A blob whose count is valid but too large stops just
    // behind that count, so 0x05 with two bytes left ends at 1.
    const failing_read cases[] = {
        {"u8 at the end", hex({}), 0, op::u8, 0},
        {"u16 with one byte left", hex({9, 1}), 1, op::u16, 1},
        {"u32 with three bytes left", hex({9, 1, 2, 3}), 1, op::u32, 1},
        {"empty count", hex({}), 0, op::count, 0},
        {"count whose last byte announces more", hex({0x80}), 0, op::count, 1},
        {"truncated two-group count", hex({0xff, 0xff}), 0, op::count, 2},
        {"five groups", hex({0x80, 0x80, 0x80, 0x80, 0x01}), 0, op::count, 5},
        {"what 2^32-1 writes", hex({0xff, 0xff, 0xff, 0xff, 0x0f, 0x42}), 0, op::count, 5},
        {"seven groups stay consumed", hex({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01, 0x42}), 0,
         op::count, 7},
        {"blob longer than the rest", hex({0x05, 'a', 'b'}), 0, op::blob, 1},
        {"blob of 2^28-1 with three bytes left", hex({0xff, 0xff, 0xff, 0x7f, 'x', 'y', 'z'}), 0,
         op::blob, 4},
        {"blob with a malformed count", hex({0x80, 0x80, 0x80, 0x80, 0x01, 'a'}), 0, op::blob, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        msg_reader r(c.input);
        r.skip(c.skip);
        bytes out = "kept";
        switch (c.read) {
        case op::u8:
            EXPECT_THROW(get_u8(r), parser::err);
            break;
        case op::u16:
            EXPECT_THROW(get_u16(r), parser::err);
            break;
        case op::u32:
            EXPECT_THROW(get_u32(r), parser::err);
            break;
        case op::count:
            EXPECT_THROW(get_count(r), parser::err);
            break;
        case op::blob:
            EXPECT_THROW(get_blob(r, out), parser::err);
            EXPECT_EQ(out, "kept"); // nothing copied
            break;
        }
        EXPECT_EQ(r.pos(), c.pos_after);
    }
}

TEST(count_codec, a_long_run_of_continuation_bytes_is_rejected) {
    // Accumulating every group would shift by thousands of bits (undefined; caught under UBSan).
    bytes b(10000, static_cast<char>(0x80));
    // This byte ends the run, so the read fails because of the count's length and not because the
    // input ran out.
    b.push_back(0x01);
    msg_reader r(b);
    EXPECT_THROW(get_count(r), parser::err);
    EXPECT_TRUE(r.at_end());
}

TEST(count_codec, two_byte_form_while_the_switch_is_off) {
    bytes b;
    {
        // The inner block bounds the scope's lifetime; the checks after it need the switch
        // restored.
        count_form_scope old_form(false);
        // Two bytes hold only the low 16 bits: 65537 is 0x10001, written as 0x0001 and read back
        // as 1. No error reports the loss.
        put_count(b, 65537);
        put_count(b, 300);
        EXPECT_EQ(b, hex({0x00, 0x01, 0x01, 0x2c}));
        msg_reader r(b);
        EXPECT_EQ(get_count(r), 1u);
        EXPECT_EQ(get_count(r), 300u);
        bytes blob;
        put_blob(blob, "abc");
        EXPECT_EQ(blob, hex({0x00, 0x03, 'a', 'b', 'c'}));
    }
    EXPECT_TRUE(compact_counts);
    bytes after;
    put_count(after, 300);
    EXPECT_EQ(after, hex({0xac, 0x02}));
}

TEST(count_codec, switch_is_restored_whatever_a_decoder_throws) {
    const std::function<void()> failures[] = {
        [] {
            // A lone byte is too short for the two-byte form but would be a valid compact count of
            // 1, so this throws only while the switch is off.
            msg_reader r(std::string_view("\x01", 1));
            get_count(r);
        },
        [] { throw std::bad_alloc(); },
    };
    for (const auto& fail : failures) {
        try {
            // Declared inside the try block, so unwinding destroys it before a handler runs.
            // Restoring therefore does not depend on the exception's type, which is why one
            // failure is not a parser::err.
            count_form_scope old_form(false);
            ASSERT_FALSE(compact_counts);
            fail();
            FAIL() << "the decoder must throw";
        } catch (const parser::err&) {
        } catch (const std::bad_alloc&) {
        }
        EXPECT_TRUE(compact_counts);
    }
}

TEST(count_codec, old_form_on_one_thread_leaves_other_threads_compact) {
    // The first promise says the other thread's scope is in force, the second lets that thread
    // leave it. Between the two, this thread encodes while the old form is surely active over
    // there.
    std::promise<void> entered, done;
    std::thread old_form_user([&] {
        count_form_scope old_form(false);
        entered.set_value();
        done.get_future().wait();
    });
    entered.get_future().wait();
    bytes b;
    put_count(b, 300);
    done.set_value();
    old_form_user.join();
    EXPECT_EQ(b, hex({0xac, 0x02}));
}

TEST(int_codec, big_endian_integers) {
    bytes b;
    put_u8(b, 0x01);
    put_u16(b, 0x0203);
    put_u32(b, 0x04050607);
    // A value with its top bit set, which a signed step in the encoder or decoder could spoil.
    put_u32(b, 0xfffffffe);
    EXPECT_EQ(b, hex({1, 2, 3, 4, 5, 6, 7, 0xff, 0xff, 0xff, 0xfe}));
    msg_reader r(b);
    EXPECT_EQ(get_u8(r), 1);
    EXPECT_EQ(get_u16(r), 0x0203);
    EXPECT_EQ(get_u32(r), 0x04050607u);
    EXPECT_EQ(get_u32(r), 0xfffffffeu);
    EXPECT_TRUE(r.at_end());
}

TEST(blob_codec, blobs_and_lists) {
    bytes b;
    put_blob(b, "");
    EXPECT_EQ(b, hex({0x00}));
    bytes l;
    put_str_list(l, std::initializer_list<std::string_view>{});
    EXPECT_EQ(l, hex({0x00}));

    bytes two;
    put_str_list(two, std::initializer_list<std::string_view>{"ab", "c"});
    // A list is its element count followed by each string as a blob with its own count.
    EXPECT_EQ(two, hex({0x02, 0x02, 'a', 'b', 0x01, 'c'}));

    bytes big(200, 'z');
    bytes framed;
    put_blob(framed, big);
    // 200 is 128 + 72, so the prefix takes two bytes: 72 | 0x80 is 0xc8, then 0x01.
    EXPECT_EQ(framed.substr(0, 2), hex({0xc8, 0x01}));
    msg_reader r(framed);
    bytes out = "replaced, not appended to";
    get_blob(r, out);
    EXPECT_EQ(out, big);
    EXPECT_TRUE(r.at_end());
}

} // namespace
} // namespace tv
