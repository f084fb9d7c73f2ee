// The main window's pictures, drawn with QPainter (see tree_art.h).
#include "ui/tree_art.h"

#include <QPainter>
#include <QPainterPath>

#include <map>

namespace tv {

namespace {

// Paints small pictures from fixed coordinates onto transparent pixmaps. tree_icon maps an index
// to an icon through draw_tree and keeps each result in a map for the rest of the run.
// button_strip takes one 18 by 18 symbol from draw_button and repeats it over five state cells,
// drawing afresh on each call. The map is the one piece of state kept between calls and has no
// lock, so calls belong on the user-interface thread, after the QApplication exists, as QPixmap
// needs.
constexpr int art_w = 15, art_h = 16;

// The half-pixel origin puts the 1-wide rim on whole pixels: centred on 2.5 it covers column 2 to
// 3. The disc thus spans 2 to 13 across and 3 to 14 down, inside the 15 by 16 picture.
void disc(QPainter& p, QColor fill, QColor rim) {
    p.setPen(QPen(rim, 1));
    p.setBrush(fill);
    p.drawEllipse(QRectF(2.5, 3.5, 10, 10));
}

// The light spot on a disc whose tunnel carried traffic a moment ago.
void glint(QPainter& p) {
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 255, 255, 200));
    p.drawEllipse(QRectF(5, 5.5, 3.5, 3.5));
}

// The open-lock mark of a tunnel that is not encrypted: a small red corner.
void unsecured(QPainter& p) {
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0xe0, 0x30, 0x30));
    p.drawRect(QRectF(9, 10, 5, 5));
    p.setBrush(QColor(0xff, 0xff, 0xff));
    p.drawRect(QRectF(10.5, 11.5, 2, 2));
}

// The dots are painted after the lines so that they cover the line ends. With radius 2.4 the outer
// dots reach from 0.6 to 14.4 across, which just fits a width of 15.
void network_glyph(QPainter& p, QColor c) {
    p.setPen(QPen(c, 1.5));
    p.drawLine(QPointF(7.5, 5), QPointF(3, 12));
    p.drawLine(QPointF(7.5, 5), QPointF(12, 12));
    p.drawLine(QPointF(3, 12), QPointF(12, 12));
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    p.drawEllipse(QPointF(7.5, 5), 2.4, 2.4);
    p.drawEllipse(QPointF(3, 12), 2.4, 2.4);
    p.drawEllipse(QPointF(12, 12), 2.4, 2.4);
}

// Returns a null pixmap for an index with no picture. Index 0 is different: it gives a full-size
// transparent pixmap, so the icon made from it is blank but not null.
QPixmap draw_tree(int index) {
    QPixmap pm(art_w, art_h);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    // Indexes 18 to 21 reuse pictures 4 to 7 and get the red corner at the end: 19 becomes 5, the
    // bright green disc with its glint. Index 22 lies outside the range and keeps its own case.
    const int base = index >= 18 && index <= 21 ? index - 14 : index;
    switch (base) {
    case 0:
        break;
    case 1:
        disc(p, QColor(0x80, 0x80, 0x80), QColor(0x40, 0x40, 0x40));
        break;
    case 2:
        disc(p, QColor(0xc8, 0x32, 0x32), QColor(0x60, 0x10, 0x10));
        p.setPen(QPen(Qt::white, 1.6));
        p.drawLine(QPointF(5.5, 6.5), QPointF(9.5, 10.5));
        p.drawLine(QPointF(9.5, 6.5), QPointF(5.5, 10.5));
        break;
    case 3:
        network_glyph(p, QColor(0x9a, 0x9a, 0x9a));
        break;
    case 4:
        disc(p, QColor(0x3c, 0xa0, 0x3c), QColor(0x1a, 0x50, 0x1a));
        break;
    case 5:
        disc(p, QColor(0x6c, 0xf0, 0x6c), QColor(0x1a, 0x60, 0x1a));
        glint(p);
        break;
    case 6:
        disc(p, QColor(0x3c, 0x78, 0xc8), QColor(0x14, 0x2c, 0x60));
        break;
    case 7:
        disc(p, QColor(0x70, 0xb0, 0xff), QColor(0x14, 0x2c, 0x60));
        glint(p);
        break;
    case 8:
        disc(p, QColor(0xf0, 0x98, 0x28), QColor(0x70, 0x40, 0x08));
        break;
    case 16: {
        // A letter: an unseen message.
        p.setPen(QPen(QColor(0x30, 0x30, 0x30), 1));
        p.setBrush(QColor(0xff, 0xf0, 0x90));
        p.drawRect(QRectF(1.5, 4.5, 12, 8));
        p.drawLine(QPointF(1.5, 4.5), QPointF(7.5, 9));
        p.drawLine(QPointF(13.5, 4.5), QPointF(7.5, 9));
        break;
    }
    case 17:
        network_glyph(p, QColor(0xff, 0xd8, 0x40));
        break;
    case 22: {
        // A question mark in a ring: a member waiting for approval.
        p.setPen(QPen(QColor(0xff, 0xd8, 0x40), 1.4));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(QRectF(2.5, 3.5, 10, 10));
        QFont f = p.font();
        // A size in pixels keeps the letter inside the 10-pixel ring whatever the screen's DPI; a
        // point size would grow with it. The text takes its colour from the pen set for the ring.
        f.setPixelSize(9);
        f.setBold(true);
        p.setFont(f);
        p.drawText(QRectF(2.5, 3.5, 10, 10), Qt::AlignCenter, "?");
        break;
    }
    default:
        return {};
    }
    // Tests index, not base, since 4 to 7 are drawn without the mark. It comes after the switch so
    // that the corner lies on top of the disc.
    if (index >= 18 && index <= 21)
        unsecured(p);
    return pm;
}

// The round-capped pen set before the switch serves the plain line symbols; the other cases
// replace it with their own pen.
QPixmap draw_button(button_symbol s) {
    const int w = 18, h = 18;
    QPixmap pm(w, h);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor ink(0xee, 0xee, 0xee);
    p.setPen(QPen(ink, 2, Qt::SolidLine, Qt::RoundCap));
    switch (s) {
    case button_symbol::minimize:
        p.drawLine(QPointF(4, 13), QPointF(14, 13));
        break;
    case button_symbol::exit:
        p.drawLine(QPointF(5, 5), QPointF(13, 13));
        p.drawLine(QPointF(13, 5), QPointF(5, 13));
        break;
    case button_symbol::power_on:
    case button_symbol::power_off: {
        const QColor c = s == button_symbol::power_on ? QColor(0x70, 0xe0, 0x70) : ink;
        p.setPen(QPen(c, 2, Qt::SolidLine, Qt::RoundCap));
        // Qt counts arcs in sixteenths of a degree, anticlockwise from three o'clock. Starting at
        // 120 and sweeping 300 ends at 420, that is 60, so the gap from 60 to 120 is centred on
        // the top, where the upright stroke passes through.
        p.drawArc(QRectF(3, 3.5, 12, 12), 120 * 16, 300 * 16);
        p.drawLine(QPointF(9, 2), QPointF(9, 9));
        break;
    }
    case button_symbol::networks: {
        p.setPen(QPen(ink, 1.5));
        p.drawLine(QPointF(9, 4), QPointF(3.5, 14));
        p.drawLine(QPointF(9, 4), QPointF(14.5, 14));
        p.drawLine(QPointF(3.5, 14), QPointF(14.5, 14));
        p.setPen(Qt::NoPen);
        p.setBrush(ink);
        p.drawEllipse(QPointF(9, 4), 2.8, 2.8);
        p.drawEllipse(QPointF(3.5, 14), 2.8, 2.8);
        p.drawEllipse(QPointF(14.5, 14), 2.8, 2.8);
        break;
    }
    case button_symbol::system: {
        p.setPen(QPen(ink, 1.5));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(QPointF(9, 9), 3, 3);
        for (int i = 0; i < 8; ++i) {
            // Each spoke is drawn upwards from a centre moved to (9, 9) and turned by 45 degrees
            // times i. Without save and restore the moves and turns would add up from one spoke to
            // the next.
            p.save();
            p.translate(9, 9);
            p.rotate(45 * i);
            p.drawLine(QPointF(0, -5), QPointF(0, -7.5));
            p.restore();
        }
        break;
    }
    case button_symbol::presence: {
        p.setPen(Qt::NoPen);
        p.setBrush(ink);
        p.drawEllipse(QPointF(9, 6), 3.2, 3.2);
        QPainterPath body;
        body.moveTo(3, 16);
        // The curve peaks at about y 11.1, halfway between its ends, which leaves a gap below the
        // head, whose lower edge is at 9.2.
        body.cubicTo(3, 9.5, 15, 9.5, 15, 16);
        body.closeSubpath();
        p.drawPath(body);
        break;
    }
    }
    return pm;
}

} // namespace

// Returns a copy that shares its data with the cached icon, so repeated calls for one index are
// cheap.
QIcon tree_icon(int index) {
    static std::map<int, QIcon> cache;
    auto it = cache.find(index);
    if (it != cache.end())
        return it->second;
    const QPixmap pm = index < 0 ? QPixmap() : draw_tree(index);
    QIcon icon = pm.isNull() ? QIcon() : QIcon(pm);
    // Null icons are stored too, so an unknown index is tried only once.
    cache.emplace(index, icon);
    return icon;
}

QPixmap button_strip(button_symbol s, QSize image, QColor bg) {
    const QPixmap symbol = draw_button(s);
    QPixmap strip(image.width() * 5, image.height());
    strip.fill(bg);
    QPainter p(&strip);
    p.setRenderHint(QPainter::Antialiasing);
    // The offset of the symbol within a cell: an image 24 wide gives (24 - 18) / 2 = 3.
    const QPoint centre((image.width() - symbol.width()) / 2,
                        (image.height() - symbol.height()) / 2);
    for (int i = 0; i < 5; ++i) {
        // Inset by half a pixel so that a 1-wide pen stays within its own cell: for width 24, cell
        // 1 runs from 24.5 to 47.5 and its rim covers 24 to 48.
        const QRectF cell(i * image.width() + 0.5, 0.5, image.width() - 1, image.height() - 1);
        QPoint at = centre + QPoint(i * image.width(), 0);
        qreal ink = 1.0;
        switch (i) {
        case 1: // hover: a raised face
            p.setPen(QPen(bg.lighter(190), 1));
            p.setBrush(bg.lighter(135));
            p.drawRoundedRect(cell, 3, 3);
            break;
        case 2: // pushed: a sunken face, the symbol a pixel down and right
            p.setPen(QPen(bg.darker(180), 1));
            p.setBrush(bg.darker(140));
            p.drawRoundedRect(cell, 3, 3);
            at += QPoint(1, 1);
            break;
        case 3: // disabled: the symbol faint
            ink = 0.3;
            break;
        case 4: // highlighted: a lit rim
            p.setPen(QPen(QColor(0x9c, 0xd4, 0xff), 1.5));
            p.setBrush(bg.lighter(115));
            // The wider pen needs a further half pixel: at width 24 the rim starts at 97 - 0.75 =
            // 96.25. Without the adjustment it would start at 95.75 and bleed into the disabled
            // cell.
            p.drawRoundedRect(cell.adjusted(0.5, 0.5, -0.5, -0.5), 3, 3);
            break;
        default:
            break;
        }
        // Applies to the symbol alone, as the face is already painted. It is reset below so that
        // the 0.3 of the disabled cell does not carry over to the highlighted rim.
        p.setOpacity(ink);
        p.drawPixmap(at, symbol);
        p.setOpacity(1.0);
    }
    return strip;
}

} // namespace tv
