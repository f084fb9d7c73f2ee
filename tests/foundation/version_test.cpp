// Version parsing, ordering, wire form and the program's own version and build tag.
#include "foundation/version.h"

#include "tests/support/child_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <sstream>

namespace tv {
namespace {

struct parse_case {
    const char* text;
    bool ok;
    // On failure this is what the output must still hold, so those rows repeat the starting value.
    version_num v;
};

bool same(const version_num& a, const version_num& b) { return ver_equal(a, b); }

TEST(version, parses_dots_or_commas_with_three_or_four_parts) {
    const version_num untouched{9, 9, 9, 9};
    // A blank is skipped before a number but not before a separator: "1, 2, 3" parses and "1 .2.3"
    // does not. Separators are not mixed either: "1.2.3,4" ends after the dotted three parts, and
    // the fourth becomes 0.
    const parse_case cases[] = {
        {"1.2.3", true, {1, 2, 3, 0}},
        {"1,2,3,4", true, {1, 2, 3, 4}},
        {"1.2.3.4", true, {1, 2, 3, 4}},
        {"1.2.3.4.5", true, {1, 2, 3, 4}}, // what follows is not examined
        {"1.2.3,4", true, {1, 2, 3, 0}},   // the dotted three-part form wins
        {"1, 2, 3", true, {1, 2, 3, 0}},   // blanks before a number
        {" 1.2.3.4 beta", true, {1, 2, 3, 4}},
        {"4294967295.0.0.1", true, {4294967295u, 0, 0, 1}},
        {"1.2", false, untouched},
        {"", false, untouched},
        {"a.b.c", false, untouched},
        {"-1.2.3", false, untouched},           // "%u" would take it as 4294967295
        {"4294967296.0.0.0", false, untouched}, // past 32 bits
        {"1 .2.3", false, untouched},
    };
    for (const auto& c : cases) {
        version_num v = untouched;
        EXPECT_EQ(ver_parse(std::string_view(c.text), v), c.ok) << c.text;
        EXPECT_TRUE(same(v, c.v)) << c.text << " -> " << ver_format(v);
    }
    version_num w;
    EXPECT_TRUE(ver_parse(std::u16string_view(u"2,0,1,7"), w));
    EXPECT_EQ(ver_format(w), "2.0.1.7");
}

struct order_case {
    version_num a, b;
    bool less, less_equal, equal;
};

TEST(version, compares_part_by_part_as_unsigned_numbers) {
    const order_case cases[] = {
        {{1, 0, 0, 0}, {1, 0, 0, 1}, true, true, false},
        {{2, 0, 0, 0}, {1, 9, 9, 9}, false, false, false},
        {{1, 2, 3, 4}, {1, 2, 3, 4}, false, true, true},
        {{1, 10, 0, 0}, {1, 9, 0, 0}, false, false, false},
        {{0, 0, 0, 0xffffffff}, {0, 0, 1, 0}, true, true, false},
        {{0x80000000, 0, 0, 0}, {1, 0, 0, 0}, false, false, false}, // not signed
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(ver_format(c.a) + " vs " + ver_format(c.b));
        EXPECT_EQ(ver_less(c.a, c.b), c.less);
        EXPECT_EQ(ver_less_equal(c.a, c.b), c.less_equal);
        EXPECT_EQ(ver_equal(c.a, c.b), c.equal);
    }
}

TEST(version, order_agrees_with_sort_dash_v) {
    std::mt19937 rng(1);
    std::vector<version_num> vs;
    std::string text;
    for (int i = 0; i < 300; ++i) {
        // Small parts so that equal prefixes are common.
        auto part = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
        // Braces evaluate their parts from left to right, so the draws reach the same parts on
        // every run. The range of 12 gives one- and two-digit numbers, where numeric and textual
        // order differ.
        version_num v{part(4), part(12), part(3), part(1000)};
        vs.push_back(v);
        text += ver_format(v) + "\n";
    }
    auto r = test::run_child({"sort", "-V"}, text);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Equal versions print as equal lines, so their order among themselves cannot cause a mismatch
    // with sort.
    std::stable_sort(vs.begin(), vs.end(), ver_less);
    std::string ours;
    for (const auto& v : vs)
        ours += ver_format(v) + "\n";
    EXPECT_EQ(ours, r.out);
}

TEST(version, wire_form_is_four_big_endian_words) {
    bytes b;
    put_version(b, {1, 2, 0x01020304, 0xffffffff});
    // The length is given because the literal starts with a zero byte. The third word, 0x01020304,
    // would show swapped bytes and reads back as 16909060.
    EXPECT_EQ(b, bytes("\0\0\0\x01\0\0\0\x02\x01\x02\x03\x04\xff\xff\xff\xff", 16));
    msg_reader r(b);
    version_num v;
    get_version(r, v);
    EXPECT_EQ(ver_format(v), "1.2.16909060.4294967295");

    // Fifteen bytes hold three whole words and part of the fourth. The read throws only at the
    // last word, yet the target must keep all its old parts, so a half-read version is never left
    // behind.
    msg_reader short_r(std::string_view(b).substr(0, 15));
    version_num kept{7, 7, 7, 7};
    EXPECT_THROW(get_version(short_r, kept), parser::err);
    EXPECT_EQ(ver_format(kept), "7.7.7.7");
}

TEST(version, build_tag_from_version_mark_and_special_build) {
    struct tag_case {
        const char* version;
        bool win64;
        const char* special;
        const char* tag;
        const char* formatted;
    };
    const tag_case cases[] = {
        {"1.2.3.4", false, "", "tervane-win-1.2.3.4", "1.2.3.4"},
        {"1,2,3", true, "", "tervane-w64-1.2.3.0", "1.2.3.0"},
        {"2.0.0.9", false, "rc1", "tervane-win-2.0.0.9-rc1", "2.0.0.9"},
        {"", false, "rc1", "", "0.0.0.0"}, // no version: no tag
        {"garbage", true, "", "", "0.0.0.0"},
    };
    for (const auto& c : cases) {
        // The tag is made from the parsed version, not from the text: "1,2,3" appears in it as
        // 1.2.3.0. When parsing fails the version stays all zero and the tag empty, even if a
        // special build is named.
        module_info m = make_module_info(c.version, c.win64, c.special, "/opt/tervane/tervane");
        EXPECT_EQ(m.build_tag, c.tag) << c.version;
        EXPECT_EQ(ver_format(m.version), c.formatted);
        EXPECT_EQ(m.program_folder, "/opt/tervane"); // filled in every case
    }
}

TEST(version, program_version_comes_from_the_build) {
    EXPECT_EQ(ver_format(program_version()), TV_EXPECTED_VERSION);
    module_info m = get_module_version(false);
    // The dash belongs to the special build's name and goes away with it. It is joined to the
    // macro as adjacent literals, so TV_EXPECTED_SPECIAL has to be a string literal.
    EXPECT_EQ(m.build_tag,
              "tervane-win-" + ver_format(program_version()) +
                  (std::string(TV_EXPECTED_SPECIAL).empty() ? "" : "-" TV_EXPECTED_SPECIAL));
    // The link names the running executable, here the test program, so the expected folder is the
    // one it was started from.
    EXPECT_EQ(m.program_folder,
              std::filesystem::read_symlink("/proc/self/exe").parent_path().string());
    // Twelve characters are exactly the length of "tervane-w64-"; the version behind it was
    // compared above.
    EXPECT_EQ(get_module_version(true).build_tag.substr(0, 12), "tervane-w64-");
}

} // namespace
} // namespace tv
