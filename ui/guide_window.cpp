// The Quick Guide (see guide_window.h).
#include "ui/guide_window.h"

#include "foundation/config.h"
#include "ui/os/taskbar.h"
#include "ui/ui_texts.h"
#include "ui/ui_util.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace tv {

namespace {

// Text ids of the window and its controls.
constexpr uint32_t idd_guide = 181, idc_head = 1070, idc_info = 1069, idc_todo = 1071,
                   idc_next = 1066, idc_prev = 1067;
constexpr int blink_ms = 500, blink_count = 6, gap_px = 20;
const QColor band(0xe6, 0xf1, 0xfa); // the heading's band (0xfaf1e6 as 0x00BBGGRR)
const QColor body_text(0x33, 0x33, 0x33);

// The arrow that points at Next: drawn, a short shaft and a head, in the band's darker blue.
class Arrow final : public QWidget {
public:
    explicit Arrow(QWidget* parent) : QWidget(parent) { setFixedSize(28, 18); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        const qreal h = height(), w = width();
        path.moveTo(0, h * 0.35);
        path.lineTo(w * 0.55, h * 0.35);
        path.lineTo(w * 0.55, 0);
        path.lineTo(w, h / 2);
        path.lineTo(w * 0.55, h);
        path.lineTo(w * 0.55, h * 0.65);
        path.lineTo(0, h * 0.65);
        path.closeSubpath();
        p.fillPath(path, QColor(0xC0, 0x30, 0x10));
    }
};

QLabel* text_label(QWidget* parent, const QColor& fg, const QColor& bg) {
    auto* l = new QLabel(parent);
    l->setTextFormat(Qt::PlainText);
    l->setWordWrap(true);
    l->setAutoFillBackground(true);
    QPalette pal = l->palette();
    pal.setColor(QPalette::Window, bg);
    pal.setColor(QPalette::WindowText, fg);
    l->setPalette(pal);
    return l;
}

} // namespace

GuideWindow::GuideWindow(ui_settings& ui, QWidget* owner)
    : QWidget(owner, Qt::Tool), m_ui(ui), m_owner(owner) {
    setWindowTitle(window_text(idd_guide, 0).isEmpty() ? QStringLiteral("Tervane Quick Guide")
                                                        : window_text(idd_guide, 0));
    setFixedWidth(300);
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Qt::white);
    setPalette(pal);

    m_head = text_label(this, Qt::black, band);
    QFont big = font();
    big.setPointSizeF(big.pointSizeF() * 2);
    big.setBold(true);
    m_head->setFont(big);
    m_head->setContentsMargins(12, 10, 12, 10);
    m_info = text_label(this, body_text, Qt::white);
    m_todo = text_label(this, body_text, Qt::white);
    m_todo->setFont(bold_font(this));
    for (QLabel* l : {m_info, m_todo})
        l->setContentsMargins(12, 6, 12, 6);
    m_arrow = new Arrow(this);
    m_arrow->hide();
    m_prev = new QPushButton(this);
    m_next = new QPushButton(this);
    m_prev->setText(window_text(idd_guide, idc_prev));
    m_next->setDefault(true);
    connect(m_prev, &QPushButton::clicked, this, [this] { prev(); });
    connect(m_next, &QPushButton::clicked, this, [this] { next(); });

    auto* box = new QVBoxLayout(this);
    box->setContentsMargins(0, 0, 0, 10);
    box->addWidget(m_head);
    box->addWidget(m_info);
    box->addWidget(m_todo);
    box->addStretch(1);
    auto* row = new QHBoxLayout;
    row->setContentsMargins(12, 0, 12, 0);
    row->addWidget(m_prev);
    row->addStretch(1);
    // The arrow keeps its place while hidden, so the buttons do not move when it blinks.
    QSizePolicy keep = m_arrow->sizePolicy();
    keep.setRetainSizeWhenHidden(true);
    m_arrow->setSizePolicy(keep);
    row->addWidget(m_arrow);
    row->addWidget(m_next);
    box->addLayout(row);
    setMinimumHeight(300);

    m_timer = new QTimer(this);
    m_timer->setInterval(blink_ms);
    connect(m_timer, &QTimer::timeout, this, [this] { blink_tick(); });

    // The saved values come from a file: a page or step past the end means the end.
    set_last_reached(std::min(m_ui.guide_last, completed));
    show_page(std::min(m_ui.guide_page, pages - 1));
    m_persist = true;
    if (m_owner) {
        m_owner->installEventFilter(this);
        if (m_owner->isVisible() && m_ui.guide_show) {
            show_beside();
            place();
        }
    }
}

bool GuideWindow::arrow_shown() const { return m_arrow->isVisibleTo(this); }
bool GuideWindow::blinking() const { return m_timer->isActive(); }

void GuideWindow::show_page(uint32_t p) {
    p = std::min(p, pages - 1);
    if (p == m_last)
        m_todo->setText(window_text(idd_guide, idc_todo, p + 1));
    else if (p < pages - 1)
        m_todo->setText(window_text(idd_guide, idc_todo, 1));
    else
        m_todo->clear();
    m_head->setText(window_text(idd_guide, idc_head, p + 1));
    m_info->setText(window_text(idd_guide, idc_info, p + 1));
    m_current = p;
    refresh_buttons();
    if (m_persist) {
        m_ui.guide_page = p;
        m_ui.request_save();
    }
}

void GuideWindow::refresh_buttons() {
    m_next->setText(window_text(idd_guide, idc_next, m_current >= pages - 1 ? 1 : 0));
    m_prev->setVisible(m_current > 0);
    m_next->setEnabled(m_current < m_last);
}

void GuideWindow::set_last_reached(uint32_t step) {
    step = std::min(step, completed);
    if (step <= m_last)
        return;
    const bool was_on_last = m_current == m_last && m_last != 0;
    m_last = step;
    if (was_on_last) {
        show_page(m_current); // its to-do line changes
        m_blink_ticks = blink_count;
        m_timer->start();
    }
    refresh_buttons();
    if (m_persist) {
        m_ui.guide_last = m_last;
        m_ui.request_save();
    }
}

void GuideWindow::step_undone(uint32_t step) {
    if (step >= m_last || m_last > last_network_step)
        return;
    stop_blinking();
    m_last = step;
    show_page(std::min(m_current, m_last));
    if (m_persist) {
        m_ui.guide_last = m_last;
        m_ui.request_save();
    }
}

void GuideWindow::blink_tick() {
    if (m_blink_ticks > 0)
        --m_blink_ticks;
    if (m_blink_ticks == 0)
        m_timer->stop();
    m_arrow->setVisible(m_blink_ticks % 2 == 1);
}

void GuideWindow::stop_blinking() {
    m_timer->stop();
    m_blink_ticks = 0;
    m_arrow->hide();
}

void GuideWindow::next() {
    stop_blinking();
    if (m_current >= pages - 1) {
        close_guide();
        return;
    }
    show_page(m_current + 1);
}

void GuideWindow::prev() {
    stop_blinking();
    if (m_current > 0)
        show_page(m_current - 1);
}

void GuideWindow::close_guide() {
    hide();
    m_ui.guide_show = false;
    m_ui.request_save();
}

void GuideWindow::closeEvent(QCloseEvent* e) {
    e->ignore();
    close_guide();
}

QPoint guide_position(const QRect& owner, const QSize& guide, const QRect& screen) {
    // Pulled onto the screen; a guide larger than the screen keeps its top-left corner on it.
    auto onto = [&](int x, int y) {
        x = std::max(screen.left(), std::min(x, screen.right() + 1 - guide.width()));
        y = std::max(screen.top(), std::min(y, screen.bottom() + 1 - guide.height()));
        return QPoint(x, y);
    };
    const QPoint left = onto(owner.left() - gap_px - guide.width(), owner.top());
    const QPoint right = onto(owner.right() + 1 + gap_px, owner.top());
    if (left.x() == owner.left() - gap_px - guide.width())
        return left;
    if (right.x() == owner.right() + 1 + gap_px)
        return right;
    auto covered = [&](QPoint at) {
        const QRect both = QRect(at, guide).intersected(owner);
        return both.isEmpty() ? 0LL : qint64(both.width()) * both.height();
    };
    return covered(right) < covered(left) ? right : left;
}

QPoint GuideWindow::wanted_position() const {
    const QRect o = m_owner->frameGeometry();
    QScreen* screen = m_owner->screen();
    const QRect area = screen ? screen->availableGeometry()
                              : QRect(-(1 << 20), -(1 << 20), 1 << 21, 1 << 21);
    // move() places the frame's corner: the frame is where the guide's size counts.
    return guide_position(o, frameGeometry().size(), area);
}

void GuideWindow::show_beside() {
    show();
    // The guide goes with the main window: it never has a taskbar button of its own.
    set_taskbar_button(this, false);
}

void GuideWindow::place() {
    if (!m_owner)
        return;
    move(wanted_position());
    // A window manager frames a window just shown a moment later; once its frame is known the
    // guide is put in place again.
    QTimer::singleShot(150, this, [this] {
        if (isVisible() && m_owner && frameGeometry().topLeft() != wanted_position())
            move(wanted_position());
    });
}

bool GuideWindow::eventFilter(QObject* o, QEvent* e) {
    // Shown and hidden with the main window while the person wants it, and kept beside it.
    if (o == m_owner) {
        switch (e->type()) {
        case QEvent::Show:
            if (m_ui.guide_show) {
                show_beside(); // first: its frame counts in the placing
                place();
            }
            break;
        case QEvent::Hide:
            hide();
            break;
        case QEvent::Move:
        case QEvent::Resize:
            if (isVisible())
                place();
            break;
        default:
            break;
        }
    }
    return QWidget::eventFilter(o, e);
}

} // namespace tv
