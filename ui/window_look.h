// The main window's colours and the small pieces of its look that follow rules: the tree's
// background and selected row, the tips of its buttons, a status line that fits its width.
#pragma once

#include <QColor>
#include <QPalette>
#include <QString>

#include <cstdint>

class QAbstractButton;
class QFontMetrics;

namespace tv {

// The tree's background: dark enough that the grey text of offline members and presence lines
// reads at better than 4.5:1.
QColor tree_background();
// The selected row: its fill, and the frame that sets it off from the rows around it.
QColor tree_selection();
QColor tree_selection_frame();
QString tree_style_sheet();

// The dialogs' colours made readable: a selected item's text on its fill and a placeholder on
// an edit's background at 4.5:1 or better, in the active window (a strong fill) and in the others
// (a light one).
QPalette readable_palette(QPalette p);

// A button's tip: the table's text, then the button's key ("Networks (Alt+N)").
QString button_tip(uint32_t text_id, const QAbstractButton* button);

// The text as it fits in the width: whole, or cut with "…" at the end.
QString fitted_line(const QString& text, const QFontMetrics& fm, int width);

} // namespace tv
