// The wizard's frame and the pages' common part.
#include "setup/wizard.h"

#include "setup/setup_log.h"
#include "setup/wizard_texts.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QLinearGradient>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

// Qt's resource registration must be named outside any namespace.
static void register_setup_icons() { Q_INIT_RESOURCE(setup_icons); }

namespace tv {

namespace {

// The picture at the frame's left: a night-blue band with the mark of the program (three linked
// nodes) and its name.
class banner final : public QWidget {
public:
    // The width is fixed because the mark is drawn at fixed coordinates: its nodes, of radius 9,
    // reach from x 36 to x 114.
    explicit banner(QWidget* parent) : QWidget(parent) { setFixedWidth(150); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        paint_setup_backdrop(p, rect(), false);
        paint_setup_mark(p, {45, 70}, {105, 52}, {82, 118}, 9);
        p.setPen(Qt::white);
        QFont f = font();
        f.setPointSizeF(f.pointSizeF() * 1.6);
        f.setBold(true);
        p.setFont(f);
        p.drawText(QRect(0, 140, width(), 40), Qt::AlignHCenter | Qt::AlignVCenter,
                   QStringLiteral("Tervane"));
        // Fine rings at the bottom, like waves spreading from a node.
        p.setPen(QPen(QColor(255, 255, 255, 40), 2));
        p.setBrush(Qt::NoBrush);
        // The centre lies 20 pixels below the lower edge, so the smallest ring, of radius 40,
        // rises 20 pixels into view. The radii grow by 28, the last being 376; what falls outside
        // the widget is cut off.
        for (int r = 40; r < 400; r += 28)
            p.drawEllipse(QPointF(width() / 2.0, height() + 20.0), r, r);
    }
};

class box_prompts final : public setup_prompts {
public:
    // Blocks until the box is closed. A plain message gives true however it was closed; a question
    // gives true only for Yes, so Escape or closing the box counts as No.
    bool message(QWidget* parent, const QString& text, msg_icon icon, bool yes_no) override {
        setup_log("message: %s\n", text.toUtf8().constData());
        // A parent that is not on screen is dropped, and the box then stands as a window of its
        // own.
        QMessageBox box(parent != nullptr && parent->isVisible() ? parent : nullptr);
        QString caption = SetupTextOf(IDD_SETUP, 0);
        box.setWindowTitle(caption.isEmpty() ? QStringLiteral("Tervane Setup") : caption);
        box.setText(text);
        switch (icon) {
        case msg_icon::error: box.setIcon(QMessageBox::Critical); break;
        case msg_icon::warning: box.setIcon(QMessageBox::Warning); break;
        case msg_icon::question: box.setIcon(QMessageBox::Question); break;
        case msg_icon::information: box.setIcon(QMessageBox::Information); break;
        }
        if (yes_no) {
            box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
            box.setDefaultButton(QMessageBox::No);
        } else {
            box.setStandardButtons(QMessageBox::Ok);
        }
        box.raise();
        box.activateWindow();
        int answer = box.exec();
        return !yes_no || answer == QMessageBox::Yes;
    }
};

} // namespace

// The gradient spans r itself, so both end colours appear whatever its size.
void paint_setup_backdrop(QPainter& p, const QRect& r, bool diagonal) {
    QLinearGradient g(r.topLeft(), diagonal ? r.bottomRight() : r.bottomLeft());
    g.setColorAt(0, QColor(0x12, 0x2b, 0x4a));
    g.setColorAt(1, QColor(0x0b, 0x5d, 0x6b));
    p.fillRect(r, g);
}

// The lines come first so that the nodes cover their ends. The painter's pen and brush stay
// changed: a caller sets its own before drawing on, as the banner does.
void paint_setup_mark(QPainter& p, QPointF a, QPointF b, QPointF c, double node) {
    p.setPen(QPen(QColor(0xd8, 0xee, 0xf2), 3));
    p.drawLine(a, b);
    p.drawLine(b, c);
    p.drawLine(c, a);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0xff, 0xc8, 0x57));
    for (const QPointF& n : {a, b, c})
        p.drawEllipse(n, node, node);
}

// Built at the first call and kept until the program ends, so a frame can hold the reference for
// its whole life.
setup_prompts& real_prompts() {
    static box_prompts p;
    return p;
}

// --- page ---------------------------------------------------------------------------------------

wizard_page::wizard_page(wizard_frame& frame, uint32_t section, uint8_t mask)
    : m_frame(frame), m_section(section), m_mask(mask) {
    set_setup_section(this, section);
}

// Destroying a std::thread that is still joinable would terminate the program. For pages that go
// with the frame, its destructor has joined already and this does nothing.
wizard_page::~wizard_page() { join(); }

InstallerState& wizard_page::state() { return m_frame.state(); }

void wizard_page::make_title(QLabel* title) { title->setFont(m_frame.bold_font()); }

// Blocks until the worker has returned; a second call finds nothing to join. It must not be called
// from the worker itself, which would be waiting for its own end.
void wizard_page::join() {
    if (m_thread.joinable())
        m_thread.join();
}

// A page without a worker just gets its buttons. With one, all three stay off until end_worker,
// and since reject() looks at Cancel, Escape and the close button do nothing either.
void wizard_page::start_worker() {
    if (!m_worker) {
        m_frame.set_buttons(m_mask);
        return;
    }
    m_frame.set_buttons(0);
    // Assigning to a thread that is still joinable would terminate the program, so an earlier run
    // is finished first.
    join();
    m_running = true;
    InstallerState* st = &m_frame.state();
    // The worker function is copied into the thread, but the state is shared by pointer and has to
    // outlive the run.
    m_thread = std::thread([this, st, fn = m_worker] {
        bool ok = fn(*st);
        // Delivered in order after every progress and error the worker posted before.
        post([this, ok] { on_worker_done(ok); });
    });
}

// Called once the worker's result has arrived, this waits only briefly: posting that result is the
// last thing the thread does.
void wizard_page::end_worker() {
    join();
    m_running = false;
    m_frame.set_buttons(m_mask);
}

// Can be called from the worker: the numbers are copied, and on_progress runs later in the page's
// own thread.
void wizard_page::progress(int step, int sub_step) {
    post([this, step, sub_step] { on_progress(step, sub_step); });
}

void wizard_page::error(int index) { post([this, index] { on_error(index); }); }

// Adds the function to the queue and asks the page's thread for one run_posted, so there is a call
// for each entry and the entries run in the order they were posted. The call goes by name, so
// run_posted must stay known to Qt's meta-object system; otherwise the entries would never run.
void wizard_page::post(std::function<void()> fn) {
    {
        std::lock_guard<std::mutex> hold(m_posted_mutex);
        m_posted.push_back(std::move(fn));
    }
    QMetaObject::invokeMethod(this, "run_posted", Qt::QueuedConnection);
}

// Takes a single entry and runs it after the lock is released. Under the lock, an entry that posts
// again would lock the same mutex twice, and a slow one would hold up the worker.
void wizard_page::run_posted() {
    std::function<void()> fn;
    {
        std::lock_guard<std::mutex> hold(m_posted_mutex);
        if (m_posted.empty())
            return;
        fn = std::move(m_posted.front());
        m_posted.pop_front();
    }
    fn();
}

// --- frame --------------------------------------------------------------------------------------

// The application's icon, the same drawing the setup installs in the icon theme. Its resource lives
// in this static library, so it is registered here: nothing else would pull it into the program.
static QIcon setup_icon() {
    register_setup_icons();
    return QIcon(QStringLiteral(":/setup/tervane-48.png"));
}

// Builds the fixed parts around an empty page area, which takes the spare room. Pages come through
// add_page; start then picks the first one and open puts the window on screen.
wizard_frame::wizard_frame(InstallerState& state, setup_actions actions, setup_prompts& prompts)
    : m_state(state), m_actions(std::move(actions)), m_prompts(prompts) {
    set_setup_section(this, IDD_SETUP);
    setWindowTitle(QStringLiteral("Tervane Setup"));
    // The application's own mark, as its window and its menu entries show it.
    setWindowIcon(setup_icon());
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);
    auto* top = new QHBoxLayout;
    top->setContentsMargins(0, 0, 0, 0);
    top->setSpacing(0);
    m_banner = new banner(this);
    top->addWidget(m_banner);
    m_page_area = new QWidget(this);
    auto* grid = new QGridLayout(m_page_area);
    grid->setContentsMargins(18, 16, 18, 12);
    top->addWidget(m_page_area, 1);
    root->addLayout(top, 1);
    m_rule = new QFrame(this);
    m_rule->setFrameShape(QFrame::HLine);
    m_rule->setFrameShadow(QFrame::Sunken);
    root->addWidget(m_rule);
    m_button_row = new QWidget(this);
    auto* row = new QHBoxLayout(m_button_row);
    row->setContentsMargins(12, 8, 12, 10);
    m_step = new QLabel(m_button_row);
    set_setup_control(m_step, IDC_STEP);
    row->addWidget(m_step);
    row->addStretch(1);
    m_back = new QPushButton(QStringLiteral("< &Back"), m_button_row);
    m_next = new QPushButton(QStringLiteral("&Next >"), m_button_row);
    m_cancel = new QPushButton(QStringLiteral("C&ancel"), m_button_row);
    set_setup_control(m_back, IDC_PREV);
    set_setup_control(m_next, IDC_NEXT);
    set_setup_control(m_cancel, IDCANCEL_ID);
    for (QPushButton* b : {m_back, m_next, m_cancel}) {
        // Enter is the frame's: it acts on the button that has the focus (see keyPressEvent).
        b->setAutoDefault(false);
        b->setDefault(false);
        row->addWidget(b);
    }
    row->insertSpacing(row->indexOf(m_cancel), 10);
    root->addWidget(m_button_row);
    connect(m_back, &QPushButton::clicked, this, [this] { back(); });
    connect(m_next, &QPushButton::clicked, this, [this] { next(); });
    connect(m_cancel, &QPushButton::clicked, this, [this] { cancel(); });
    setMinimumSize(620, 420);
}

wizard_frame::~wizard_frame() {
    // Every worker ends before any page goes: a worker reports through its page, whose derived
    // part would already be gone if the page only waited in its own destructor. The state the
    // workers use outlives the frame.
    for (wizard_page* p : m_pages)
        p->join();
    // Not left to Qt's clean-up of child widgets: a page that set_layout made a window of its own
    // has no parent.
    for (wizard_page* p : m_pages)
        delete p;
}

// Made at the first call from the frame's font at that moment; a later change of that font does
// not reach it.
const QFont& wizard_frame::bold_font() {
    if (!m_bold) {
        m_bold = std::make_unique<QFont>(font());
        m_bold->setWeight(QFont::Bold);
    }
    return *m_bold;
}

// All pages share the one grid cell, hidden and disabled until activate shows one of them. From
// here on the frame owns the page: its destructor or remove_page deletes it.
void wizard_frame::add_page(wizard_page* page) {
    page->setParent(m_page_area);
    static_cast<QGridLayout*>(m_page_area->layout())->addWidget(page, 0, 0);
    page->hide();
    page->setEnabled(false);
    m_pages.push_back(page);
}

wizard_page* wizard_frame::current_page() const { return page(m_index); }

wizard_page* wizard_frame::page(int index) const {
    if (index < 0 || index >= page_count())
        return nullptr;
    return m_pages[static_cast<size_t>(index)];
}

// Gives -1 for a page that is not in the list, which page() answers with null and go_to() ignores.
int wizard_frame::index_of(const wizard_page* p) const {
    for (size_t i = 0; i < m_pages.size(); ++i)
        if (m_pages[i] == p)
            return static_cast<int>(i);
    return -1;
}

void wizard_frame::start() {
    m_index = 0;
    activate();
}

// The mask is applied before on_set_active, so the page can still change the buttons there, and
// the choice of focus below sees the result. on_shown comes last, when the page has been shown and
// the focus is set.
void wizard_frame::activate() {
    wizard_page* p = current_page();
    if (p == nullptr)
        return;
    set_buttons(p->mask());
    p->on_set_active();
    p->setEnabled(true);
    p->show();
    // The Next button takes the focus when it can, so Enter moves on; else the page's first control.
    if (m_next->isEnabled() && m_button_row->isVisible())
        m_next->setFocus();
    else
        p->setFocus();
    p->on_shown();
}

// Works on the page m_index names, so the callers change the index only afterwards.
void wizard_frame::deactivate() {
    wizard_page* p = current_page();
    if (p == nullptr)
        return;
    p->hide();
    p->setEnabled(false);
    p->on_hidden();
}

// The page can refuse by returning false from on_leave. With five pages, index 3 moves on to 4;
// from index 4 there is no next page, so every page is told of the finish, its answer is not
// looked at, and the dialog ends.
void wizard_frame::next() {
    wizard_page* p = current_page();
    if (m_ended || p == nullptr || !p->on_leave(leave_dir::next))
        return;
    if (m_index + 1 < page_count()) {
        deactivate();
        ++m_index;
        activate();
        return;
    }
    deactivate();
    for (wizard_page* q : m_pages)
        q->on_leave(leave_dir::finish);
    // Set before done(), so that a close event during it is let through rather than taken as
    // Cancel.
    m_ended = true;
    // Finish and Cancel end with the same result code; the pages tell them apart by the leave_dir
    // they were given.
    done(QDialog::Rejected);
}

void wizard_frame::back() {
    wizard_page* p = current_page();
    if (m_ended || p == nullptr || m_index == 0 || !p->on_leave(leave_dir::back))
        return;
    deactivate();
    --m_index;
    activate();
}

// Every page is told, not just the current one, and none can refuse. A second call, such as one
// still queued by post_cancel, does nothing.
void wizard_frame::cancel() {
    if (m_ended)
        return;
    for (wizard_page* q : m_pages)
        q->on_leave(leave_dir::cancel);
    m_ended = true;
    done(QDialog::Rejected);
}

// Unlike next and back, this does not ask the current page's on_leave. Going to the index already
// current hides the page and activates it again.
void wizard_frame::go_to(int index) {
    if (index < 0 || index >= page_count())
        return;
    deactivate();
    m_index = index;
    activate();
}

// The current page cannot be removed. Taking out an earlier one moves the index along: with page 3
// current, removing page 1 makes it 2, still the same page. Indexes kept elsewhere for later pages
// shift as well.
void wizard_frame::remove_page(int index) {
    wizard_page* p = page(index);
    if (p == nullptr || index == m_index)
        return;
    m_pages.erase(m_pages.begin() + index);
    if (index < m_index)
        --m_index;
    p->hide();
    delete p;
}

void wizard_frame::set_buttons(uint8_t mask) {
    m_next->setEnabled((mask & btn_next) != 0);
    m_back->setEnabled((mask & btn_back) != 0);
    m_cancel->setEnabled((mask & btn_cancel) != 0);
}

// The number is compared as a whole, not as a mask: 1 is Next, 2 Back and 4 Cancel, and 3 changes
// nothing.
void wizard_frame::set_button_text(int which, const QString& text) {
    QString t = text;
    t.remove(QLatin1Char('\r'));
    if (which == 1)
        m_next->setText(t);
    else if (which == 2)
        m_back->setText(t);
    else if (which == 4)
        m_cancel->setText(t);
}

void wizard_frame::set_step(int n, int total) {
    m_step->setText(QStringLiteral("Step %1 / %2").arg(n).arg(total));
}

// Chooses between the full frame, the current page filling the frame, and that page as a
// borderless window in the frame's place. Without fill, borderless has no effect. The index must
// already name the page meant.
void wizard_frame::set_layout(bool fill, bool borderless) {
    // The frame's own window flags never change while it is shown (a window manager may then leave
    // it unmapped): a borderless page is a window of its own instead.
    if (m_alone != nullptr) {
        // A page that stands alone goes back into the grid first, whatever layout follows.
        wizard_page* p = m_alone;
        m_alone = nullptr;
        p->hide();
        p->setParent(m_page_area, Qt::Widget);
        static_cast<QGridLayout*>(m_page_area->layout())->addWidget(p, 0, 0);
        if (m_opened)
            show();
    }
    // Taken before the sizes change, so that the window stays centred on the same spot.
    QPoint centre = geometry().center();
    m_fill = fill;
    m_banner->setVisible(!fill);
    m_rule->setVisible(!fill);
    m_button_row->setVisible(!fill);
    m_page_area->layout()->setContentsMargins(fill ? QMargins() : QMargins(18, 16, 18, 12));
    wizard_page* p = current_page();
    if (fill && borderless && p != nullptr) {
        m_alone = p;
        bool was_shown = isVisible();
        hide();
        p->setParent(nullptr, Qt::Window | Qt::FramelessWindowHint);
        p->setWindowTitle(windowTitle());
        p->adjustSize();
        QRect g(QPoint(), p->size());
        g.moveCenter(was_shown ? centre : screen()->availableGeometry().center());
        p->move(g.topLeft());
        // setParent hides the widget, so it has to be shown again; before open() has run, that is
        // left to open().
        if (m_opened)
            p->show();
        return;
    }
    if (fill) {
        // The larger value counts for each dimension: a hint of 300 x 200 and a minimum of 320 x
        // 180 give 320 x 200.
        QSize sz = p != nullptr ? p->sizeHint().expandedTo(p->minimumSizeHint()).expandedTo(p->minimumSize())
                                : QSize(320, 200);
        setMinimumSize(0, 0);
        setFixedSize(sz);
    } else {
        setMinimumSize(620, 420);
        // A fixed size limits the maximum too; unless that is lifted, the resize could not make
        // the window larger again.
        setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
        resize(QSize(640, 460).expandedTo(sizeHint()));
    }
    if (isVisible()) {
        QRect g = geometry();
        g.moveCenter(centre);
        move(g.topLeft());
    }
}

// From here on set_layout may show windows itself. If it has already set a page apart, that page
// appears instead of the frame.
void wizard_frame::open() {
    m_opened = true;
    if (m_alone != nullptr)
        m_alone->show();
    else
        show();
}

void wizard_frame::apply_texts() {
    ApplyDialogTexts(this);
    for (wizard_page* p : m_pages)
        ApplyDialogTexts(p);
}

// Runs after the current event, so a page can ask for the next one from inside its own activation
// without changing the index under activate.
void wizard_frame::post_next() {
    QMetaObject::invokeMethod(this, [this] { next(); }, Qt::QueuedConnection);
}

void wizard_frame::post_cancel() {
    QMetaObject::invokeMethod(this, [this] { cancel(); }, Qt::QueuedConnection);
}

// Enter presses Back or Next when one of them has the focus. Elsewhere it means Next only if the
// page allows it and Next is enabled; on Cancel it does nothing. It is accepted in each case, so
// QDialog never sees it.
void wizard_frame::keyPressEvent(QKeyEvent* e) {
    if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
        QWidget* f = focusWidget();
        wizard_page* p = current_page();
        if (f == m_back && m_back->isEnabled())
            back();
        else if (f == m_next && m_next->isEnabled())
            next();
        else if (p != nullptr && p->enter_finishes() && f != m_cancel && m_next->isEnabled())
            next();
        e->accept();
        return;
    }
    QDialog::keyPressEvent(e);
}

// With fill set, where the button row is hidden, this does nothing until the wizard has ended.
void wizard_frame::reject() {
    // Escape and the window's close button act as Cancel, and only while Cancel can be used.
    if (m_ended)
        QDialog::reject();
    else if (m_cancel->isEnabled() && !m_fill)
        cancel();
}

void wizard_frame::closeEvent(QCloseEvent* e) {
    if (m_ended) {
        QDialog::closeEvent(e);
        return;
    }
    // Refused first: the window stays open unless reject() leads to cancel(), which tells the
    // pages and ends the dialog.
    e->ignore();
    reject();
}

} // namespace tv
