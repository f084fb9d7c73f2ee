// The main window's colours and rules of its look (see window_look.h).
#include "ui/window_look.h"

#include "ui/ui_texts.h"

#include <QAbstractButton>
#include <QFontMetrics>
#include <QKeySequence>


namespace tv {

QColor tree_background() { return QColor(0x40, 0x40, 0x40); }
QPalette readable_palette(QPalette p) {
    // The fill of the tree's own selection, white text on it: 8.7:1.
    const QColor strong(0x1f, 0x4e, 0x79), light(0xdc, 0xe8, 0xf3), grey(0x6b, 0x6b, 0x6b);
    for (QPalette::ColorGroup g : {QPalette::Active, QPalette::Inactive}) {
        p.setColor(g, QPalette::Highlight, g == QPalette::Active ? strong : light);
        p.setColor(g, QPalette::HighlightedText, g == QPalette::Active ? QColor(Qt::white) : strong);
        // 5.3:1 on white, and still told apart from typed text.
        p.setColor(g, QPalette::PlaceholderText, grey);
    }
    return p;
}

QColor tree_selection() { return QColor(0x1e, 0x4a, 0x73); }
QColor tree_selection_frame() { return QColor(0x9c, 0xc7, 0xf0); }

QString tree_style_sheet() {
    return QStringLiteral("QTreeView { background: %1; show-decoration-selected: 0; }"
                          "QTreeView::item:selected { background: %2; border: 1px solid %3; color: #ffffff; }"
                          "QToolTip { max-width: 500px; }")
        .arg(tree_background().name(), tree_selection().name(), tree_selection_frame().name());
}

QString button_tip(uint32_t text_id, const QAbstractButton* button) {
    const QString key = button->shortcut().toString(QKeySequence::NativeText);
    const QString text = ui_text(text_id);
    return key.isEmpty() ? text : text + QStringLiteral(" (") + key + QStringLiteral(")");
}

QString fitted_line(const QString& text, const QFontMetrics& fm, int width) {
    return fm.elidedText(text, Qt::ElideRight, width);
}

} // namespace tv
