// The interface's own pictures, painted with QPainter so that every one of them is made here.
#include "ui/pictures.h"

#include <QPainter>
#include <QPainterPath>

namespace tv {

namespace {

// The mark: three linked nodes (this machine and two peers) on a rounded tile.
void paint_mark(QPainter& p, int size, QColor tile, QColor node, QColor link) {
    p.setRenderHint(QPainter::Antialiasing);
    const qreal s = size;
    // All measures are shares of the size, so the mark keeps its shape at any size; at 100 the
    // tile runs from 3 to 97.
    QRectF r(s * 0.03, s * 0.03, s * 0.94, s * 0.94);
    QLinearGradient g(r.topLeft(), r.bottomRight());
    g.setColorAt(0, tile.lighter(125));
    g.setColorAt(1, tile.darker(115));
    p.setPen(Qt::NoPen);
    p.setBrush(g);
    p.drawRoundedRect(r, s * 0.2, s * 0.2);
    const QPointF a(s * 0.30, s * 0.30), b(s * 0.72, s * 0.40), c(s * 0.40, s * 0.74);
    // The line is never thinner than one pixel: at 16 it is 1.12 wide, while at 10 the share of
    // 0.7 is raised to 1.
    QPen pen(link, std::max(1.0, s * 0.07), Qt::SolidLine, Qt::RoundCap);
    p.setPen(pen);
    // The links come before the nodes, so that the discs cover the line ends.
    p.drawLine(a, b);
    p.drawLine(b, c);
    p.drawLine(c, a);
    p.setPen(Qt::NoPen);
    p.setBrush(node);
    const qreal rad = s * 0.12;
    for (QPointF pt : {a, b, c})
        p.drawEllipse(pt, rad, rad);
}

// A new QPixmap has undefined contents; the transparent fill clears them and leaves the corners
// around the tile see-through.
QPixmap blank(int size) {
    QPixmap pm(size, size);
    pm.fill(Qt::transparent);
    return pm;
}

} // namespace

QPixmap app_picture(int size) {
    QPixmap pm = blank(size);
    QPainter p(&pm);
    paint_mark(p, size, QColor(0x1f, 0x6f, 0x8b), Qt::white, QColor(0xd8, 0xf0, 0xf6));
    return pm;
}

// Each size is painted on its own instead of scaled from one picture, so the lines stay sharp in
// small icons.
QIcon app_icon() {
    QIcon icon;
    for (int s : {16, 24, 32, 48, 64, 128})
        icon.addPixmap(app_picture(s));
    return icon;
}

// Builds the whole icon anew on each call. The state picks the three colours, and news is the
// online mark with a dot on top.
QIcon tray_icon(tray_state state) {
    QIcon icon;
    for (int s : {16, 22, 24, 32, 48}) {
        QPixmap pm = blank(s);
        QPainter p(&pm);
        switch (state) {
        case tray_state::offline:
            paint_mark(p, s, QColor(0x80, 0x80, 0x80), QColor(0xe0, 0xe0, 0xe0),
                       QColor(0xb0, 0xb0, 0xb0));
            break;
        case tray_state::connecting:
            paint_mark(p, s, QColor(0xc8, 0x8a, 0x12), Qt::white, QColor(0xf6, 0xe2, 0xb8));
            break;
        case tray_state::online:
        case tray_state::news:
            paint_mark(p, s, QColor(0x1f, 0x6f, 0x8b), Qt::white, QColor(0xd8, 0xf0, 0xf6));
            break;
        }
        if (state == tray_state::news) {
            // A red dot in the top right corner: something waits to be read.
            p.setPen(QPen(Qt::white, std::max(1.0, s * 0.05)));
            p.setBrush(QColor(0xd0, 0x20, 0x20));
            // The disc reaches from 0.56 to 0.96 of the width and from 0.04 to 0.44 of the height,
            // so even with half its white outline it stays inside the picture.
            p.drawEllipse(QPointF(s * 0.76, s * 0.24), s * 0.2, s * 0.2);
        }
        // The painter has to let go of the pixmap before the icon takes it.
        p.end();
        icon.addPixmap(pm);
    }
    return icon;
}

// Just bits 4 to 7 choose the picture, so other flags may be set as well: 0x34 gives 0x30, the
// warning.
QPixmap message_picture(uint32_t icon_bits, int size) {
    const qreal s = size;
    QPixmap pm = blank(size);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    QFont f = p.font();
    f.setBold(true);
    // Set in pixels, not points, so the symbol follows the picture and not the screen's
    // resolution: size 32 gives 19. Below size 10 the floor of 6 takes over.
    f.setPixelSize(std::max(6, int(s * 0.62)));
    p.setFont(f);
    QRectF r(s * 0.04, s * 0.04, s * 0.92, s * 0.92);
    // Centres white text in r, the square of the disc, so the disc has to be painted first. The
    // warning draws its own text, as it needs dark ink and another place.
    auto symbol = [&](const QString& text) {
        p.setPen(Qt::white);
        p.drawText(r, Qt::AlignCenter, text);
    };
    switch (icon_bits & 0xF0) {
    case 0x10: { // error: a red disc with a white cross
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0xc6, 0x28, 0x28));
        p.drawEllipse(r);
        QPen pen(Qt::white, s * 0.11, Qt::SolidLine, Qt::RoundCap);
        p.setPen(pen);
        p.drawLine(QPointF(s * 0.34, s * 0.34), QPointF(s * 0.66, s * 0.66));
        p.drawLine(QPointF(s * 0.66, s * 0.34), QPointF(s * 0.34, s * 0.66));
        break;
    }
    case 0x20: // question: a blue disc with a question mark
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0x2a, 0x6c, 0xc0));
        p.drawEllipse(r);
        symbol(QStringLiteral("?"));
        break;
    case 0x30: { // warning: an amber triangle with an exclamation mark
        QPainterPath tri;
        tri.moveTo(s * 0.5, s * 0.06);
        tri.lineTo(s * 0.96, s * 0.92);
        tri.lineTo(s * 0.04, s * 0.92);
        tri.closeSubpath();
        p.setPen(QPen(QColor(0x8a, 0x5a, 0x00), std::max(1.0, s * 0.03)));
        p.setBrush(QColor(0xf2, 0xb1, 0x1a));
        p.drawPath(tri);
        p.setPen(QColor(0x30, 0x20, 0x00));
        // The box starts at 0.22 and ends at 0.92 of the height, which puts the mark below the
        // middle, where the triangle is wide enough for it.
        p.drawText(QRectF(0, s * 0.22, s, s * 0.7), Qt::AlignCenter, QStringLiteral("!"));
        break;
    }
    case 0x40: // information: a blue disc with an "i"
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0x1f, 0x6f, 0x8b));
        p.drawEllipse(r);
        symbol(QStringLiteral("i"));
        break;
    // No icon bits, or a value not listed above, gives the program's own mark; the blank pixmap is
    // dropped.
    default:
        p.end();
        return app_picture(size);
    }
    return pm;
}

// A file that is missing or cannot be decoded gives a null image, which the caller can test with
// isNull(). Otherwise the result has one fixed format, whatever the file held; premultiplied alpha
// is the form QPainter blends fastest.
QImage load_picture(const QString& path) {
    QImage img(path);
    if (img.isNull())
        return img;
    return img.convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

// SourceOver blends by the picture's alpha, whatever mode the caller had set. The old mode is put
// back, so the caller's later drawing is not affected.
void draw_picture(QPainter& p, int x, int y, const QImage& picture) {
    const QPainter::CompositionMode old = p.compositionMode();
    p.setCompositionMode(QPainter::CompositionMode_SourceOver);
    p.drawImage(x, y, picture);
    p.setCompositionMode(old);
}

} // namespace tv
