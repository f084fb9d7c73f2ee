// The pictures of the main window, drawn here with QPainter: the tree's state icons and the
// window's button symbols.
#pragma once

#include <QIcon>
#include <QPixmap>

namespace tv {

// The tree's picture by its index (main_rules.h icon_for); an empty icon for -1 and unknown ones.
QIcon tree_icon(int index);

enum class button_symbol { minimize, exit, power_on, power_off, networks, system, presence };
// The five state images of a window button (normal, hover, pushed, disabled, highlighted) side
// by side, each `image` in size, on the window's colour `bg`, for a FadeButton.
QPixmap button_strip(button_symbol s, QSize image, QColor bg);

} // namespace tv
