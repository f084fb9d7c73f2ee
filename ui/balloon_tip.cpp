// The balloon tip.
#include "ui/balloon_tip.h"

#include "ui/pictures.h"
#include "ui/rich_message.h"
#include "ui/ui_texts.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QEvent>
#include <QGridLayout>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QScreen>
#include <QTextEdit>
#include <QTimer>
#include <QTreeView>

namespace tv {

namespace {

// Used for both the layout's top margin and the painted shape; the two must agree, or the labels
// would run into the tail.
constexpr int tail_height = 14;
constexpr int tail_offset = 18; // from the balloon's left edge to the tail's tip
constexpr uint32_t ids_error = 204;

} // namespace

// The left edge weighs three to one against the right one: left 40 and width 200 give (120 + 240)
// / 4 = 90, which is 50 in from the edge.
QPoint balloon_anchor(const QRect& r) {
    return QPoint((3 * r.left() + (r.left() + r.width())) / 4, r.top() + r.height() / 2);
}

// The casts also accept subclasses, and a null control falls through to none.
balloon_target balloon_target_of(const QWidget* c) {
    if (qobject_cast<const QLineEdit*>(c) != nullptr ||
        qobject_cast<const QTextEdit*>(c) != nullptr ||
        qobject_cast<const QPlainTextEdit*>(c) != nullptr)
        return balloon_target::edit;
    if (qobject_cast<const QComboBox*>(c) != nullptr)
        return balloon_target::combo;
    if (qobject_cast<const QTreeView*>(c) != nullptr)
        return balloon_target::tree;
    return balloon_target::none;
}

BalloonTip::BalloonTip(QWidget* owner)
    : QWidget(owner, Qt::ToolTip | Qt::FramelessWindowHint), m_owner(owner) {
    // Taking the activation would send the owner a WindowDeactivate, on which eventFilter() hides
    // the balloon.
    setAttribute(Qt::WA_ShowWithoutActivating);
    m_picture = new QLabel(this);
    m_title = new QLabel(this);
    m_title->setTextFormat(Qt::PlainText);
    QFont bold = m_title->font();
    bold.setBold(true);
    m_title->setFont(bold);
    // Texts may carry a name the user typed or a server sent: never read as HTML.
    m_text = new QLabel(this);
    m_text->setTextFormat(Qt::PlainText);
    m_text->setWordWrap(true);
    m_text->setMaximumWidth(320);
    auto* grid = new QGridLayout(this);
    // The top margin of 8 + 14 = 22 leaves the tail's strip free, so the labels start inside the
    // body.
    grid->setContentsMargins(10, 8 + tail_height, 10, 8);
    grid->addWidget(m_picture, 0, 0);
    grid->addWidget(m_title, 0, 1);
    grid->addWidget(m_text, 1, 0, 1, 2);
    grid->setColumnStretch(1, 1);
    m_timer = new QTimer(this);
    m_timer->setSingleShot(true);
    connect(m_timer, &QTimer::timeout, this, &BalloonTip::hide_tip);
    // This filter stays on for the balloon's whole life; eventFilter() ignores what it sees while
    // no control is set.
    if (m_owner != nullptr)
        m_owner->installEventFilter(this);
}

// The timer and labels are child objects and still exist here, so hide_tip() can use them while it
// takes the filters off the control.
BalloonTip::~BalloonTip() { hide_tip(); }

bool BalloonTip::timer_running() const { return m_timer->isActive(); }

// Any earlier balloon is taken down before the control is judged, so a refused control also ends
// the one that was showing. The optional point is in the control's own coordinates and replaces
// the computed anchor.
bool BalloonTip::show_at(QWidget* control, const QString& text, const QString& title, icon ic,
                         std::optional<QPoint> point) {
    hide_tip();
    const balloon_target kind = balloon_target_of(control);
    if (kind == balloon_target::none)
        return false;
    m_control = control;
    m_kind = kind;
    m_title->setText(title);
    m_title->setVisible(!title.isEmpty());
    m_picture->setPixmap(
        message_picture(ic == icon::warning ? mb_icon_warning : mb_icon_information, 16));
    m_text->setText(text);
    // The size must be settled before the placing below, which uses width().
    adjustSize();
    const QPoint local = point ? *point : balloon_anchor(control->rect());
    m_tip = control->mapToGlobal(local);
    // The tail points up at the anchor; the body hangs below it, kept on the screen.
    QPoint pos(m_tip.x() - tail_offset, m_tip.y());
    // With a right edge at 1919 and a balloon 300 wide, a left position of 1882 becomes 1619. The
    // inner max keeps the upper bound from falling below the lower one, which std::clamp does not
    // allow, when the balloon is wider than the screen.
    if (QScreen* s = control->screen()) {
        const QRect g = s->availableGeometry();
        pos.setX(std::clamp(pos.x(), g.left(), std::max(g.left(), g.right() - width())));
    }
    move(pos);
    watch(control, true);
    control->setFocus();
    show();
    if (m_timeout_ms > 0)
        m_timer->start(m_timeout_ms);
    return true;
}

// An id without a text returns before show_at(), so a balloon already showing stays.
bool BalloonTip::show_text(QWidget* control, uint32_t text_id) {
    const QString text = ui_text(text_id);
    if (text.isEmpty())
        return false;
    return show_at(control, text, ui_text(ids_error), icon::warning);
}

void BalloonTip::hide_tip() {
    // m_control turns null by itself when the control is destroyed, so visibility is checked too;
    // otherwise the balloon would outlive its control on the screen.
    if (m_control == nullptr && !isVisible())
        return;
    m_timer->stop();
    if (m_control != nullptr)
        watch(m_control, false);
    // Cleared before hide(), so that eventFilter() ignores whatever the hiding sets off.
    m_control = nullptr;
    m_kind = balloon_target::none;
    hide();
}

// Old connections are dropped whether watching starts or stops, so m_links holds those of one
// control at most, including any left from a control that was destroyed.
void BalloonTip::watch(QWidget* control, bool on) {
    for (const auto& c : m_links)
        disconnect(c);
    m_links.clear();
    if (!on) {
        // Must undo what the branch below installs: the filter on the control and, for a combo
        // box, the one on its list view.
        control->removeEventFilter(this);
        if (auto* combo = qobject_cast<QComboBox*>(control);
            combo != nullptr && combo->view() != nullptr)
            combo->view()->removeEventFilter(this);
        return;
    }
    control->installEventFilter(this);
    if (auto* e = qobject_cast<QLineEdit*>(control))
        m_links << connect(e, &QLineEdit::textChanged, this, &BalloonTip::hide_tip);
    else if (auto* t = qobject_cast<QTextEdit*>(control))
        m_links << connect(t, &QTextEdit::textChanged, this, &BalloonTip::hide_tip);
    else if (auto* p = qobject_cast<QPlainTextEdit*>(control))
        m_links << connect(p, &QPlainTextEdit::textChanged, this, &BalloonTip::hide_tip);
    else if (auto* combo = qobject_cast<QComboBox*>(control)) {
        m_links << connect(combo, &QComboBox::currentIndexChanged, this, &BalloonTip::hide_tip);
        m_links << connect(combo, &QComboBox::editTextChanged, this, &BalloonTip::hide_tip);
        // The list dropping down shows as its view appearing.
        if (combo->view() != nullptr)
            combo->view()->installEventFilter(this);
    }
    m_links << connect(control, &QObject::destroyed, this, &BalloonTip::hide_tip);
}

// Only observes: it returns false on each path, so the watched widgets still get their events. An
// object that is neither the owner nor the control is taken for the combo box's list view.
bool BalloonTip::eventFilter(QObject* watched, QEvent* e) {
    if (m_control == nullptr)
        return false;
    if (watched == m_owner) {
        switch (e->type()) {
        case QEvent::Move:
        case QEvent::Resize:
        case QEvent::WindowDeactivate:
        case QEvent::Hide:
            hide_tip();
            break;
        default:
            break;
        }
    } else if (watched == m_control.data()) {
        // A tree keeps its balloon when the focus moves on; for edits and combo boxes that ends
        // it.
        if (e->type() == QEvent::FocusOut && m_kind != balloon_target::tree)
            hide_tip();
    } else if (e->type() == QEvent::Show && m_kind == balloon_target::combo) {
        hide_tip(); // the combo box's list dropped down
    }
    return false;
}

void BalloonTip::mousePressEvent(QMouseEvent*) {
    // Hidden before the signal, so that a slot may show a new balloon without this call taking it
    // down again.
    hide_tip();
    Q_EMIT clicked();
}

namespace {

// The rounded body with the tail rising from its top edge to the tip at (tail_offset, 0).
QPainterPath balloon_shape(const QSize& size) {
    // The half-pixel inset puts the one-pixel outline on whole pixels: a widget of 200 by 60 gets
    // a body from (0.5, 14.5) to (199.5, 59.5).
    const QRectF body =
        QRectF(QPointF(0, 0), QSizeF(size)).adjusted(0.5, tail_height + 0.5, -0.5, -0.5);
    QPainterPath path;
    path.addRoundedRect(body, 6, 6);
    QPainterPath tail;
    // The tail's base lies one pixel inside the body, so that the union below is one outline
    // without a seam.
    tail.moveTo(tail_offset, 0.5);
    tail.lineTo(tail_offset + 4, body.top() + 1);
    tail.lineTo(tail_offset + 18, body.top() + 1);
    tail.closeSubpath();
    return path.united(tail);
}

} // namespace

void BalloonTip::resizeEvent(QResizeEvent* e) {
    // Shaped by a mask, not by transparency: a screen without a compositor shows no alpha.
    QWidget::resizeEvent(e);
    // The two-pixel stroke widens the mask by one pixel around the shape; without it the mask
    // would cut into the painted outline.
    QPainterPath outline = balloon_shape(size());
    QPainterPathStroker widen;
    widen.setWidth(2);
    setMask(QRegion(outline.united(widen.createStroke(outline)).toFillPolygon().toPolygon()));
}

void BalloonTip::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The same shape as the mask's, so a change to balloon_shape() reaches both.
    const QPainterPath path = balloon_shape(size());
    p.setPen(QPen(palette().color(QPalette::ToolTipText), 1));
    p.setBrush(palette().color(QPalette::ToolTipBase));
    p.drawPath(path);
}

} // namespace tv
