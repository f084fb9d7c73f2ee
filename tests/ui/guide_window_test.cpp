// The Quick Guide: Next goes no further than the step reached, a step reached on its own page
// blinks the arrow three times, the page and the step survive a restart (and bad saved values), the
// last page closes the guide for good, and the guide sits beside its owner, on the screen.
#include "tests/ui/fake_engine.h"
#include "ui/guide_window.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <gtest/gtest.h>

namespace tv {
namespace {

// Ticks the blink to its end; which ticks showed the arrow.
std::vector<bool> blink(GuideWindow& g) {
    // Each entry is the arrow's state just after one tick, so the sequence shows both the number
    // of flashes and their order. The loop relies on blink_tick() ending the blink by itself,
    // since nothing else here stops it.
    std::vector<bool> shown;
    while (g.blinking()) {
        g.blink_tick();
        shown.push_back(g.arrow_shown());
    }
    return shown;
}

// Each row starts with step 2 as the last one reached. The arrow blinks only when the new step is
// higher and the reader is on the page of the old last step: page 2 with step 3 blinks, page 0
// with step 3 does not, and page 2 with step 2 brings nothing new.
TEST(guide_window, next_goes_as_far_as_the_step_reached_and_the_arrow_blinks_on_its_page) {
    const struct {
        const char* what;
        uint32_t page, step;
        bool blinks;
    } rows[] = {
        {"on the page of the last step", 2, 3, true},
        {"on an earlier page", 0, 3, false},
        {"a step not above the last", 2, 2, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        fake_config cfg; // GuideLast 2 by default
        cfg.guide_page = row.page;
        GuideWindow g(cfg, nullptr);
        EXPECT_EQ(cfg.saves, 0) << "setting up writes nothing";
        EXPECT_EQ(g.current(), row.page);
        // Next is open only below the last step reached, so with the default of 2 it is enabled on
        // page 0 and disabled on page 2.
        EXPECT_EQ(g.next_button()->isEnabled(), row.page < 2);
        // The to-do line is taken before the step changes, to be compared once the page's own step
        // is done.
        const QString todo = g.todo()->text();
        g.set_last_reached(row.step);
        EXPECT_EQ(g.last_reached(), std::max(row.step, 2u));
        EXPECT_EQ(cfg.guide_last, std::max(row.step, 2u));
        EXPECT_EQ(g.blinking(), row.blinks);
        if (row.blinks) {
            // The first tick lights the arrow and the sixth darkens it, so a finished blink leaves
            // the arrow hidden, as the check after this block expects for every row.
            EXPECT_EQ(blink(g), (std::vector<bool>{true, false, true, false, true, false}))
                << "three flashes";
            EXPECT_NE(g.todo()->text(), todo) << "the page's to-do line changes";
            EXPECT_TRUE(g.next_button()->isEnabled());
        }
        EXPECT_FALSE(g.arrow_shown());
    }
}

// Without a network the steps that need one are undone: the guide goes back to the page that
// asks for a network, and keeps it across a restart; a guide past those steps stays.
TEST(guide_window, a_step_undone_goes_back_to_it_unless_the_guide_went_past_the_network_steps) {
    // Undoing step 3 lowers both the page and the last step to 3 at most: 5 and 6 become 3 and 3,
    // while page 1 with last step 5 keeps its page and becomes 1 and 3. The completed guide, 8 and
    // 9, is left alone.
    const struct {
        const char* what;
        uint32_t page, last;
        uint32_t want_page, want_last;
    } rows[] = {
        {"on the offline step", 5, 6, 3, 3},
        {"reading an earlier page", 1, 5, 1, 3},
        {"on the label step", 6, 7, 3, 3},
        {"not yet at the network", 2, 3, 2, 3},
        {"completed", 8, 9, 8, 9},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        fake_config cfg;
        cfg.guide_page = row.page;
        cfg.guide_last = row.last;
        GuideWindow g(cfg, nullptr);
        g.step_undone(3);
        EXPECT_EQ(g.current(), row.want_page);
        EXPECT_EQ(g.last_reached(), row.want_last);
        EXPECT_EQ(cfg.guide_last, row.want_last);
        EXPECT_EQ(cfg.guide_page, row.want_page);
        EXPECT_EQ(g.next_button()->isEnabled(), row.want_page < row.want_last);
        // Only the rows that end on page 3 with last step 3 stand at the step still to be done, so
        // only they show its instruction.
        if (row.want_page == row.want_last) {
            EXPECT_EQ(g.todo()->text(), "Press Networks, then create a network or join one.");
        }
    }
}

TEST(guide_window, pages_turn_with_the_buttons_and_are_kept_across_restarts) {
    // The configuration outlives both windows and plays the saved file. The inner block destroys
    // the first window before the second is built, so the second can know the page and step only
    // from here.
    fake_config cfg;
    {
        GuideWindow g(cfg, nullptr);
        // The window is never shown in this test, so isVisible() would be false for any child.
        // isVisibleTo() asks whether the button would appear if the window did.
        EXPECT_FALSE(g.prev_button()->isVisibleTo(&g)) << "no Prev on the first page";
        EXPECT_EQ(g.heading()->text().toStdString(), "Welcome to Tervane");
        QTest::mouseClick(g.next_button(), Qt::LeftButton);
        QTest::mouseClick(g.next_button(), Qt::LeftButton);
        EXPECT_EQ(g.current(), 2u);
        EXPECT_FALSE(g.next_button()->isEnabled());
        EXPECT_EQ(g.todo()->text().toStdString(), "Press the Power button.");
        // Page 2 is the page of the last step reached, so raising the step to 5 starts the blink
        // and the next click lands in the middle of it.
        g.set_last_reached(5);
        QTest::mouseClick(g.next_button(), Qt::LeftButton); // stops the blinking
        EXPECT_FALSE(g.blinking());
        EXPECT_FALSE(g.arrow_shown());
        // The click above led to page 3. Prev goes back to 2 and two more clicks on Next reach 4,
        // still below step 5, so Next stays enabled after the restart.
        QTest::mouseClick(g.prev_button(), Qt::LeftButton);
        QTest::mouseClick(g.next_button(), Qt::LeftButton);
        QTest::mouseClick(g.next_button(), Qt::LeftButton);
        EXPECT_EQ(g.current(), 4u);
    }
    EXPECT_EQ(cfg.guide_page, 4u);
    EXPECT_EQ(cfg.guide_last, 5u);
    GuideWindow again(cfg, nullptr);
    EXPECT_EQ(again.current(), 4u);
    EXPECT_EQ(again.last_reached(), 5u);
    EXPECT_TRUE(again.next_button()->isEnabled());

    // Values from a damaged file: the last page, every step done, nothing beyond.
    cfg.guide_page = 4000000000u;
    cfg.guide_last = 0xFFFFFFFFu;
    // Both values are above their limits and are cut down to them. They also exceed the signed
    // 32-bit range, so a signed comparison would take them for negative numbers and miss the upper
    // limit.
    GuideWindow damaged(cfg, nullptr);
    EXPECT_EQ(damaged.current(), GuideWindow::pages - 1);
    EXPECT_EQ(damaged.last_reached(), GuideWindow::completed);
}

TEST(guide_window, the_last_page_closes_the_guide_for_good_once_the_guide_is_done) {
    fake_config cfg;
    cfg.guide_page = 8;
    cfg.guide_last = 8;
    GuideWindow g(cfg, nullptr);
    g.show();
    EXPECT_EQ(g.next_button()->text().toStdString(), "&Finish");
    EXPECT_FALSE(g.next_button()->isEnabled());
    g.set_last_reached(GuideWindow::completed);
    // A disabled button ignores the click, so the test stops here rather than fail on the later
    // checks for the wrong reason.
    ASSERT_TRUE(g.next_button()->isEnabled());
    QTest::mouseClick(g.next_button(), Qt::LeftButton);
    EXPECT_FALSE(g.isVisible());
    EXPECT_FALSE(cfg.guide_show);
    // Closing the window does the same.
    cfg.guide_show = true;
    // The flag was set back to true above, so finding it false again can only be the work of
    // close().
    g.show();
    g.close();
    EXPECT_FALSE(g.isVisible());
    EXPECT_FALSE(cfg.guide_show);
}

TEST(guide_window, sits_beside_its_owner_and_follows_it) {
    fake_config cfg;
    QWidget owner;
    owner.setGeometry(500, 120, 200, 300);
    GuideWindow g(cfg, &owner);
    owner.show();
    ASSERT_TRUE(g.isVisible()) << "shown with its owner while GuideShow is on";
    // QRect::right() is the last column inside the rectangle, hence the + 1; the 20 is the gap
    // between the two window frames.
    EXPECT_EQ(g.frameGeometry().right() + 1 + 20, owner.frameGeometry().left());
    EXPECT_EQ(g.frameGeometry().top(), owner.frameGeometry().top());
    owner.move(600, 150);
    EXPECT_EQ(g.frameGeometry().right() + 1 + 20, owner.frameGeometry().left());
    EXPECT_EQ(g.frameGeometry().top(), owner.frameGeometry().top());
    owner.hide();
    EXPECT_FALSE(g.isVisible());
    // The flag is changed while both windows are hidden, so the guide has to read it again when
    // its owner is next shown.
    cfg.guide_show = false;
    owner.show();
    EXPECT_FALSE(g.isVisible()) << "not once the person closed it";
}

TEST(guide_window, goes_beside_its_owner_where_the_screen_has_room) {
    const QSize guide(300, 200);
    const QRect screen(0, 0, 1024, 768);
    struct row {
        const char* what;
        QRect owner;
        QRect screen;
        QPoint want;
    };
    // With a gap of 20 the left place is the owner's left edge - 320: 500 gives 180, and 320 gives
    // 0, which just fits. From 100 it would be -220, so the guide goes to 100 + 200 + 20 = 320.
    // When neither side fits it is pushed against a screen edge: for an owner at 100 to 400 on a
    // screen 600 wide, the right place covers 100 columns and the left one 200.
    const row rows[] = {
        {"room on the left", {500, 100, 200, 300}, screen, {180, 100}},
        {"owner near the left edge: on the right", {100, 100, 200, 300}, screen, {320, 100}},
        {"owner at the left edge", {0, 100, 200, 300}, screen, {220, 100}},
        {"left just fits", {320, 100, 200, 300}, screen, {0, 100}},
        {"owner low: the guide is lifted onto the screen", {500, 700, 200, 300}, screen, {180, 568}},
        {"owner above the free area (a panel at the top)",
         {500, 10, 200, 300},
         {0, 30, 1024, 738},
         {180, 30}},
        {"second screen to the right of the first", {1930, 100, 200, 300}, {1920, 0, 1280, 1024},
         {2150, 100}},
        {"neither side fits: the side that covers less", {100, 50, 300, 300}, {0, 0, 600, 800},
         {300, 50}},
        {"neither side fits, the owner to the right: the left",
         {200, 50, 300, 300},
         {0, 0, 600, 800},
         {0, 50}},
    };
    for (const row& r : rows) {
        const QPoint at = guide_position(r.owner, guide, r.screen);
        EXPECT_EQ(at, r.want) << r.what << ": " << at.x() << "," << at.y();
        // Staying on the screen comes before not covering the owner, so this holds even for the
        // rows where neither side fits.
        EXPECT_TRUE(r.screen.contains(QRect(at, guide))) << r.what;
    }
}

TEST(guide_window, an_owner_at_the_left_edge_is_not_covered) {
    fake_config cfg;
    QWidget owner;
    // The guide is built before the owner has its geometry, so its place must be worked out when
    // the owner moves or is shown, not in the constructor.
    GuideWindow g(cfg, &owner);
    owner.setGeometry(0, 120, 200, 300);
    owner.show();
    ASSERT_TRUE(g.isVisible());
    const QRect area = owner.screen()->availableGeometry();
    // On a narrower screen the guide has to cover part of its owner, and the checks below would
    // not apply.
    if (area.width() < owner.frameGeometry().width() + 20 + g.frameGeometry().width())
        GTEST_SKIP() << "the screen is too narrow for both side by side";
    EXPECT_FALSE(g.frameGeometry().intersects(owner.frameGeometry()));
    EXPECT_TRUE(area.contains(g.frameGeometry()));
    EXPECT_EQ(g.frameGeometry().left(), owner.frameGeometry().right() + 1 + 20);
}

} // namespace
} // namespace tv
