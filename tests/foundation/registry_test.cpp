// The registry store: typed values, case-insensitive names, hive files shared by processes.
#include "foundation/registry.h"

#include "foundation/oshelp.h"
#include "foundation/process.h"
#include "foundation/text.h"
#include "tests/support/temp_root.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

namespace tv {
namespace {

namespace fs = std::filesystem;
// Tests the registry store from the typed calls down to the text of the hive files. A value
// written through a Reg call ends up in a file under the test's temporary root, the machine hive
// for hklm and the user hive for hkcu, and later reads must find it there by type and by name in
// any letter case. Several tests therefore write through the calls and then read the file itself,
// or hand its text to reg_hive. Two tests run the foundation tool as a second writer on the same
// machine hive. The last two use reg_hive alone, without a file.
constexpr auto hklm = reg_root::local_machine;
constexpr auto hkcu = reg_root::current_user;

// The test framework builds a new fixture for each test, so each gets its own temp_root and finds
// no hive left by an earlier one.
class registry : public ::testing::Test {
protected:
    test::temp_root root;
    std::string machine_hive() const { return root.root() + "/var/lib/tervane/machine.reg"; }
};

// One row: how the value is written, and what a typed read of it gives.
struct typed_row {
    const char* name;
    std::function<bool()> write;
    std::function<bool(std::string&)> read; // the read, with what it returned as text
    bool ok;
    // Compared only when ok is true; what a failed read leaves in its output is not checked.
    std::string expect;
};

// A dword is held as four bytes, low byte first: 5 becomes 05 00 00 00. The cast to char keeps the
// low eight bits of each shift.
bytes le32(uint32_t v) { return bytes{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }

TEST_F(registry, typed_reads_accept_only_their_type_and_range) {
    const std::string_view k = vendor_key;
    auto dword = [&](std::string& out) {
        uint32_t v = 0;
        bool r = RegReadDword(hkcu, k, "v", v);
        out = std::to_string(v);
        return r;
    };
    auto boolean = [&](std::string& out) {
        bool v = false;
        bool r = RegReadBool(hkcu, k, "v", v);
        out = v ? "true" : "false";
        return r;
    };
    auto word = [&](std::string& out) {
        uint16_t v = 0;
        bool r = RegReadWord(hkcu, k, "v", v);
        out = std::to_string(v);
        return r;
    };
    auto binary = [&](std::string& out) { return RegReadBinary(hkcu, k, "v", out); };
    auto str = [&](std::string& out) { return RegReadStr(hkcu, k, "v", out); };
    // Reads the stored data by its type number, without the cut at the first zero that the string
    // read makes.
    auto raw_sz = [&](std::string& out) { return RegReadValue(hkcu, k, "v", reg_sz, out); };
    // The inner lambda copies v, because it runs after the outer call has returned and a reference
    // to the parameter would dangle.
    auto write_dword = [&](uint32_t v) { return [=] { return RegWriteDword(hkcu, k, "v", v); }; };
    auto write_raw = [&](uint32_t type, bytes data) {
        return [=] { return RegWriteValue(hkcu, k, "v", type, data); };
    };
    // The stored type must match, not just the size: four bytes stored as binary are no dword, and
    // neither is a dword of three bytes. Range is checked as well: a bool takes 0 or 1, a word
    // stops at 65535, and binary data stops at 32768 bytes. The last row removes the value that
    // the row before it wrote, so its own write step succeeds.
    const typed_row rows[] = {
        {"dword", write_dword(5), dword, true, "5"},
        {"four-byte binary as dword", write_raw(reg_binary, le32(5)), dword, false, ""},
        {"three-byte dword", write_raw(reg_dword, bytes(3, '\1')), dword, false, ""},
        {"bool 1", write_dword(1), boolean, true, "true"},
        {"bool 0", write_dword(0), boolean, true, "false"},
        {"bool 2", write_dword(2), boolean, false, ""},
        {"word 65535", write_dword(65535), word, true, "65535"},
        {"word 65536", write_dword(65536), word, false, ""},
        {"binary of 32768 bytes", write_raw(reg_binary, bytes(32768, 'b')), binary, true,
         bytes(32768, 'b')},
        {"binary of 32769 bytes", write_raw(reg_binary, bytes(32769, 'b')), binary, false, ""},
        {"string as binary", [&] { return RegWriteStr(hkcu, k, "v", "abc"); }, binary, false, ""},
        {"string cut at a zero", write_raw(reg_sz, bytes("ab\0cd", 5)), str, true, "ab"},
        {"string with its terminator", write_raw(reg_sz, bytes("abc\0", 4)), raw_sz, true, "abc"},
        {"string without terminator", write_raw(reg_sz, "abc"), raw_sz, true, "abc"},
        {"missing", [&] { return RegRemoveValue(hkcu, k, "v"); }, dword, false, ""},
    };
    // Removing a missing value returns false, so the value is created first; a row that removes it
    // then works even at the head of the table.
    ASSERT_TRUE(RegWriteDword(hkcu, k, "v", 0));
    for (const typed_row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(row.write());
        std::string got;
        ASSERT_EQ(row.read(got), row.ok);
        if (row.ok) {
            EXPECT_EQ(got, row.expect);
        }
    }
}

TEST_F(registry, wide_and_narrow_text_round_trip) {
    // The text mixes two-byte UTF-8 letters, a character that needs a surrogate pair in UTF-16,
    // and a backslash, quotes and a newline, which the line-based hive file has to escape.
    const std::u16string wide = u"Gr\u00fc\u00dfe \U0001F600 \\ \"q\"\nline";
    ASSERT_TRUE(RegWriteWstr(hklm, vendor_key, "Profile", wide));
    std::u16string w;
    ASSERT_TRUE(RegReadWstr(hklm, vendor_key, "Profile", w));
    EXPECT_EQ(w, wide);
    std::string narrow;
    ASSERT_TRUE(RegReadStr(hklm, vendor_key, "Profile", narrow));
    // Split before the e, which the escape \x9f would otherwise take as one more hex digit.
    EXPECT_EQ(narrow, "Gr\xc3\xbc\xc3\x9f"
                      "e \xf0\x9f\x98\x80 \\ \"q\"\nline");
}

// Broken text in a hive reads as it does everywhere else in the client: one U+FFFD for each broken
// sequence, and a lone surrogate written wide is stored as U+FFFD.
TEST_F(registry, broken_text_converts_as_the_rest_of_the_client) {
    // e2 82 starts a three-byte sequence that the b cuts short, and ff cannot start one. Each
    // gives a single U+FFFD, so the five bytes become four wide characters.
    const std::string narrow = "a\xe2\x82"
                               "b\xff";
    ASSERT_TRUE(RegWriteStr(hklm, vendor_key, "Broken", narrow));
    std::u16string w;
    ASSERT_TRUE(RegReadWstr(hklm, vendor_key, "Broken", w));
    EXPECT_EQ(w, utf8_to_wide(narrow));
    EXPECT_EQ(w, u"a\uFFFDb\uFFFD");

    const std::u16string lone = u"x" + std::u16string(1, char16_t(0xD800)) + u"y";
    ASSERT_TRUE(RegWriteWstr(hklm, vendor_key, "Lone", lone));
    std::string stored;
    ASSERT_TRUE(RegReadStr(hklm, vendor_key, "Lone", stored));
    EXPECT_EQ(stored, "x\xef\xbf\xbdy");
}

TEST_F(registry, key_and_value_names_ignore_case_and_keep_their_first_spelling) {
    ASSERT_TRUE(RegWriteDword(hkcu, "Software\\Coravell Linkworks\\Tervane", "Identity", 1));
    ASSERT_TRUE(RegWriteDword(hkcu, "SOFTWARE\\coravell linkworks\\TERVANE", "IDENTITY", 2));
    uint32_t v = 0;
    ASSERT_TRUE(RegReadDword(hkcu, "software\\CORAVELL LINKWORKS\\tervane", "identity", v));
    EXPECT_EQ(v, 2u);
    std::vector<reg_value> values;
    ASSERT_TRUE(RegEnumValues(hkcu, vendor_key, values));
    // The second write found the first value despite its other spelling and replaced the data, so
    // one value is left, under its first name.
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(values[0].name, "Identity");
    std::vector<std::string> keys;
    // Only the direct subkey is listed, not the Tervane key one level further down.
    ASSERT_TRUE(RegEnumKeys(hkcu, "software", keys));
    EXPECT_EQ(keys, std::vector<std::string>{"Coravell Linkworks"});
}

TEST_F(registry, keys_are_removed_alone_only_without_subkeys_and_as_a_tree) {
    const std::string notices = std::string(vendor_key) + "\\Notices";
    ASSERT_TRUE(RegWriteDword(hkcu, notices, "net one", 7));
    ASSERT_TRUE(RegWriteDword(hkcu, notices + "\\deeper", "x", 1));
    EXPECT_FALSE(RegRemoveKey(hkcu, notices)); // has a subkey
    EXPECT_TRUE(RegRemoveKey(hkcu, notices + "\\Deeper"));
    // The key still holds the value "net one": subkeys block a removal, values do not.
    EXPECT_TRUE(RegRemoveKey(hkcu, notices));
    EXPECT_FALSE(RegKeyExists(hkcu, notices));
    EXPECT_TRUE(RegKeyExists(hkcu, vendor_key));
    EXPECT_FALSE(RegRemoveKey(hkcu, notices)); // already gone

    ASSERT_TRUE(RegWriteDword(hkcu, notices + "\\a\\b", "x", 1));
    // "Notices2" begins with the same text as the removed key but is its sibling. Matching by
    // plain prefix, without the separator, would delete it too.
    ASSERT_TRUE(RegWriteDword(hkcu, std::string(vendor_key) + "\\Notices2", "keep", 1));
    EXPECT_TRUE(RegRemoveTree(hkcu, notices));
    EXPECT_FALSE(RegKeyExists(hkcu, notices + "\\a"));
    uint32_t v;
    EXPECT_TRUE(RegReadDword(hkcu, std::string(vendor_key) + "\\notices2", "keep", v));
    EXPECT_FALSE(RegRemoveValue(hkcu, vendor_key, "never written"));
}

TEST_F(registry, hives_are_person_readable_files_in_their_places) {
    ASSERT_TRUE(RegWriteDword(hklm, vendor_key, "AccountHive", 10));
    ASSERT_TRUE(RegWriteStr(hkcu, vendor_key, "Name", "a \"b\""));
    std::string machine, user;
    ASSERT_TRUE(read_file(machine_hive(), machine));
    ASSERT_TRUE(read_file(root.config_home() + "/Tervane/user.reg", user));
    // Writing to a deep key also creates its parents, and each gets a section of its own even with
    // no values. A dword is printed as a number in eight hex digits, so 10 is 0000000a, not in its
    // stored byte order.
    EXPECT_EQ(machine, "REGEDIT4\n\n[Software]\n\n[Software\\Coravell Linkworks]\n\n"
                       "[Software\\Coravell Linkworks\\Tervane]\n\"AccountHive\"=dword:0000000a\n");
    // Quotes inside the data are escaped with a backslash, which keeps them apart from the closing
    // quote.
    EXPECT_NE(user.find("\"Name\"=\"a \\\"b\\\"\"\n"), std::string::npos);
    auto perms = [](const std::string& p) { return fs::status(p).permissions() & fs::perms::all; };
    EXPECT_EQ(perms(root.config_home() + "/Tervane/user.reg"),
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(perms(root.config_home() + "/Tervane"), fs::perms::owner_all);
}

TEST_F(registry, another_accounts_hive_is_reachable_after_loading) {
    const std::string file = (root.path() / "other.reg").string();
    bool loaded = true;
    EXPECT_FALSE(RegLoadHive("S-1-5-21-7", file, loaded)); // no such file
    // The parent keys have no sections in this text; a hive written that way still loads.
    ASSERT_TRUE(write_file_atomic(file, "REGEDIT4\n\n[Software\\Coravell Linkworks\\Tervane]\n"
                                        "\"Identity\"=dword:0a000001\n"));
    ASSERT_TRUE(RegLoadHive("S-1-5-21-7", file, loaded));
    EXPECT_TRUE(loaded);
    // The name a hive was loaded under ignores case like other key names, hence the small s.
    const std::string key = std::string("s-1-5-21-7\\") + std::string(vendor_key);
    uint32_t id = 0;
    ASSERT_TRUE(RegReadDword(reg_root::users, key, "Identity", id));
    EXPECT_EQ(id, 0x0a000001u);
    ASSERT_TRUE(RegWriteDword(reg_root::users, key, "Identity.Converted", id));
    // The flag tells whether this very call loaded the hive. The call itself succeeds either way.
    ASSERT_TRUE(RegLoadHive("S-1-5-21-7", file, loaded));
    EXPECT_FALSE(loaded); // already reachable: nothing loaded
    EXPECT_TRUE(RegUnloadHive("S-1-5-21-7"));
    EXPECT_FALSE(RegReadDword(reg_root::users, key, "Identity", id));
    std::string text;
    // Read after unloading, so the written value must have reached the hive's own file and not
    // just memory.
    ASSERT_TRUE(read_file(file, text));
    EXPECT_NE(text.find("\"Identity.Converted\"=dword:0a000001"), std::string::npos);
}

TEST_F(registry, configuration_view_lists_only_dword_values) {
    reg_access& reg = file_registry();
    const std::string notices = std::string(vendor_key) + "\\Notices";
    ASSERT_TRUE(reg.write_dword(hkcu, notices, "Net One", 7));
    ASSERT_TRUE(reg.write_string(hkcu, notices, "text", "x"));
    // Typed as a dword but two bytes long, so the listing has to check the size as well as the
    // type.
    ASSERT_TRUE(RegWriteValue(hkcu, notices, "short", reg_dword, "ab"));
    ASSERT_TRUE(reg.write_dword(hkcu, notices, "net two", 9));
    std::vector<std::pair<std::string, uint32_t>> marks;
    ASSERT_TRUE(reg.list_dwords(hkcu, notices, marks));
    EXPECT_EQ(marks,
              (std::vector<std::pair<std::string, uint32_t>>{{"Net One", 7}, {"net two", 9}}));
    EXPECT_FALSE(reg.list_dwords(hkcu, notices + "\\missing", marks));
    EXPECT_TRUE(reg.remove_key(hkcu, notices));
    EXPECT_FALSE(RegKeyExists(hkcu, notices));
}

#ifdef TV_FOUNDATION_TOOL
// Two processes write 500 values each at the same time while this one keeps reading the file:
// no write is lost and no reader ever sees a hive that does not parse completely.
TEST_F(registry, concurrent_writers_lose_nothing_and_readers_never_see_half_a_hive) {
    constexpr int per_writer = 500;
    child_process a, b;
    ASSERT_TRUE(a.start({TV_FOUNDATION_TOOL, "reg-write", "a", std::to_string(per_writer)}));
    ASSERT_TRUE(b.start({TV_FOUNDATION_TOOL, "reg-write", "b", std::to_string(per_writer)}));
    int reads = 0, bad_reads = 0;
    int code_a = -1, code_b = -1;
    for (bool done_a = false, done_b = false; !done_a || !done_b;) {
        std::string text;
        // The file does not exist until the first writer has stored something; such rounds are not
        // counted as reads.
        if (read_file(machine_hive(), text)) {
            reg_hive h;
            int bad = 0;
            ++reads;
            // A cut file could still parse if the cut fell between lines or the last number stayed
            // valid, so the header and the final newline are checked too. The header test comes
            // before back(), which must not be called on an empty string.
            if (!h.from_text(text, bad) || bad != 0 || text.rfind("REGEDIT4\n", 0) != 0 ||
                text.back() != '\n')
                ++bad_reads;
        }
        // Once a child has been seen to end it is not asked again, so its exit code stays as first
        // reported.
        done_a = done_a || a.ended(code_a);
        done_b = done_b || b.ended(code_b);
    }
    EXPECT_EQ(code_a, 0);
    EXPECT_EQ(code_b, 0);
    // Without this the test could pass with no hive read at all.
    EXPECT_GT(reads, 0);
    EXPECT_EQ(bad_reads, 0);
    std::vector<reg_value> values;
    ASSERT_TRUE(RegEnumValues(hklm, vendor_key, values));
    // Names are the prefix and a number, a0 to a499 and b0 to b499, so 1000 values must be there.
    // A writer that saved over the other's update would leave fewer.
    EXPECT_EQ(values.size(), 2u * per_writer);
    for (const char* prefix : {"a", "b"})
        for (int i = 0; i < per_writer; ++i) {
            uint32_t v = 0;
            ASSERT_TRUE(RegReadDword(hklm, vendor_key, prefix + std::to_string(i), v))
                << prefix << i;
            EXPECT_EQ(v, static_cast<uint32_t>(i));
        }
}

TEST_F(registry, writer_killed_mid_way_leaves_a_hive_that_parses) {
    child_process w;
    // The count is far above the 50 values awaited below, so that the kill lands while the tool is
    // still writing.
    ASSERT_TRUE(w.start({TV_FOUNDATION_TOOL, "reg-write", "k", "100000"}));
    std::vector<reg_value> values;
    // Enumeration fails until the writer has created the key, and that counts as not there yet.
    while (!RegEnumValues(hklm, vendor_key, values) || values.size() < 50) {
    }
    w.kill();
    int code;
    // A child ended by a signal has no exit code to give, so wait reports failure.
    EXPECT_FALSE(w.wait(10000, code));
    std::string text;
    ASSERT_TRUE(read_file(machine_hive(), text));
    reg_hive h;
    int bad = -1;
    ASSERT_TRUE(h.from_text(text, bad));
    EXPECT_EQ(bad, 0);
    ASSERT_TRUE(RegEnumValues(hklm, vendor_key, values));
    // The 50 values seen before the kill were already in the file, so none of them may be lost.
    EXPECT_GE(values.size(), 50u);
    // The lock died with the writer: the next write goes through.
    EXPECT_TRUE(RegWriteDword(hklm, vendor_key, "after", 1));
}
#endif

// The text form: hostile names and data round-trip, broken lines are dropped alone.
TEST_F(registry, a_copied_tree_comes_back_exactly_over_later_changes) {
    // Keys whose names sort between the key and its subkeys ("Tervane 2" before "Tervane\\x")
    // are neither copied nor touched.
    const std::string k = std::string(vendor_key);
    ASSERT_TRUE(RegWriteStr(hklm, k, "Profile", "bob"));
    ASSERT_TRUE(RegWriteDword(hklm, k, "DriverFlags", 5));
    ASSERT_TRUE(RegWriteStr(hklm, k + "\\Peers\\Deep", "x", "1"));
    ASSERT_TRUE(RegWriteStr(hklm, k + " 2", "other", "kept"));
    // A key without values or subkeys has to survive the copy too.
    ASSERT_TRUE(RegCreateKey(hklm, k + "\\Empty"));
    std::string before;
    ASSERT_TRUE(read_file(machine_hive(), before));
    std::vector<reg_key_copy> copy;
    ASSERT_TRUE(RegCopyTree(hklm, k, copy));
    EXPECT_EQ(copy.size(), 4u); // the key, Empty, Peers, Peers\Deep

    // The changes cover what a restore must undo: a value added, a value overwritten under another
    // spelling, a subtree removed and a subkey added. The neighbour is changed as well, to show
    // that the restore leaves it alone.
    ASSERT_TRUE(RegWriteStr(hklm, k, "Version", "1.0.0.60"));
    ASSERT_TRUE(RegWriteStr(hklm, k, "profile", "alice"));
    ASSERT_TRUE(RegRemoveTree(hklm, k + "\\Peers"));
    ASSERT_TRUE(RegWriteStr(hklm, k + "\\New", "n", "1"));
    ASSERT_TRUE(RegWriteStr(hklm, k + " 2", "other", "changed"));
    ASSERT_TRUE(RegRestoreTree(hklm, k, copy));

    std::string neighbour;
    ASSERT_TRUE(RegReadStr(hklm, k + " 2", "other", neighbour));
    EXPECT_EQ(neighbour, "changed");
    // Everything under the key is as it was: with the neighbour's value put back, so is the file.
    ASSERT_TRUE(RegWriteStr(hklm, k + " 2", "other", "kept"));
    std::string after;
    ASSERT_TRUE(read_file(machine_hive(), after));
    // Comparing the whole file also catches a changed order, a changed spelling of a name or a
    // leftover empty key.
    EXPECT_EQ(after, before);
    std::vector<reg_key_copy> none;
    EXPECT_FALSE(RegCopyTree(hklm, k + "\\Missing", none));
}

TEST(reg_hive, text_form_round_trips_awkward_names_and_data) {
    reg_hive h;
    // The empty name is the key's default value, which the text form writes as a bare @. The value
    // really named "@" in the next line must not be confused with it.
    h.set_value("Software\\K", "", reg_sz, "default");
    h.set_value("Software\\K", "@", reg_sz, "at");
    // A quote, a backslash and a newline in the name, and control bytes in the data, would each
    // break the line if written as they are.
    h.set_value("Software\\K", "q\"uo\\te\n", reg_sz, bytes("\x01\x7f\xff\"\\\r\t", 7));
    h.set_value("Software\\K", "bin", reg_binary, bytes("\0\xff", 2));
    h.set_value("Software\\K", "empty", reg_binary, "");
    h.set_value("Software\\K", "odd", 7, "a\0b");
    // Brackets inside a key name must not end the section header early.
    h.set_value("Software\\K [x]", "x", reg_dword, le32(0xdeadbeef));
    reg_hive back;
    // Starts at -1 so that a 0 afterwards can only come from the call.
    int bad = -1;
    ASSERT_TRUE(back.from_text(h.to_text(), bad));
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(back.to_text(), h.to_text());
    std::vector<reg_value> a, b;
    ASSERT_TRUE(h.values("software\\k", a));
    ASSERT_TRUE(back.values("software\\k", b));
    // Stops the test here on a mismatch, since the loop below indexes both lists by the length of
    // the first.
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].name, b[i].name);
        EXPECT_EQ(a[i].type, b[i].type);
        EXPECT_EQ(a[i].data, b[i].data);
    }
}

TEST(reg_hive, malformed_lines_are_skipped_and_the_rest_kept) {
    struct row {
        const char* line;
        // Number of lines dropped. It is 2 for a broken header, which takes the "after" line below
        // it along.
        int bad;
        bool after_kept; // a broken section header drops the lines under it, never misfiles them
    } rows[] = {
        {"\"unterminated=dword:1", 1, true},
        {"\"v\"=dword:123456789", 1, true},
        {"\"v\"=dword:xyz", 1, true},
        {"\"v\"=hex:1,2", 1, true},
        {"\"v\"=hex:0g", 1, true},
        {"\"v\"=\"open", 1, true},
        {"\"v\"=\"bad \\q escape\"", 1, true},
        {"\"v\"=hex(zz):00", 1, true},
        {"\"v\"", 1, true},
        {"\"v\"=\"x\" trailing", 1, true},
        {"garbage", 1, true},
        {"[no closing bracket", 2, false},
        {"[bad\x01name]", 2, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.line);
        // The broken line stands between two good ones in [K], and [L] follows, so the test shows
        // both what is lost and where reading picks up again.
        std::string text = std::string("REGEDIT4\n[K]\n\"before\"=dword:00000001\n") + r.line +
                           "\n\"after\"=dword:00000002\n[L]\n\"next\"=dword:00000003\n";
        reg_hive h;
        int bad = 0;
        // Broken lines do not make the call fail; they are reported through the count alone.
        ASSERT_TRUE(h.from_text(text, bad));
        EXPECT_EQ(bad, r.bad);
        EXPECT_NE(h.find_value("K", "before"), nullptr);
        EXPECT_EQ(h.find_value("K", "after") != nullptr, r.after_kept);
        EXPECT_NE(h.find_value("L", "next"), nullptr);
    }
}

} // namespace
} // namespace tv
