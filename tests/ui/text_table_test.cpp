// The language-file grammar, the name table and the formatters, as tables of cases.
#include "texts/text_table.h"

#include "ui/id_names.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace tv {
namespace {

// Every shipped file starts with a byte-order mark and a comment on line 1.
const std::string hdr = "\xEF\xBB\xBF# test language\n";

// Plain strings live in section 1 with variant 0. A dialog's caption is {dialog, 0, 0} and a
// control's text is {dialog, control, variant}.
constexpr text_key str(uint32_t id) { return {1, id, 0}; }
// The keys are written as numbers, so a wrong answer from the name lookup shows up as a missing
// entry. Numbers repeat between kinds of names: 167 is both IDD_JOIN and IDS_TIP_POWER_ON, and
// only the section keeps their texts apart.
constexpr uint32_t ids_admin = 240, ids_now = 313, idd_join = 167, idd_enroll = 168;
constexpr uint32_t idm_tray = 32823, idc_unfold = 32771, idd_config = 174, idc_list = 1092;
constexpr uint32_t idc_text11 = 1269;

// One input file with its expected result. The two key lists are looked at only when the parse
// should succeed; a failing row is judged by its line number and by having an error message.
struct grammar_case {
    const char* name;
    std::string file;
    bool ok;
    uint32_t line; // the offending line when not ok
    // Entries that must be present with exactly this text. Further entries in the map go unnoticed
    // unless they are listed below.
    std::vector<std::pair<text_key, std::string>> has;
    // Keys that must be absent, compared with their variant: a row can require variant 2 and still
    // forbid variant 0.
    std::vector<text_key> lacks;
};

std::vector<grammar_case> grammar_cases() {
    // Texts are escaped twice here, once for C++ and once for the language file. Pieces are joined
    // before escapes are decoded, so one piece ending in a backslash and a next one starting with
    // n give a line feed. The length rows sit on the limit: "#" plus 766 characters is 767 bytes
    // and is read, one more makes 768 and ends the parse, still as a success. A carriage return
    // counts, so 767 bytes plus CR also end it.
    return {
        {"line_one_is_ignored_whatever_it_holds",
         "IDS_ADMIN = \"one\"\nIDS_NOW = \"two\"\n",
         true,
         0,
         {{str(ids_now), "two"}},
         {str(ids_admin)}},
        {"line_one_may_be_garbage",
         "\"\"\" not a key\nIDS_NOW = \"two\"",
         true,
         0,
         {{str(ids_now), "two"}},
         {}},
        {"string_key_goes_to_section_1",
         hdr + "IDS_ADMIN = \"boss\"\n",
         true,
         0,
         {{str(ids_admin), "boss"}},
         {}},
        {"single_name_without_ids_prefix_is_a_caption",
         hdr + "IDD_JOIN = \"Join\"\n",
         true,
         0,
         {{{idd_join, 0, 0}, "Join"}},
         {str(idd_join)}},
        {"dotted_key_names_a_control",
         hdr + "IDD_JOIN.IDOK = \"Go\"\n",
         true,
         0,
         {{{idd_join, 1, 0}, "Go"}},
         {}},
        {"dotted_key_with_variant",
         hdr + "IDM_TRAY.IDC_UNFOLD.2 = \"New\"\n",
         true,
         0,
         {{{idm_tray, idc_unfold, 2}, "New"}},
         {{idm_tray, idc_unfold, 0}}},
        {"many_digit_variant",
         hdr + "IDD_CONFIG.IDC_LIST.4 = \"Msg\"\n",
         true,
         0,
         {{{idd_config, idc_list, 4}, "Msg"}},
         {}},
        {"blank_after_the_dot_is_skipped",
         hdr + "IDD_JOIN.  IDOK = \"Go\"\n",
         true,
         0,
         {{{idd_join, 1, 0}, "Go"}},
         {}},
        {"blanks_and_dots_before_equals_are_skipped",
         hdr + "IDS_ADMIN . . = \"a\"\n",
         true,
         0,
         {{str(ids_admin), "a"}},
         {}},
        {"no_blank_after_equals_is_fine",
         hdr + "IDS_ADMIN =\"a\"\n",
         true,
         0,
         {{str(ids_admin), "a"}},
         {}},
        {"name_then_equals_is_invalid", hdr + "IDS_ADMIN= \"a\"\n", false, 2, {}, {}},
        {"name_equals_quote_is_invalid", hdr + "IDS_ADMIN=\"a\"\n", false, 2, {}, {}},
        {"variant_then_equals_is_invalid",
         hdr + "IDM_TRAY.IDC_UNFOLD.1= \"a\"\n",
         false,
         2,
         {},
         {}},
        {"variant_blank_equals_is_valid",
         hdr + "IDM_TRAY.IDC_UNFOLD.1 =\"a\"\n",
         true,
         0,
         {{{idm_tray, idc_unfold, 1}, "a"}},
         {}},
        {"missing_variant_number", hdr + "IDD_CONFIG.IDC_LIST. = \"a\"\n", false, 2, {}, {}},
        {"variant_number_too_big",
         hdr + "IDD_CONFIG.IDC_LIST.4294967296 = \"a\"\n",
         false,
         2,
         {},
         {}},
        {"largest_variant_number",
         hdr + "IDD_CONFIG.IDC_LIST.4294967295 = \"a\"\n",
         true,
         0,
         {{{idd_config, idc_list, 4294967295u}, "a"}},
         {}},
        {"unknown_first_name", hdr + "IDS_NO_SUCH = \"a\"\n", false, 2, {}, {}},
        {"names_are_case_sensitive", hdr + "ids_admin = \"a\"\n", false, 2, {}, {}},
        {"unknown_second_name", hdr + "IDD_JOIN.IDC_NO_SUCH = \"a\"\n", false, 2, {}, {}},
        {"empty_second_name", hdr + "IDD_JOIN..IDOK = \"a\"\n", false, 2, {}, {}},
        {"key_line_without_equals", hdr + "IDS_ADMIN \"a\"\n", false, 2, {}, {}},
        {"key_alone_on_the_last_line", hdr + "IDS_ADMIN", false, 2, {}, {}},
        {"line_number_counts_comments_and_blanks",
         hdr + "# c\n\nIDS_ADMIN = \"a\"\n   \n# \"x\"\nIDS_BOGUS = \"b\"\nIDS_NOW = \"n\"\n",
         false,
         7,
         {},
         {}},
        {"continuation_pieces_are_joined",
         hdr + "IDD_ENROLL.IDC_TEXT11 =\n    \"one \"\n\t\"two \"\n  \"three\"\n",
         true,
         0,
         {{{idd_enroll, idc_text11, 0}, "one two three"}},
         {}},
        {"comments_and_blanks_between_pieces",
         hdr + "IDS_ADMIN = \"a\"\n# c\n\n\"b\"\n",
         true,
         0,
         {{str(ids_admin), "ab"}},
         {}},
        {"text_behind_equals_that_is_no_quote_is_ignored",
         hdr + "IDS_ADMIN = see below\n\"x\"\n",
         true,
         0,
         {{str(ids_admin), "x"}},
         {}},
        {"entry_without_any_piece_is_empty",
         hdr + "IDS_ADMIN =\nIDS_NOW = \"n\"\n",
         true,
         0,
         {{str(ids_admin), ""}, {str(ids_now), "n"}},
         {}},
        {"piece_without_an_entry", hdr + "\"orphan\"\n", false, 2, {}, {}},
        {"piece_without_closing_quote", hdr + "IDS_ADMIN =\n\"open\n", false, 3, {}, {}},
        {"first_piece_without_closing_quote", hdr + "IDS_ADMIN = \"open\n", false, 2, {}, {}},
        {"a_lone_quote_is_not_a_piece", hdr + "IDS_ADMIN =\n\"\n", false, 3, {}, {}},
        {"empty_piece", hdr + "IDS_ADMIN = \"\"\n", true, 0, {{str(ids_admin), ""}}, {}},
        {"quotes_inside_a_piece_stay",
         hdr + "IDS_ADMIN = \"say \"hi\" now\"\n",
         true,
         0,
         {{str(ids_admin), "say \"hi\" now"}},
         {}},
        {"hash_inside_a_text_is_no_comment",
         hdr + "IDS_ADMIN = \"a # b\"\n",
         true,
         0,
         {{str(ids_admin), "a # b"}},
         {}},
        {"indented_hash_is_a_comment",
         hdr + "   # IDS_BOGUS\nIDS_ADMIN = \"a\"\n",
         true,
         0,
         {{str(ids_admin), "a"}},
         {}},
        {"escapes",
         hdr + "IDS_ADMIN = \"a\\nb\\rc\\td\"\n",
         true,
         0,
         {{str(ids_admin), "a\nb\rc\td"}},
         {}},
        {"backslash_backslash_n_is_backslash_line_feed",
         hdr + "IDS_ADMIN = \"a\\\\nb\"\n",
         true,
         0,
         {{str(ids_admin), "a\\\nb"}},
         {}},
        {"other_backslashes_stay",
         hdr + "IDS_ADMIN = \"C:\\\\x\\q\\\"\n",
         true,
         0,
         {{str(ids_admin), "C:\\\\x\\q\\"}},
         {}},
        {"escape_split_across_pieces",
         hdr + "IDS_ADMIN = \"a\\\"\n\"nb\"\n",
         true,
         0,
         {{str(ids_admin), "a\nb"}},
         {}},
        {"later_duplicate_wins",
         hdr + "IDS_ADMIN = \"first\"\nIDS_ADMIN = \"second\"\n",
         true,
         0,
         {{str(ids_admin), "second"}},
         {}},
        {"crlf_line_ends",
         hdr + "IDS_ADMIN = \"a\"\r\nIDS_NOW =\r\n  \"b\"\r\n",
         true,
         0,
         {{str(ids_admin), "a"}, {str(ids_now), "b"}},
         {}},
        {"utf8_text_is_kept_as_it_stands",
         hdr + "IDS_ADMIN = \"\xC3\xA9t\xC3\xA9 \xE2\x80\x94\"\n",
         true,
         0,
         {{str(ids_admin), "\xC3\xA9t\xC3\xA9 \xE2\x80\x94"}},
         {}},
        {"high_bytes_are_not_white_space", hdr + "IDS_ADMIN\xA0= \"a\"\n", false, 2, {}, {}},
        {"empty_file", "", true, 0, {}, {str(ids_admin)}},
        {"header_only", hdr, true, 0, {}, {str(ids_admin)}},
        {"767_byte_line_is_read",
         hdr + "#" + std::string(766, 'x') + "\nIDS_ADMIN = \"a\"\n",
         true,
         0,
         {{str(ids_admin), "a"}},
         {}},
        {"768_byte_line_ends_the_parse_as_success",
         hdr + "IDS_ADMIN = \"a\"\n#" + std::string(767, 'x') + "\nIDS_NOW = \"n\"\nbogus\n",
         true,
         0,
         {{str(ids_admin), "a"}},
         {str(ids_now)}},
        {"a_cr_counts_toward_the_line_length",
         hdr + "IDS_ADMIN = \"a\"\n#" + std::string(766, 'x') + "\r\nIDS_NOW = \"n\"\n",
         true,
         0,
         {{str(ids_admin), "a"}},
         {str(ids_now)}},
        {"long_line_keeps_the_open_entry",
         hdr + "IDS_ADMIN =\n\"a\"\n\"" + std::string(800, 'x') + "\"\n",
         true,
         0,
         {{str(ids_admin), "a"}},
         {}},
    };
}

// Runs each row through the parser together with the real name table, so a renumbered or removed
// name fails here as well as a grammar change.
TEST(language_grammar, cases) {
    for (const grammar_case& c : grammar_cases()) {
        SCOPED_TRACE(c.name);
        // A new map for each row, so that entries left by an earlier one cannot satisfy or break
        // the presence checks.
        text_map t;
        // The parser gets its ids through the function passed last; a result of 0 from it means an
        // unknown name, which makes the line invalid.
        language_parse_result r = parse_language_file(c.file, t, find_id_name);
        EXPECT_EQ(r.ok, c.ok) << r.error;
        // What a failed parse leaves in the map is not part of the expectation, so the row ends
        // here.
        if (!c.ok) {
            EXPECT_EQ(r.line, c.line);
            EXPECT_FALSE(r.error.empty());
            continue;
        }
        for (const auto& [key, text] : c.has) {
            auto it = t.find(key);
            // This has to be an ASSERT, because the next line dereferences the iterator. It leaves
            // the whole test, so later rows do not run after such a failure.
            ASSERT_NE(it, t.end()) << key.section << "/" << key.id << "/" << key.variant;
            EXPECT_EQ(it->second, text);
        }
        for (const text_key& key : c.lacks)
            EXPECT_EQ(t.count(key), 0u) << key.section << "/" << key.id << "/" << key.variant;
    }
}

// A line that is too long does not fail the parse, so long_line is how a caller can learn that
// reading stopped early. It holds the line's number, or 0 when no line was too long.
TEST(language_grammar, over_long_line_is_reported) {
    text_map t;
    std::string file = hdr + "IDS_ADMIN = \"a\"\n#" + std::string(767, 'x') + "\n";
    language_parse_result r = parse_language_file(file, t, find_id_name);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.long_line, 3u);
    EXPECT_EQ(parse_language_file(hdr + "IDS_ADMIN = \"a\"\n", t, find_id_name).long_line, 0u);
}

// Several names may share one number, as IDC_CHANGE and IDC_CHANGE_NICK do with 1083, but a name
// has to match exactly: a trailing blank or lower case gives 0.
TEST(id_names, first_matching_row_counts_and_unknown_is_zero) {
    struct row {
        const char* name;
        uint32_t id;
    } rows[] = {
        {"IDD_JOIN", 167},
        {"IDS_TIP_POWER_ON", 167},
        {"IDC_CHANGE", 1083},
        {"IDC_CHANGE_NICK", 1083},
        {"IDC_FIX_PORT", 1139},
        {"IDC_IM_DISPLAY", 1139},
        {"IDM_TRAY", 32823},
        {"IDC_UNFOLD", 32771},
        {"IDOK", 1},
        {"IDCANCEL", 2},
        {"IDS_GUIDE_UNREACH", 322},
        {"IDS_CREATE_E_NAME", 14},
        {"IDS_E_LANG_INVALID", 0},
        {"", 0},
        {"IDOK ", 0},
        {"idok", 0},
    };
    for (const row& r : rows)
        EXPECT_EQ(find_id_name(r.name), r.id) << r.name;
    // The built-in English file may also name the texts no language file can replace.
    EXPECT_EQ(find_builtin_id_name("IDS_E_LANG_INVALID"), 205u);
    // The built-in lookup adds names to the ordinary ones and does not replace them, so a common
    // name gives the same number through both functions.
    EXPECT_EQ(find_builtin_id_name("IDD_JOIN"), 167u);
    // The count comes back through the reference argument, and the rows are then walked by index.
    size_t n = 0;
    const id_name* all = id_name_rows(n);
    // 0 is the answer for an unknown name, so a row with that id could not be told from a missing
    // one.
    for (size_t i = 0; i < n; ++i)
        EXPECT_NE(all[i].id, 0u) << all[i].name;
}

// A unit is used until the next larger one reaches two: 119 stays in seconds and 120 becomes 2
// minutes. The division drops the remainder, so 179 is still 2 minutes. A month counts as 30 days,
// which makes 5184000 seconds, or 60 days, the first value in months. The largest 32-bit value
// means infinite, and the one just below it is an ordinary duration: 4294967294 / 2592000 gives
// 1657.
TEST(format_duration, unit_boundaries) {
    // The order is fixed: singular then plural for each unit from seconds up to months, with the
    // word for infinite last.
    duration_units units{{"second", "seconds", "minute", "minutes", "hour", "hours", "day", "days",
                          "month", "months", "infinite"}};
    struct row {
        uint32_t seconds;
        const char* text;
    } rows[] = {
        {0, "0 seconds"},         {1, "1 second"},
        {2, "2 seconds"},         {119, "119 seconds"},
        {120, "2 minutes"},       {179, "2 minutes"},
        {7199, "119 minutes"},    {7200, "2 hours"},
        {172799, "47 hours"},     {172800, "2 days"},
        {5183999, "59 days"},     {5184000, "2 months"},
        {7775999, "2 months"},    {0xFFFFFFFE, "1657 months"},
        {0xFFFFFFFF, "infinite"},
    };
    for (const row& r : rows)
        EXPECT_EQ(format_duration(r.seconds, units), r.text) << r.seconds;
}

// Arguments arrive as text, and a printf-like format between exclamation marks converts them:
// "255" with 04X gives 00FF. An insert that cannot be carried out stays in the output as written,
// whether its argument is missing, is no number, or its format uses a star or too great a width.
// Without a closing mark the format is plain text, so "%1!d unclosed" becomes "7!d unclosed". At
// most two digits are read, so %123 is argument 12 followed by a 3.
TEST(format_inserts, numbered_inserts) {
    struct row {
        const char* text;
        // These views point into string literals, which outlive the test, so the rows own no
        // argument text.
        std::vector<std::string_view> args;
        const char* out;
    } rows[] = {
        {"%1 and %2", {"a", "b"}, "a and b"},
        {"%2 before %1", {"a", "b"}, "b before a"},
        {"%1%1", {"x"}, "xx"},
        {"%2!d! items", {"x", "5"}, "5 items"},
        {"%1!d!", {"-42"}, "-42"},
        {"%1!lu!", {"4294967295"}, "4294967295"},
        {"%1!04X!", {"255"}, "00FF"},
        {"[%1!-3s!]", {"a"}, "[a  ]"},
        {"100%% sure%n", {}, "100% sure\n"},
        {"%3 missing", {"a", "b"}, "%3 missing"},
        {"%1!d! not a number", {"abc"}, "%1!d! not a number"},
        {"%1!*d! no stars", {"5"}, "%1!*d! no stars"},
        {"%1!99999s! too wide", {"a"}, "%1!99999s! too wide"},
        {"%1!d unclosed", {"7"}, "7!d unclosed"},
        {"%0 and % and %", {"a"}, "%0 and % and %"},
        {"%1x", {"a"}, "ax"},
        {"%12", {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "twelve"}, "twelve"},
        {"%123", {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "twelve"}, "twelve3"},
        {"\xC3\xA9 %1", {"\xE2\x80\x94"}, "\xC3\xA9 \xE2\x80\x94"},
    };
    for (const row& r : rows)
        EXPECT_EQ(format_inserts(r.text, r.args), r.out) << r.text;
}

} // namespace
} // namespace tv
