// Per-peer settings records: lookup, the record form of the service link and the file form.
#include "foundation/config.h"
#include "foundation/log.h"

#include <gtest/gtest.h>

namespace tv {
namespace {

// Checks the two byte forms of a per-peer record and the config lookup that creates records. One
// sample record is encoded in both forms and compared byte by byte, then cut short, altered or
// given out-of-range values and decoded again. The record form goes through put_peer_info and
// msg_reader, and short input raises an exception; the file form is parsed by calls that return
// false instead. Both hold the same fields in a different order, so the bytes of one cannot be
// read as the other. The lookup tests each use their own config but read the log through the
// shared log_history().
peer_info sample() {
    peer_info p;
    p.text = "bob";
    p.label_type = 3;
    p.label_format = "$NICK";
    p.blocked = true;
    p.values[0] = 1;
    p.values[1] = 2;
    p.values[2] = 300;
    p.values[3] = 0x1000;
    return p;
}

TEST(peer_info_forms, record_form_has_its_exact_layout) {
    bytes b;
    put_peer_info(b, sample());
    // The literal is split after \x03 because a hex escape swallows the hex digits that follow it,
    // and the b of bob is one. The length, 28 bytes, is given because the data holds zero bytes
    // and would otherwise end at the first. Numbers are stored high byte first: 300 is 00 00 01
    // 2c.
    const bytes expected("\x03"
                         "bob"
                         "\x03"
                         "\x05"
                         "$NICK"
                         "\x01"
                         "\x00\x00\x00\x01"
                         "\x00\x00\x00\x02"
                         "\x00\x00\x01\x2c"
                         "\x00\x00\x10\x00",
                         1 + 3 + 1 + 1 + 5 + 1 + 16);
    EXPECT_EQ(b, expected);
    msg_reader r(b);
    EXPECT_EQ(get_peer_info(r), sample());
    // A reader that stopped early would leave bytes to be taken for the next field of a message.
    EXPECT_TRUE(r.at_end());
}

TEST(peer_info_forms, file_form_puts_blocked_before_the_label_type) {
    EXPECT_EQ(peer_info_file_record(sample()), bytes("\x03"
                                                     "bob"
                                                     "\x01"
                                                     "\x03"
                                                     "\x05"
                                                     "$NICK"
                                                     "\x00\x00\x00\x01"
                                                     "\x00\x00\x00\x02"
                                                     "\x00\x00\x01\x2c"
                                                     "\x00\x00\x10\x00",
                                                     1 + 3 + 1 + 1 + 1 + 5 + 16));
    // The key is written as eight hex digits, then come a space, the file record in lower-case hex
    // and a newline.
    EXPECT_EQ(peer_info_line(0x05010203, sample()),
              "05010203 03626f62010305244e49434b00000001000000020000012c00001000\n");
}

TEST(peer_info_forms, a_short_record_raises_the_codec_error_at_every_length) {
    bytes b;
    put_peer_info(b, sample());
    // Both forms take 28 bytes, so n from 0 to 27 cuts either one at every place, the empty input
    // included.
    for (size_t n = 0; n < b.size(); ++n) {
        SCOPED_TRACE(n);
        msg_reader r(std::string_view(b).substr(0, n));
        EXPECT_THROW(get_peer_info(r), parser::err);
        peer_info out;
        EXPECT_FALSE(
            parse_peer_info_file_record(peer_info_file_record(sample()).substr(0, n), out));
    }
}

struct clamp_case {
    const char* what;
    uint8_t label_type;
    uint32_t values[4];
    // record form (service link): values zeroed or kept, label type after
    bool record_zeroes;
    uint8_t record_type;
    // file form: record kept or dropped, label type after
    bool file_keeps;
    uint8_t file_type;
};

TEST(peer_info_forms, the_two_forms_clamp_differently) {
    // The record form refuses none of these: one value out of range sets all four to 0. The file
    // form drops the record for a negative or too small value, yet keeps 5000 unchanged. Zero
    // passes in both, though 299 and 119 do not. Label type 4 survives the record form but becomes
    // 0 in the file form; 5 becomes 0 in both.
    const clamp_case cases[] = {
        {"all in range", 2, {5, 6, 4096, 4096}, false, 2, true, 2},
        {"third 5000", 1, {0, 0, 5000, 0}, true, 1, true, 1},
        {"fourth 5000", 1, {0, 0, 0, 5000}, true, 1, true, 1},
        {"third 299", 1, {0, 0, 299, 0}, true, 1, false, 0},
        {"fourth 119", 1, {0, 0, 0, 119}, true, 1, false, 0},
        {"first negative", 1, {0xFFFFFFFF, 0, 0, 0}, true, 1, false, 0},
        {"second negative", 1, {0, 0x80000000, 0, 0}, true, 1, false, 0},
        {"zero sizes", 1, {7, 8, 0, 0}, false, 1, true, 1},
        {"label type 4", 4, {0, 0, 0, 0}, false, 4, true, 0},
        {"label type 5", 5, {0, 0, 0, 0}, false, 0, true, 0},
        {"label type 255", 255, {0, 0, 0, 0}, false, 0, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        peer_info p;
        p.text = "x";
        p.label_type = c.label_type;
        std::copy(c.values, c.values + 4, p.values);

        bytes b;
        put_peer_info(b, p);
        msg_reader r(b);
        peer_info got = get_peer_info(r);
        EXPECT_EQ(got.label_type, c.record_type);
        EXPECT_EQ(got.text, "x");
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(got.values[i], c.record_zeroes ? 0 : c.values[i]);

        peer_info f;
        EXPECT_EQ(parse_peer_info_file_record(peer_info_file_record(p), f), c.file_keeps);
        if (c.file_keeps) {
            EXPECT_EQ(f.label_type, c.file_type);
            for (int i = 0; i < 4; ++i)
                EXPECT_EQ(f.values[i], c.values[i]);
        }
    }
}

TEST(peer_info_forms, any_non_zero_blocked_byte_is_true) {
    bytes b;
    put_peer_info(b, sample());
    // Offset 11 is the blocked byte: it follows a length byte, 3 bytes of text, the label type,
    // another length byte and 5 bytes of format.
    b[1 + 3 + 1 + 1 + 5] = '\x7f';
    msg_reader r(b);
    EXPECT_TRUE(get_peer_info(r).blocked);
}

TEST(peer_info_forms, file_lines_with_bad_text_are_skipped) {
    const char* lines[] = {
        "05010203",          // no value
        "0501020g 00",       // key is no hex number
        "05010203 0",        // odd number of digits
        "05010203 zz",       // not hex
        "05010203 03626f62", // record runs short
        "05010203 03626f62010305244e49434b00000001000000020000012c0000100000", // a byte left over
    };
    for (const char* line : lines) {
        SCOPED_TRACE(line);
        uint32_t addr = 0;
        peer_info p;
        EXPECT_FALSE(parse_peer_info_line(line, addr, p));
    }
    uint32_t addr = 0;
    peer_info p;
    // Upper-case digits and a trailing carriage return are accepted, though peer_info_line writes
    // neither.
    ASSERT_TRUE(parse_peer_info_line(
        "05010203 03626F62010305244E49434B00000001000000020000012C00001000\r", addr, p));
    EXPECT_EQ(addr, 0x05010203u);
    EXPECT_EQ(p, sample());
}

TEST(peer_info_lookup, a_new_record_is_filled_from_the_default_and_logged_once) {
    config c;
    c.default_peer_info.blocked = true;
    c.default_peer_info.label_format = "fmt";
    peer_info& p = c.lookup_peer_info(0x05010203, false);
    EXPECT_TRUE(p.blocked);
    EXPECT_EQ(p.label_type, 0);
    EXPECT_EQ(p.label_format, "fmt");
    EXPECT_FALSE(p.temporary);
    EXPECT_TRUE(c.save_requested);
    EXPECT_TRUE(c.peers_changed);
    std::string log = log_history();
    // The address prints its high byte first. The space before the newline stays even when no
    // "(temp)" follows it.
    EXPECT_NE(log.find("added 5.1.2.3 info \n"), std::string::npos);

    // p refers to the stored record, so the next lookup must show this edit; filling the record
    // from the default again would lose it.
    p.text = "changed";
    peer_info& again = c.lookup_peer_info(0x05010203, true);
    EXPECT_EQ(&again, &p);
    EXPECT_EQ(again.text, "changed");
    // Asking with true does not turn a record that is already kept into a temporary one.
    EXPECT_FALSE(again.temporary);
    EXPECT_EQ(log_history(), log);
}

TEST(peer_info_lookup, a_temporary_record_requests_no_save) {
    config c;
    peer_info& p = c.lookup_peer_info(0x05010204, true);
    EXPECT_TRUE(p.temporary);
    EXPECT_FALSE(c.save_requested);
    EXPECT_FALSE(c.peers_changed);
    EXPECT_NE(log_history().find("added 5.1.2.4 info (temp)\n"), std::string::npos);
}

TEST(peer_info_lookup, a_record_that_arrived_unfilled_is_filled_at_its_next_lookup) {
    config c;
    c.default_peer_info.label_format = "default";
    peer_info unfilled;
    unfilled.text = "from the link";
    // Stored in the map directly, so no lookup has filled it from the default yet.
    c.peer_infos[0x05000009] = unfilled;
    EXPECT_EQ(c.lookup_peer_info(0x05000009, false).label_format, "default");
    EXPECT_EQ(c.peer_infos[0x05000009].label_type, 0);
}

} // namespace
} // namespace tv
