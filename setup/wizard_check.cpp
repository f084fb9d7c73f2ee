// The wrapping check box (see wizard_check.h).
#include "setup/wizard_check.h"

#include <QPainter>
#include <QStyle>
#include <QStyleOptionButton>

#include <algorithm>

namespace tv {

namespace {

// Measures and paints a check box whose text wraps. text_rect finds the room the text takes right
// of the indicator; heightForWidth, both size hints and paintEvent all go through it, so measuring
// and drawing wrap with these same flags. The height thus follows from the width a layout offers.
constexpr int text_flags = Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap | Qt::TextShowMnemonic;

} // namespace

WrapCheckBox::WrapCheckBox(const QString& text, QWidget* parent) : QCheckBox(text, parent) {
    QSizePolicy p(QSizePolicy::Preferred, QSizePolicy::Preferred);
    p.setHeightForWidth(true);
    setSizePolicy(p);
}

int WrapCheckBox::text_left() const {
    return style()->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, this) +
           style()->pixelMetric(QStyle::PM_CheckBoxLabelSpacing, nullptr, this);
}

QRect WrapCheckBox::text_rect(int width) const {
    const int left = text_left();
    // The room is 65536 pixels tall so that height never cuts the text, and at least 1 wide when
    // the box is narrower than its indicator.
    const QRect room(left, 0, std::max(1, width - left), 1 << 16);
    return fontMetrics().boundingRect(room, text_flags, text());
}

int WrapCheckBox::heightForWidth(int width) const {
    const int indicator = style()->pixelMetric(QStyle::PM_IndicatorHeight, nullptr, this);
    return std::max(indicator, text_rect(width).height()) + 2;
}

QSize WrapCheckBox::sizeHint() const {
    // As wide as the text on one line; a layout narrower than that asks heightForWidth.
    const QSize one = fontMetrics().size(Qt::TextShowMnemonic, text());
    const int w = text_left() + one.width() + 2;
    return {w, heightForWidth(w)};
}

QSize WrapCheckBox::minimumSizeHint() const {
    const int w = text_left() + fontMetrics().horizontalAdvance(QLatin1Char('M')) * 8;
    return {w, heightForWidth(w)};
}

void WrapCheckBox::paintEvent(QPaintEvent*) {
    QPainter p(this);
    QStyleOptionButton opt;
    initStyleOption(&opt);
    // The style draws the indicator alone, level with the first line; the text is drawn wrapped.
    opt.text.clear();
    // Cut to one line beside the indicator; given the full rectangle, the style would centre the
    // indicator against all the lines.
    opt.rect.setWidth(text_left());
    opt.rect.setHeight(std::min(height(), fontMetrics().height() + 2));
    // The focus frame is drawn around the text below, so the style must not add its own.
    opt.state &= ~QStyle::State_HasFocus;
    style()->drawControl(QStyle::CE_CheckBox, &opt, &p, this);
    const QRect text_at = text_rect(width());
    style()->drawItemText(&p, text_at, text_flags, palette(), isEnabled(), text(),
                          QPalette::WindowText);
    if (hasFocus()) {
        QStyleOptionFocusRect focus;
        focus.initFrom(this);
        focus.rect = text_at.adjusted(-1, 0, 1, 0);
        style()->drawPrimitive(QStyle::PE_FrameFocusRect, &focus, &p, this);
    }
}

// A click on the later lines of the text toggles the box too.
bool WrapCheckBox::hitButton(const QPoint& pos) const { return rect().contains(pos); }

} // namespace tv
