// The interface's own pictures (painted here, nothing taken from elsewhere) and loading and drawing
// picture files with their alpha channel.
#pragma once

#include <QIcon>
#include <QImage>
#include <QPixmap>

class QPainter;

namespace tv {

// The application's icon at the usual sizes.
QIcon app_icon();
// The application's mark at one size (also what the message box shows with no icon of its own).
QPixmap app_picture(int size);

// The tray's states: not connected, connecting, connected, and connected with news waiting.
enum class tray_state { offline, connecting, online, news };
QIcon tray_icon(tray_state state);

// The message box's icons, by the flags' icon field: 0x10 error, 0x20 question, 0x30 warning,
// 0x40 information; anything else the application's mark.
QPixmap message_picture(uint32_t icon_bits, int size);

// A picture file or resource (":/..."), ready for blending; a null image when it cannot be read.
QImage load_picture(const QString& path);
// Draws the picture at (x, y) over what is already there, pixel by pixel by its alpha channel.
void draw_picture(QPainter& p, int x, int y, const QImage& picture);

} // namespace tv
