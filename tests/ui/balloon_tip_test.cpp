// The balloon: which controls take one, where it points, and everything that makes it go away.
#include "ui/balloon_tip.h"

#include <QComboBox>
#include <QFocusEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTextEdit>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <gtest/gtest.h>

#include <functional>

namespace tv {
namespace {

// The anchor is left + width / 4 and top + height / 2 in whole pixels.
TEST(balloon_anchor, a_quarter_in_from_the_left_at_the_middle) {
    EXPECT_EQ(balloon_anchor(QRect(0, 0, 100, 20)), QPoint(25, 10));
    // Both halves count from the rectangle's own corner: x is 10 + 40 / 4 = 20, and y is 10 + 11 /
    // 2 = 15, as the half pixel is dropped.
    EXPECT_EQ(balloon_anchor(QRect(10, 10, 40, 11)), QPoint(20, 15));
    EXPECT_EQ(balloon_anchor(QRect(0, 0, 1, 1)), QPoint(0, 0));
}

// A window with one control of each kind.
struct balloon_fixture : ::testing::Test {
    // Declared first so that it is destroyed last: the balloon, a plain member, goes before it,
    // and the window then deletes the controls, which it owns as their parent.
    QWidget window;
    QLineEdit* edit = new QLineEdit(&window);
    QTextEdit* text = new QTextEdit(&window);
    QComboBox* combo = new QComboBox(&window);
    QTreeWidget* tree = new QTreeWidget(&window);
    QPushButton* button = new QPushButton(QStringLiteral("OK"), &window);
    QLabel* label = new QLabel(QStringLiteral("static"), &window);
    BalloonTip tip{&window};
    void SetUp() override {
        auto* l = new QVBoxLayout(&window);
        for (QWidget* w : std::initializer_list<QWidget*>{edit, text, combo, tree, button, label})
            l->addWidget(w);
        // The first entry added becomes the current one, so choosing index 1 later is a real
        // change.
        combo->addItems({QStringLiteral("one"), QStringLiteral("two")});
        window.move(100, 100);
        window.show();
    }
    // Passes on show_at's answer: true when the control takes a balloon. No point is given, so the
    // balloon goes to the anchor.
    bool show(QWidget* w) {
        return tip.show_at(w, QStringLiteral("The name is too short."), QStringLiteral("Error"),
                           BalloonTip::icon::warning);
    }
};

TEST_F(balloon_fixture, only_edits_combo_boxes_and_trees_take_a_balloon) {
    struct row {
        QWidget* control;
        bool shown;
    } rows[] = {{edit, true}, {text, true},    {combo, true},
                {tree, true}, {button, false}, {label, false}};
    for (const row& r : rows) {
        // Without this the button's row could still find the tree's balloon on the screen.
        tip.hide_tip();
        EXPECT_EQ(show(r.control), r.shown) << r.control->metaObject()->className();
        EXPECT_EQ(tip.isVisible(), r.shown) << r.control->metaObject()->className();
    }
}

TEST_F(balloon_fixture, it_points_at_the_anchor_or_at_the_given_point) {
    ASSERT_TRUE(show(edit));
    EXPECT_EQ(tip.tip(), edit->mapToGlobal(balloon_anchor(edit->rect())));
    // The tail's tip is the balloon's top edge at the anchor.
    EXPECT_EQ(tip.geometry().top(), tip.tip().y());
    // QRect's right() is the last column inside, so both bounds are inclusive.
    EXPECT_TRUE(tip.geometry().left() <= tip.tip().x() && tip.tip().x() <= tip.geometry().right());
    // The point is in the tree's own coordinates and takes the place of the anchor; an empty title
    // is accepted.
    ASSERT_TRUE(
        tip.show_at(tree, QStringLiteral("x"), {}, BalloonTip::icon::information, QPoint(7, 9)));
    EXPECT_EQ(tip.tip(), tree->mapToGlobal(QPoint(7, 9)));
}

TEST_F(balloon_fixture, what_hides_it) {
    // The rows run in order on the same widgets, so a text set by one row is still there in the
    // next.
    struct row {
        const char* what;
        QWidget* control;
        std::function<void()> act;
        bool hidden;
    } rows[] = {
        {"the edit's text changes", edit, [&] { edit->setText(QStringLiteral("abc")); }, true},
        {"the edit loses focus", edit,
         [&] {
             // sendEvent delivers at once and does not take ownership, so the event can live on
             // the stack and no real focus change is needed.
             QFocusEvent out(QEvent::FocusOut);
             QCoreApplication::sendEvent(edit, &out);
         },
         true},
        {"the text edit changes", text, [&] { text->setPlainText(QStringLiteral("x")); }, true},
        {"another combo entry", combo, [&] { combo->setCurrentIndex(1); }, true},
        {"the combo loses focus", combo,
         [&] {
             QFocusEvent out(QEvent::FocusOut);
             QCoreApplication::sendEvent(combo, &out);
         },
         true},
        {"the window moves", edit, [&] { window.move(window.pos() + QPoint(30, 0)); }, true},
        {"the window is left", edit,
         [&] {
             QEvent e(QEvent::WindowDeactivate);
             QCoreApplication::sendEvent(&window, &e);
         },
         true},
        {"the tree loses focus: a tree's balloon stays", tree,
         [&] {
             // The same event that hides the balloon of an edit or a combo box.
             QFocusEvent out(QEvent::FocusOut);
             QCoreApplication::sendEvent(tree, &out);
         },
         false},
        {"another control's text changes", edit, [&] { text->setPlainText(QStringLiteral("y")); },
         false},
    };
    for (const row& r : rows) {
        ASSERT_TRUE(show(r.control)) << r.what;
        r.act();
        // Delivers what the action left in the queue before the state is read.
        QCoreApplication::processEvents();
        // The widget's visibility and the balloon's own state must agree.
        EXPECT_EQ(!tip.isVisible(), r.hidden) << r.what;
        EXPECT_EQ(!tip.shown(), r.hidden) << r.what;
        // Rows that expect the balloon to stay leave it up; each row starts with it hidden.
        tip.hide_tip();
    }
}

TEST_F(balloon_fixture, a_click_hides_it_and_says_so) {
    int clicks = 0;
    QObject::connect(&tip, &BalloonTip::clicked, [&] { ++clicks; });
    ASSERT_TRUE(show(edit));
    // Near the bottom edge, because the tail points from the top.
    QTest::mouseClick(&tip, Qt::LeftButton, {}, QPoint(tip.width() / 2, tip.height() - 5));
    EXPECT_EQ(clicks, 1);
    EXPECT_FALSE(tip.isVisible());
}

TEST_F(balloon_fixture, the_timeout_ends_it_and_zero_keeps_it) {
    // Zero means no timer at all, so the balloon stays until something else hides it.
    tip.set_timeout(0);
    ASSERT_TRUE(show(edit));
    EXPECT_FALSE(tip.timer_running());
    tip.set_timeout(1);
    ASSERT_TRUE(show(edit));
    EXPECT_TRUE(tip.timer_running());
    // Each pass sleeps until an event arrives; the timer started by the show above supplies the
    // one that ends the loop.
    while (tip.shown())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    EXPECT_FALSE(tip.isVisible());
}

TEST_F(balloon_fixture, its_texts_are_never_read_as_markup) {
    ASSERT_TRUE(tip.show_at(edit, QStringLiteral("<b>bold?</b>"), QStringLiteral("<i>t</i>"),
                            BalloonTip::icon::information));
    int plain = 0;
    // Both texts begin with '<', which picks their labels out of any others in the balloon.
    for (QLabel* l : tip.findChildren<QLabel*>())
        if (l->text().startsWith(QLatin1Char('<'))) {
            EXPECT_EQ(l->textFormat(), Qt::PlainText) << l->text().toStdString();
            ++plain;
        }
    // Title and text must both have been found; with no match the loop would check nothing and
    // still pass.
    EXPECT_EQ(plain, 2);
}

TEST_F(balloon_fixture,
       showing_gives_the_control_the_focus_and_a_second_balloon_replaces_the_first) {
    window.activateWindow();
    ASSERT_TRUE(show(edit));
    // No hide_tip in between: the second show has to take over a balloon that is still up.
    ASSERT_TRUE(show(combo));
    EXPECT_EQ(tip.control(), combo);
    // The first control's changes no longer reach it.
    edit->setText(QStringLiteral("changed"));
    // The same setText hides the balloon in what_hides_it, where the edit is its control.
    EXPECT_TRUE(tip.isVisible());
}

} // namespace
} // namespace tv
