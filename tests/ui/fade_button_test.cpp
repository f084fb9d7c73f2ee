// The fading button: which image it shows, how long a fade takes, what it paints on the way, and
// where it can be clicked.
#include "ui/fade_button.h"

#include <QEnterEvent>
#include <QPainter>
#include <QTest>
#include <gtest/gtest.h>

namespace tv {
namespace {

// A strip of five 10x10 images in five plain colours: normal, hover, pushed, disabled, highlight.
const QColor strip_colours[5] = {Qt::red, Qt::green, Qt::blue, Qt::gray, Qt::yellow};

// Image i starts at x = i * 10. The order must match fade_state, because the tests index
// strip_colours by the state's number.
QPixmap strip() {
    QPixmap pm(50, 10);
    QPainter p(&pm);
    for (int i = 0; i < 5; ++i)
        p.fillRect(i * 10, 0, 10, 10, strip_colours[i]);
    return pm;
}

// grab() renders the widget at once, without waiting for a paint event. The images are plain, so
// one middle pixel stands for the whole picture.
QColor painted(FadeButton& b) { return b.grab().toImage().pixelColor(5, 5); }

// Delivers the event synchronously, so hovering needs no real mouse pointer.
void enter(FadeButton& b) {
    QEnterEvent e(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QCoreApplication::sendEvent(&b, &e);
}

TEST(fade_button, each_state_shows_its_image_after_its_fade) {
    // The combined rows fix the precedence: hover and disabled both win over a highlight. A press
    // fades in 7 steps, the other changes in 12.
    struct row {
        const char* what;
        std::function<void(FadeButton&)> act;
        fade_state want;
        int length;
    } rows[] = {
        {"hover", [](FadeButton& b) { enter(b); }, fade_state::hover, 12},
        {"pressed", [](FadeButton& b) { QTest::mousePress(&b, Qt::LeftButton, {}, QPoint(5, 5)); },
         fade_state::pushed, 7},
        {"disabled", [](FadeButton& b) { b.setEnabled(false); }, fade_state::disabled, 12},
        {"highlighted", [](FadeButton& b) { b.set_highlight(1); }, fade_state::highlight, 12},
        {"highlighted but hovered",
         [](FadeButton& b) {
             b.set_highlight(2);
             enter(b);
         },
         fade_state::hover, 12},
        {"disabled while highlighted",
         [](FadeButton& b) {
             b.set_highlight(1);
             b.setEnabled(false);
         },
         fade_state::disabled, 12},
    };
    for (const row& r : rows) {
        FadeButton b;
        b.set_picture(strip());
        b.show();
        EXPECT_EQ(b.size(), QSize(10, 10));
        r.act(b);
        EXPECT_EQ(b.state(), r.want) << r.what;
        EXPECT_EQ(b.length(), r.length) << r.what;
        // Stepping by hand keeps the count free of the clock. The rows with two changes also end
        // at 11 ticks, so the second change begins its fade anew.
        int ticks = 0;
        while (b.fading()) {
            b.tick();
            ++ticks;
        }
        // From step 1 to the full length.
        EXPECT_EQ(ticks, r.length - 1) << r.what;
        EXPECT_EQ(painted(b), strip_colours[int(r.want)]) << r.what;
    }
}

TEST(fade_button, a_fade_blends_the_old_image_into_the_new_one) {
    FadeButton b;
    b.set_picture(strip());
    b.show();
    EXPECT_EQ(painted(b), QColor(Qt::red));
    QTest::mousePress(&b, Qt::LeftButton, {}, QPoint(5, 5)); // red (normal) to blue (pushed)
    // One sample is taken before each tick, at steps 1 to 6 of 7, hence six values. Blue is about
    // 255 * step / 7, so it starts near 36.
    std::vector<int> blues;
    while (b.fading()) {
        const QColor c = painted(b);
        blues.push_back(c.blue());
        EXPECT_EQ(c.red() + c.blue(), 255) << b.step(); // a mix of the two, nothing else
        b.tick();
    }
    ASSERT_EQ(blues.size(), 6u);
    for (size_t i = 1; i < blues.size(); ++i)
        EXPECT_GT(blues[i], blues[i - 1]);
    // The tolerance of 2 leaves room for rounding in the blend.
    EXPECT_NEAR(blues[0], 255 / 7, 2);
    EXPECT_EQ(painted(b), QColor(Qt::blue));
}

TEST(fade_button, outside_its_hot_rectangle_it_is_not_a_button) {
    FadeButton b;
    b.set_picture(strip());
    // Only x from 0 to 4 is hot: the click at x = 8 lies on the picture but outside, the one at x
    // = 2 inside.
    b.set_hot_rect(QRect(0, 0, 5, 10));
    b.show();
    int clicks = 0;
    QObject::connect(&b, &QAbstractButton::clicked, [&] { ++clicks; });
    QTest::mouseClick(&b, Qt::LeftButton, {}, QPoint(8, 5));
    EXPECT_EQ(clicks, 0);
    QTest::mouseClick(&b, Qt::LeftButton, {}, QPoint(2, 5));
    EXPECT_EQ(clicks, 1);
}

} // namespace
} // namespace tv
