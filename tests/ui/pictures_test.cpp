// Pictures: a picture file is blended over what is there by its alpha channel, and the
// interface's own icons exist at every size and tell the tray's states apart.
#include "ui/pictures.h"

#include <QFile>
#include <QPainter>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace tv {
namespace {

TEST(pictures, a_picture_file_blends_over_the_background_by_its_alpha) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // Three white pixels with alpha 0, 128 and 255.
    QImage src(3, 1, QImage::Format_ARGB32);
    src.setPixelColor(0, 0, QColor(255, 255, 255, 0));
    src.setPixelColor(1, 0, QColor(255, 255, 255, 128));
    src.setPixelColor(2, 0, QColor(255, 255, 255, 255));
    const QString path = dir.filePath(QStringLiteral("p.png"));
    ASSERT_TRUE(src.save(path));

    const QImage pic = load_picture(path);
    ASSERT_FALSE(pic.isNull());
    QImage dst(3, 1, QImage::Format_RGB32);
    dst.fill(QColor(0, 0, 0));
    QPainter p(&dst);
    p.setCompositionMode(QPainter::CompositionMode_Source); // a caller's own mode is not used
    draw_picture(p, 0, 0, pic);
    EXPECT_EQ(p.compositionMode(), QPainter::CompositionMode_Source);
    p.end();
    EXPECT_EQ(dst.pixelColor(0, 0), QColor(0, 0, 0));       // alpha 0 leaves the background
    EXPECT_NEAR(dst.pixelColor(1, 0).red(), 128, 1);        // half way
    EXPECT_EQ(dst.pixelColor(2, 0), QColor(255, 255, 255)); // alpha 255 replaces it
}

TEST(pictures, a_file_that_is_no_picture_gives_none) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("bad.png"));
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("\x89PNG\r\n\x1a\n but not really");
    f.close();
    EXPECT_TRUE(load_picture(path).isNull());
    EXPECT_TRUE(load_picture(dir.filePath(QStringLiteral("missing.png"))).isNull());
}

TEST(pictures, the_icons_exist_at_every_size_and_the_tray_states_differ) {
    for (int s : {16, 24, 32, 48}) {
        EXPECT_FALSE(app_icon().pixmap(s, s).isNull()) << s;
        std::vector<QImage> states;
        for (tray_state st :
             {tray_state::offline, tray_state::connecting, tray_state::online, tray_state::news})
            states.push_back(tray_icon(st).pixmap(s, s).toImage());
        for (size_t i = 0; i < states.size(); ++i)
            for (size_t j = i + 1; j < states.size(); ++j)
                EXPECT_NE(states[i], states[j]) << s << ": states " << i << " and " << j;
    }
    // Each message icon is its own picture, and an unknown one is the application's mark.
    std::vector<QImage> icons;
    for (uint32_t bits : {0x10u, 0x20u, 0x30u, 0x40u})
        icons.push_back(message_picture(bits, 32).toImage());
    for (size_t i = 0; i < icons.size(); ++i)
        for (size_t j = i + 1; j < icons.size(); ++j)
            EXPECT_NE(icons[i], icons[j]);
    EXPECT_EQ(message_picture(0, 32).toImage(), app_picture(32).toImage());
    EXPECT_EQ(message_picture(0x50, 32).toImage(), app_picture(32).toImage());
}

} // namespace
} // namespace tv
