// The setup's texts: the language file's keys, the fall-back to the built-in English, and the
// payload's own file.
#include "tests/setup/wizard/wizard_fixture.h"

#include <sstream>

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

// Words of another system that mean nothing here, and what each stands for on this one.
struct foreign_word {
    const char* word;
    bool any_case;
};
constexpr foreign_word foreign_words[] = {
    {"Windows", false},       {"Microsoft", false},    {"registry", true},
    {"Start Menu", true},     {"Quick Launch", true},  {"Control Panel", true},
    {"reboot", true},         {"Administrator", false}, {"Driver Signing", true},
};

// The words found in a text, for the message of a failing check.
std::string foreign_in(const QString& text) {
    std::string found;
    for (const foreign_word& w : foreign_words)
        if (text.contains(QString::fromLatin1(w.word),
                          w.any_case ? Qt::CaseInsensitive : Qt::CaseSensitive))
            found += std::string(found.empty() ? "" : ", ") + w.word;
    return found;
}

// Every text the setup can show speaks of this system: the language files it ships, its built-in
// strings, the texts of every page it offers and of its progress lines.
TEST(WizardTexts, no_text_speaks_of_another_system) {
    for (const char* file : {TV_INSTALL_LNG, TV_UNINSTALL_LNG}) {
        const std::string text = read_bytes(file);
        std::istringstream lines(text);
        std::string line;
        while (std::getline(lines, line)) {
            // The quoted text, not the key's name (IDC_REBOOT keeps its name for the files).
            const size_t open = line.find('"');
            if (line.rfind('#', 0) == 0 || open == std::string::npos)
                continue;
            EXPECT_EQ(foreign_in(QString::fromStdString(line.substr(open))), "") << file << ": " << line;
        }
        // The names of the file's strings give the built-in ones.
        std::istringstream names(text);
        while (std::getline(names, line)) {
            const std::string name = line.substr(0, line.find(' '));
            if (name.rfind("IDS_", 0) != 0)
                continue;
            const uint32_t id = find_setup_id_name(name);
            if (id == 0)
                continue;
            EXPECT_EQ(foreign_in(QString::fromUtf8(setup_builtin_string(id).data())), "") << name;
        }
    }
    for (int step = 0; step <= 10; ++step)
        EXPECT_EQ(foreign_in(install_step_text(step, 0)), "") << "step " << step;

    wizard_bench b;
    b.start();
    b.wait_for_page(IDD_SETUP_2_INTRO);
    for (int i = 0; i < b.frame->page_count(); ++i) {
        QWidget* page = b.frame->page(i);
        for (QWidget* w : page->findChildren<QWidget*>()) {
            if (w->isHidden() && w->parentWidget() == page)
                continue; // never shown
            QString text;
            if (auto* l = qobject_cast<QLabel*>(w))
                text = l->text();
            else if (auto* a = qobject_cast<QAbstractButton*>(w))
                text = a->text();
            EXPECT_EQ(foreign_in(text), "")
                << "page " << page->objectName().toStdString() << " section "
                << b.frame->page(i)->section() << ": " << text.toStdString();
        }
    }
}

} // namespace
} // namespace tv::test
