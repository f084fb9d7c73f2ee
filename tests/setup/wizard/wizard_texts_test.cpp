// The setup's texts: the language file's keys, the fall-back to the built-in English, and the
// payload's own file.
#include "tests/setup/wizard/wizard_fixture.h"

namespace tv::test {
namespace {

TEST(WizardTexts, strings_fall_back_to_the_built_in_english) {
    reset_setup_texts();
    ASSERT_TRUE(ParseSetupTexts("# de\nIDD_SETUP = \"Installation\"\nIDS_BTN_NEXT = \"&Weiter >\"\n"))
        << setup_texts_line();
    QString t;
    EXPECT_TRUE(SetupText(t, IDD_SETUP, 0));
    EXPECT_EQ(t, "Installation");
    EXPECT_EQ(setup_string(IDS_BTN_NEXT), "&Weiter >");
    EXPECT_EQ(setup_string(IDS_BTN_FINISH), "Fi&nish");
    // Dialog texts have no built-in fall-back: the windows keep what they show.
    EXPECT_FALSE(SetupText(t, IDD_SETUP_6_DONE, IDC_LAUNCH));
    EXPECT_FALSE(SetupText(t, text_section_strings, 9999));
    reset_setup_texts();
}

TEST(WizardTexts, a_file_that_fails_leaves_no_text_of_it_behind) {
    reset_setup_texts();
    EXPECT_FALSE(ParseSetupTexts("# de\nIDS_BTN_NEXT = \"&Weiter >\"\nIDS_BTN_FINISH = \"oops\n"));
    EXPECT_EQ(setup_texts_line(), 3u);
    EXPECT_EQ(setup_string(IDS_BTN_NEXT), "&Next >");
    reset_setup_texts();
}

TEST(WizardTexts, both_names_of_the_done_page_are_one_key) {
    reset_setup_texts();
    ASSERT_TRUE(ParseSetupTexts("# de\nIDD_SETUP_8_DONE.IDC_LAUNCH = \"&Starten\"\n"));
    QString t;
    EXPECT_TRUE(SetupText(t, IDD_SETUP_6_DONE, IDC_LAUNCH));
    EXPECT_EQ(t, "&Starten");
    // IDC_NEXT of the frame and IDC_USERONLY of the folder page share a number but not a key.
    ASSERT_TRUE(ParseSetupTexts("# de\nIDD_SETUP.IDC_NEXT = \"&Weiter >\"\n"));
    EXPECT_FALSE(SetupText(t, IDD_SETUP_4_FOLDER, IDC_USERONLY));
    reset_setup_texts();
}

TEST(WizardTexts, the_payload_file_holds_every_built_in_string_and_parses) {
    reset_setup_texts();
    std::string lng = read_bytes(TV_INSTALL_LNG);
    ASSERT_TRUE(ParseSetupTexts(lng)) << "line " << setup_texts_line();
    for (uint32_t id : {IDS_CHECKING, IDS_E_BAD_FOLDER, IDS_E_INSTALL, IDS_ST_PROCEED,
                        IDS_E_ALREADY_RUNNING, IDS_E_FOLDER_REFUSED}) {
        QString t;
        ASSERT_TRUE(SetupText(t, text_section_strings, id));
        EXPECT_EQ(t.toStdString(), std::string(setup_builtin_string(id))) << id;
    }
    QString t;
    EXPECT_TRUE(SetupText(t, IDD_SETUP_5_WFS, IDC_TEXT1));
    reset_setup_texts();
}

} // namespace
} // namespace tv::test
