// The fading picture button.
#include "ui/fade_button.h"

#include <QEvent>
#include <QKeyEvent>
#include <QPainter>
#include <QTimer>

namespace tv {

// Paints a button from a strip of five images and cross-fades when its state changes. Pointer,
// press, enable and highlight changes all lead to update_state(), which picks the image by
// fade_state_for() and starts the timer; each tick() then raises the step, and paintEvent() lays
// the new image over the old one at that share of opacity. Until set_picture() has given a strip,
// just the background is painted.
fade_state fade_state_for(bool enabled, bool down, bool hover, int highlight) {
    if (!enabled)
        return fade_state::disabled;
    if (down)
        return fade_state::pushed;
    if (hover)
        return fade_state::hover;
    if (highlight > 0)
        return fade_state::highlight;
    return fade_state::normal;
}

int fade_length(fade_state to) { return to == fade_state::pushed ? 7 : 12; }

FadeButton::FadeButton(QWidget* parent) : QToolButton(parent) {
    m_background = palette().color(QPalette::Window);
    m_timer = new QTimer(this);
    m_timer->setTimerType(Qt::PreciseTimer);
    m_timer->setInterval(5);
    connect(m_timer, &QTimer::timeout, this, &FadeButton::tick);
    connect(this, &QToolButton::pressed, this, &FadeButton::update_state);
    connect(this, &QToolButton::released, this, &FadeButton::update_state);
}

void FadeButton::set_picture(const QPixmap& strip) {
    m_strip = strip;
    // Whole-number division: a strip 100 pixels wide gives images 20 wide, and columns left over
    // by a width that is no multiple of five are not drawn.
    m_image = QSize(strip.width() / 5, strip.height());
    setFixedSize(m_image);
    update();
}

void FadeButton::set_background(const QColor& c) {
    m_background = c;
    update();
}

void FadeButton::set_highlight(int value) {
    if (value == m_highlight)
        return;
    m_highlight = value;
    update_state();
}

QSize FadeButton::sizeHint() const { return m_image.isValid() ? m_image : QSize(16, 16); }

void FadeButton::update_state() {
    const fade_state s = fade_state_for(isEnabled(), isDown(), m_hover, m_highlight);
    // The same image again must not restart a running fade, so this just repaints.
    if (s == m_current) {
        update();
        return;
    }
    // A change in mid-fade starts from the full image of the state being left, not from the
    // mixture on screen.
    m_previous = m_current;
    m_current = s;
    // Starting at 1 makes the first paint show some of the new image. A fade of 12 then takes 11
    // ticks, about 55 ms; one of 7 takes 6, about 30 ms.
    m_step = 1;
    m_length = fade_length(s);
    m_timer->start();
    update();
}

void FadeButton::tick() {
    if (m_step < m_length)
        ++m_step;
    if (m_step >= m_length)
        m_timer->stop();
    update();
}

QRect FadeButton::source(fade_state s) const {
    // With images 20 pixels wide, hover (1) starts at x = 20 and highlight (4) at x = 80.
    return QRect(QPoint(int(s) * m_image.width(), 0), m_image);
}

void FadeButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), m_background);
    if (m_strip.isNull())
        return;
    if (fading()) {
        p.drawPixmap(QPoint(0, 0), m_strip, source(m_previous));
        // The old image stays opaque beneath: step 3 of 12 draws the new one at 0.25.
        p.setOpacity(qreal(m_step) / m_length);
    }
    p.drawPixmap(QPoint(0, 0), m_strip, source(m_current));
    if (hasFocus()) {
        // Where the keyboard is: a dotted frame inside the picture.
        p.setOpacity(1.0);
        p.setPen(QPen(palette().color(QPalette::ButtonText), 1, Qt::DotLine));
        p.setBrush(Qt::NoBrush);
        // A one-pixel pen draws one pixel beyond the rectangle's width and height, so 3 off the
        // right and bottom matches 2 off the left and top.
        p.drawRect(rect().adjusted(2, 2, -3, -3));
    }
}

void FadeButton::focusInEvent(QFocusEvent* e) {
    QToolButton::focusInEvent(e);
    update();
}

void FadeButton::keyPressEvent(QKeyEvent* e) {
    // Enter presses a focused button as Space does (a tool button takes only Space).
    if ((e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) && !e->isAutoRepeat() &&
        (e->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
        // Key repeats, and Enter with Ctrl, Alt or Shift, go on to the base class instead.
        click();
        e->accept();
        return;
    }
    QToolButton::keyPressEvent(e);
}

void FadeButton::focusOutEvent(QFocusEvent* e) {
    QToolButton::focusOutEvent(e);
    update();
}

void FadeButton::enterEvent(QEnterEvent* e) {
    m_hover = true;
    update_state();
    QToolButton::enterEvent(e);
}

void FadeButton::leaveEvent(QEvent* e) {
    m_hover = false;
    update_state();
    QToolButton::leaveEvent(e);
}

void FadeButton::changeEvent(QEvent* e) {
    if (e->type() == QEvent::EnabledChange)
        update_state();
    QToolButton::changeEvent(e);
}

bool FadeButton::hitButton(const QPoint& pos) const {
    // Limits presses alone: hover follows enter and leave events, which cover the whole widget.
    return m_hot.isEmpty() ? rect().contains(pos) : m_hot.contains(pos);
}

} // namespace tv
