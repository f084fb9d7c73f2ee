// The label, status and enrolment dialogs: when Set works, how long a status may be, what the
// enrolment proposes, and that their texts come from the table.
#include "ui/small_dialogs.h"
#include "ui/ui_texts.h"

#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

namespace tv {
namespace {

TEST(small_dialogs, set_works_only_with_some_text) {
    label_dialog label(QStringLiteral("10.0.0.2 - b"));
    status_dialog status(QString{});
    struct step {
        text_dialog* d;
        QString typed;
        bool ok;
    };
    const step steps[] = {
        {&label, "x", true},  {&label, "", false},         {&label, " ", true},
        {&status, "", false}, {&status, "at lunch", true},
    };
    EXPECT_TRUE(label.ok_button()->isEnabled()); // its current text
    EXPECT_FALSE(status.ok_button()->isEnabled());
    for (const step& s : steps) {
        s.d->edit()->clear();
        QTest::keyClicks(s.d->edit(), s.typed);
        EXPECT_EQ(s.d->ok_button()->isEnabled(), s.ok) << s.typed.toStdString();
    }
}

TEST(small_dialogs, a_status_longer_than_64_characters_cannot_be_typed) {
    status_dialog d(QString{});
    QTest::keyClicks(d.edit(), QString(70, QLatin1Char('s')));
    EXPECT_EQ(d.text().size(), 64);
    // Nor given: a longer current status is cut to what may be sent.
    status_dialog long_one(QString(80, QLatin1Char('t')));
    EXPECT_EQ(long_one.text().size(), 64);
}

TEST(small_dialogs, enrolment_proposes_a_nickname_all_selected) {
    struct row {
        QString nickname, host, want;
    };
    const row rows[] = {
        {"river", "box.example", "river"},
        {"", "box.example", "box.example"},
        {"", "", "anonymous"},
    };
    for (const row& r : rows)
        EXPECT_EQ(enrol_dialog::proposal(r.nickname, r.host), r.want);
    enrol_dialog d(QStringLiteral("river"));
    EXPECT_EQ(d.edit()->text(), "river");
    EXPECT_EQ(d.edit()->selectedText(), "river");
}

TEST(small_dialogs, texts_come_from_the_table) {
    reset_ui_texts();
    ASSERT_TRUE(fill_text_table("\nIDD_ALTNAME = \"[label]\"\nIDD_ALTNAME.IDOK = \"[set]\"\n"
                                "IDD_STATUS = \"[status]\"\nIDD_ENROLL.IDOK = \"[create]\"\n"));
    label_dialog l(QStringLiteral("a"));
    EXPECT_EQ(l.windowTitle(), "[label]");
    EXPECT_EQ(l.ok_button()->text(), "[set]");
    status_dialog s(QStringLiteral("a"));
    EXPECT_EQ(s.windowTitle(), "[status]");
    EXPECT_EQ(s.ok_button()->text(), "&Set"); // the English, as the table lacks it
    enrol_dialog e(QStringLiteral("a"));
    bool found = false;
    for (QPushButton* b : e.findChildren<QPushButton*>())
        found = found || b->text() == "[create]";
    EXPECT_TRUE(found);
    reset_ui_texts();
}

} // namespace
} // namespace tv
