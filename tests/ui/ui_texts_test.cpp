// The process-wide text table: built-in English, loading a language file, lookups and fallbacks.
#include "ui/ui_texts.h"

#include "tests/support/temp_root.h"
#include "ui/id_names.h"

#include <QFile>
#include <gtest/gtest.h>

#include <fstream>

namespace tv {
namespace {

const std::string hdr = "\xEF\xBB\xBF# test language\n";
constexpr uint32_t ids_admin = 240, ids_now = 313, ids_btn_yes = 221, idd_join = 167;
constexpr uint32_t idm_tray = 32823, idc_unfold = 32771;

class ui_texts_test : public ::testing::Test {
protected:
    void SetUp() override { reset_ui_texts(); }
    void TearDown() override { reset_ui_texts(); }

    void write(const std::string& name, const std::string& data) {
        std::ofstream(m_dir.path() / name, std::ios::binary) << data;
    }
    std::string folder() const { return m_dir.path().string(); }

    test::temp_root m_dir;
};

// The English file compiled into the program reads whole, and gives every string that a language
// file can name a text.
TEST_F(ui_texts_test, builtin_english_has_every_string_and_reads_to_the_end) {
    const text_map& en = builtin_texts();
    QFile f(QStringLiteral(":/ui/english.lng"));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    QByteArray data = f.readAll();
    text_map again;
    language_parse_result r = parse_language_file(std::string_view(data.constData(), data.size()),
                                                  again, find_builtin_id_name);
    EXPECT_TRUE(r.ok) << "line " << r.line << ": " << r.error;
    EXPECT_EQ(r.long_line, 0u);
    EXPECT_EQ(again, en);

    size_t n = 0;
    const id_name* rows = id_name_rows(n);
    for (size_t i = 0; i < n; ++i) {
        if (std::string_view(rows[i].name).substr(0, 3) != "IDS")
            continue;
        auto it = en.find(text_key{1, rows[i].id, 0});
        EXPECT_TRUE(it != en.end() && !it->second.empty()) << rows[i].name << " has no English";
    }
    // Texts with fixed wording, and an entry written in several pieces.
    EXPECT_EQ(builtin_text(163),
              "Language file is not found.\nSome text messages may render incorrectly.");
    EXPECT_EQ(builtin_text(138),
              "Failed to load Tervane configuration.\nThe application will now exit.");
    EXPECT_EQ(ui_text(267), "infinite");
    EXPECT_TRUE(window_text(168, 1269).contains("server.\nChoose"));
}

TEST_F(ui_texts_test, lookup_order) {
    ASSERT_TRUE(fill_text_table(hdr + "IDS_ADMIN = \"chef\"\n"
                                      "IDS_NOW = \"\"\n"
                                      "IDD_JOIN = \"Beitreten\"\n"
                                      "IDM_TRAY.IDC_UNFOLD.2 = \"Neu\"\n"));
    struct row {
        uint32_t section, id, variant;
        bool found;
        const char* text;
    } rows[] = {
        {1, ids_admin, 0, true, "chef"},
        {1, ids_now, 0, true, ""},        // an empty loaded text is still found
        {1, ids_btn_yes, 0, true, "Yes"}, // not loaded: the built-in string
        {1, ids_btn_yes, 3, true, "Yes"}, // built-in strings have no variants
        {1, 9999, 0, false, "untouched"}, // no such string anywhere
        {idd_join, 0, 0, true, "Beitreten"},
        {idd_join, 1, 0, false, "untouched"}, // dialogs and menus fall back to nothing here
        {idm_tray, idc_unfold, 2, true, "Neu"},
        {idm_tray, idc_unfold, 0, false, "untouched"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.section << "/" << r.id << "/" << r.variant);
        QString out = QStringLiteral("untouched");
        EXPECT_EQ(lookup_text(out, r.section, r.id, r.variant), r.found);
        EXPECT_EQ(out, QString::fromUtf8(r.text));
    }
    // Windows and menus keep their English where the language has no entry.
    EXPECT_EQ(window_text(idd_join, 1), "&Join");
    EXPECT_EQ(window_text(idm_tray, idc_unfold, 1), "R&estore");
    EXPECT_EQ(window_text(idm_tray, idc_unfold, 2), "Neu");
    EXPECT_TRUE(window_text(idd_join, 4242).isEmpty());
}

TEST_F(ui_texts_test, failed_load_keeps_the_table_and_names_the_line) {
    ASSERT_TRUE(fill_text_table(hdr + "IDS_ADMIN = \"chef\"\n"));
    EXPECT_FALSE(fill_text_table(hdr + "IDS_NOW = \"jetzt\"\n\nIDS_NOPE = \"x\"\n"));
    EXPECT_EQ(language_file_line(), 4u);
    EXPECT_EQ(ui_text(ids_admin), "chef");
    EXPECT_EQ(ui_text(ids_now), "now"); // the failed file's own entries are not taken either
    EXPECT_EQ(language_load_message(),
              "Language file is invalid (line 4).\nSome text messages may render incorrectly.");
    // A later good load replaces the whole table.
    ASSERT_TRUE(fill_text_table(hdr + "IDS_NOW = \"jetzt\"\n"));
    EXPECT_EQ(ui_text(ids_admin), "admin");
    EXPECT_EQ(ui_text(ids_now), "jetzt");
    // An empty file is valid and empties the table.
    ASSERT_TRUE(fill_text_table(""));
    EXPECT_TRUE(loaded_texts().empty());
}

TEST_F(ui_texts_test, the_message_about_the_language_file_cannot_be_translated) {
    EXPECT_FALSE(fill_text_table(hdr + "IDS_E_LANG_INVALID = \"x\"\n"));
    EXPECT_TRUE(builtin_text(205).startsWith("Language file is invalid (line %d)."));
}

TEST_F(ui_texts_test, load_reads_tervane_lng_from_the_program_folder) {
    // Nothing there: false, and no line number, so the message is "not found".
    EXPECT_FALSE(load_ui_texts(folder()));
    EXPECT_EQ(language_file_line(), 0u);
    EXPECT_EQ(language_load_message(), builtin_text(163));

    write("tervane.lng", hdr + "IDS_ADMIN = \"chef\"\n");
    EXPECT_TRUE(load_ui_texts(folder()));
    EXPECT_EQ(ui_text(ids_admin), "chef");

    // Over 262,144 bytes: not read at all, the table and the line counter stay.
    uint32_t line = language_file_line();
    std::string big = hdr + "IDS_ADMIN = \"gross\"\n";
    big.resize(language_file_max_bytes + 1, '\n');
    write("tervane.lng", big);
    EXPECT_FALSE(load_ui_texts(folder()));
    EXPECT_EQ(ui_text(ids_admin), "chef");
    EXPECT_EQ(language_file_line(), line);

    // Exactly the limit is read.
    big.resize(language_file_max_bytes);
    write("tervane.lng", big);
    EXPECT_TRUE(load_ui_texts(folder()));
    EXPECT_EQ(ui_text(ids_admin), "gross");

    // A folder in place of the file is unreadable, not a crash.
    std::filesystem::remove(m_dir.path() / "tervane.lng");
    std::filesystem::create_directory(m_dir.path() / "tervane.lng");
    EXPECT_FALSE(load_ui_texts(folder()));
}

TEST_F(ui_texts_test, duration_and_inserts_take_the_loaded_texts) {
    EXPECT_EQ(format_duration(90), "90 seconds");
    EXPECT_EQ(format_duration(0xFFFFFFFF), "infinite");
    ASSERT_TRUE(fill_text_table(hdr + "IDS_SECONDS = \"Sekunden\"\n"
                                      "IDS_INFINITE = \"unendlich\"\n"
                                      "IDS_CONFIRM_EVICT = \"%1 entfernen?\"\n"));
    EXPECT_EQ(format_duration(90), "90 Sekunden");
    EXPECT_EQ(format_duration(60), "60 Sekunden");
    EXPECT_EQ(format_duration(120), "2 minutes"); // what the file lacks stays English
    EXPECT_EQ(format_duration(0xFFFFFFFF), "unendlich");
    EXPECT_EQ(ui_format(151, {QStringLiteral("10.1.2.3")}), "10.1.2.3 entfernen?");
    EXPECT_EQ(ui_format(110, {"5", "7", "9"}),
              "An error occurred (kind 5, code 7, state 9).\nWould you like to reconnect ?");
}

} // namespace
} // namespace tv
