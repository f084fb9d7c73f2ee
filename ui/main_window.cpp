// The client's main window (see main_window.h).
#include "ui/main_window.h"

#include "engine/network.h"
#include "engine/peer.h"
#include "foundation/clock.h"
#include "foundation/config.h"
#include "foundation/log.h"
#include "foundation/text.h"
#include "foundation/version.h"
#include "ui/chat_hub.h"
#include "ui/chat_window.h"
#include "ui/main_rules.h"
#include "ui/tree_art.h"
#include "ui/ui_texts.h"
#include "ui/ui_util.h"
#include "ui/safe_url.h"
#include "ui/small_dialogs.h"
#include "ui/text_ids.h"
#include "ui/tree_menus.h"
#include "ui/window_look.h"
#include "ui/window_commands.h"
#include "ui/snap.h"
#include "ui/os/taskbar.h"
#include "ui/tray.h"

#include <QActionGroup>
#include <QApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QMetaMethod>
#include <QStandardPaths>
#include <QPainter>
#include <QScreen>
#include <QTimer>
#include <QToolTip>
#include <QToolButton>
#include <QUrl>
#include <QWindow>

namespace tv {

namespace {

// Width of the 3-D border: paintEvent draws two rings of one pixel each, and mousePressEvent
// subtracts it before it measures the drag strip.
constexpr int frame = 2;
// The border the window keeps for itself: the frame and a strip of the skin inside it, where a
// drag resizes the window (no control reaches into it).
constexpr int grip = frame + 4;
// A left press moves the window when it lands less than 100 pixels below the frame and outside the
// resize border, so at y 6 to 101.
constexpr int drag_height = 100;
constexpr int top_button = 22;
// Serves as the height of the bottom row and also as the side of its square buttons, in
// make_button and in layout_controls alike.
constexpr int row_height = 28;
constexpr int band_height = 5;
// The status label is inset by this much on both sides, so its text stays centred in the window
// while the mark sits in the right inset.
constexpr int mark_width = 12;
// Has no slash at its end, so each path appended to it has to begin with one.
const char* const help_host = "https://www.tervane.net";

// Decodes UTF-8 by explicit length, so a zero byte inside the text does not cut it short.
QString qs(const bytes& b) { return QString::fromUtf8(b.data(), qsizetype(b.size())); }

// A strip painted in the skin's colours: the bands above and below the tree, the status mark.
class band final : public QWidget {
public:
    // The first colour is at the top and the second at the bottom; for a flat strip pass the same
    // colour twice.
    band(QColor a, QColor b, QWidget* parent) : QWidget(parent), m_a(a), m_b(b) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        // Built anew for each paint from the present height, so the fade spans the whole strip
        // after a resize.
        QLinearGradient g(0, 0, 0, height());
        g.setColorAt(0, m_a);
        g.setColorAt(1, m_b);
        p.fillRect(rect(), g);
    }

private:
    QColor m_a, m_b;
};

} // namespace

// Returns only once the box is closed, and the event loop runs meanwhile: timers and other events
// are handled before the caller goes on.
void plain_prompter::inform(const QString& text) {
    QMessageBox::information(m_parent, "Tervane", text);
}

// The box has its standard Yes and No buttons. Closing it with Escape counts as No, so false
// covers both a refusal and no answer.
bool plain_prompter::ask(const QString& text) {
    return QMessageBox::question(m_parent, "Tervane", text) == QMessageBox::Yes;
}

// Differs from ask() in its buttons: OK lets the action go ahead, while Cancel or Escape gives
// false.
bool plain_prompter::confirm(const QString& text) {
    return QMessageBox::information(m_parent, "Tervane", text,
                                    QMessageBox::Ok | QMessageBox::Cancel) == QMessageBox::Ok;
}

namespace {

// Keeps a cancelled dialog (no value) apart from an empty text that was confirmed, which callers
// may treat as an answer. The result is UTF-8.
std::optional<std::string> narrow(const std::optional<QString>& t) {
    if (!t)
        return std::nullopt;
    return t->toStdString();
}

} // namespace

std::optional<std::string> plain_prompter::custom_status(const std::string& current) {
    return narrow(ask_status(QString::fromStdString(current), m_parent));
}

std::optional<std::string> plain_prompter::enrol_nickname(const std::string& current) {
    return narrow(ask_nickname(QString::fromStdString(current), m_parent));
}

std::optional<std::string> plain_prompter::peer_label(const std::string& current) {
    return narrow(ask_label(QString::fromStdString(current), m_parent));
}

// ---- the window -------------------------------------------------------------------------------

main_window::main_window(session_api& api, config_store& cfg, ui_settings& ui,
                         window_prompter* prompter, one_shot* rebuild_timer, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::FramelessWindowHint), m_api(api), m_cfg(cfg),
      m_ui(ui), m_model(new SessionModel(api, cfg, ui, rebuild_timer, this)) {
    // Without a prompter from the caller the window makes and owns one. A prompter that was passed
    // in stays the caller's and has to outlive the window, which keeps a bare pointer.
    if (!prompter) {
        m_own_prompter = std::make_unique<plain_prompter>(this);
        prompter = m_own_prompter.get();
    }
    // Has to be set before the next line, which dereferences it for window_commands.
    m_prompter = prompter;
    m_commands = new window_commands(api, cfg, ui, *m_prompter, *m_model, this);
    connect(m_commands, &window_commands::status_changed, this, [this] { on_state_changed(); });
    // Counts the start as input; otherwise the first auto-away check would see an idle time
    // measured from the clock's own zero.
    m_last_input_ms = clock_ms();
    open_web = [](const QString& url) { return open_link(url); };
    idle_ms = [this] {
        // Both times are unsigned, so a last input later than now gives 0 and not a wrapped, huge
        // idle time: now 5000 and last input 5016 yields 0.
        const uint64_t now = clock_ms();
        return now > m_last_input_ms ? now - m_last_input_ms : 0;
    };
    setWindowTitle("Tervane");
    setMinimumSize(min_width, min_height);
    // Without tracking, mouseMoveEvent would come only while a button is held, and the cursor
    // could not show the resize border beforehand.
    setMouseTracking(true);
    build_controls();
    m_chats = new chat_hub(*this);
    // tree_menu calls this to fill in a member's menu. A chat window that exists but is hidden
    // counts as not open.
    m_commands->chat_open = [this](uint32_t id) {
        ChatWindow* c = m_chats->peer_window(id);
        return c != nullptr && c->isVisible();
    };
    connect(m_commands, &window_commands::peer_chat_requested, this,
            [this](uint32_t id) { m_chats->open_peer_chat(id, true); });
    connect(m_commands, &window_commands::network_chat_requested, this,
            [this](const QString& name) { m_chats->open_network_chat(name.toStdString(), true); });
    // These requests are passed on signal to signal. The menus ask has_receiver about the window's
    // own signals, so whoever opens the dialogs has to connect there.
    connect(m_commands, &window_commands::network_details_requested, this,
            &main_window::network_details_requested);
    connect(m_commands, &window_commands::network_password_requested, this,
            &main_window::network_password_requested);
    connect(m_commands, &window_commands::unnotify, this, &main_window::unnotify);
    connect(m_commands, &window_commands::unnotify_payload, this, &main_window::unnotify_payload);
    connect(m_commands, &window_commands::guide_step_reached, this, &main_window::guide_step);
    // Made before the tray notifier, which is handed a reference to it.
    m_gate = new question_gate(this);
    m_tray = new tray_notifier(*this, *m_gate);
    // Any input to the program counts as the user being there.
    qApp->installEventFilter(this);
}

main_window::~main_window() {
    // From here on, input arriving during the rest of this destructor no longer runs eventFilter.
    qApp->removeEventFilter(this);
    // Ends an auto-away, so that the saved status comes back for the next start.
    if (m_ui.presence_override) {
        // While an auto-away is on, m_cfg.status holds the away status and away_saved_status the
        // user's own. The flag and the status live in two stores, so both are marked for saving.
        m_ui.presence_override = 0;
        m_ui.request_save();
        m_cfg.status = m_ui.away_saved_status;
        m_cfg.request_save();
        if (m_ui.remote_mode)
            m_api.set_status_text();
    }
    // start() registered the model as the session's callback. The model is a child of this window
    // and goes with it, so the engine must drop the pointer first.
    m_api.set_ses_cb(nullptr);
}

// Creates the controls and their connections without placing them; layout_controls does that at
// each resize. It needs m_model and m_ui, which the constructor has set by then.
void main_window::build_controls() {
    const QColor skin_bg = skin_colour(0x5f5f5f);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, skin_bg);
    pal.setColor(QPalette::WindowText, Qt::white);
    pal.setColor(QPalette::Button, skin_bg);
    pal.setColor(QPalette::ButtonText, Qt::white);
    setPalette(pal);
    // paintEvent fills the whole window itself, so Qt's own background fill would be painted over.
    setAutoFillBackground(false);

    // Every button takes the keyboard focus with Tab and has a key of its own.
    // Each button's picture fades between its state images (hover, pushed, disabled).
    auto make_button = [this, skin_bg](button_symbol s, uint32_t tip, const QKeySequence& key) {
        auto* b = new FadeButton(this);
        // Minimize and exit are 22 pixels square, the buttons of the bottom row 28; the picture is
        // made for the size that layout_controls later gives the button.
        const int side = s == button_symbol::minimize || s == button_symbol::exit ? top_button
                                                                                  : row_height;
        b->set_background(skin_bg);
        b->set_picture(button_strip(s, QSize(side, side), skin_bg));
        b->setShortcut(key);
        b->setToolTip(button_tip(tip, b));
        b->setToolTipDuration(5000);
        // Focus comes by Tab but not by a click, so clicking a button leaves the keyboard where it
        // was, for instance in the tree.
        b->setFocusPolicy(Qt::TabFocus);
        return b;
    };
    m_minimize = make_button(button_symbol::minimize, txt::tip_minimize, QKeySequence("Alt+M"));
    // In remote mode this button closes only the window and the rest stays, so its tip speaks of
    // hiding. The click runs exit_clicked either way.
    m_exit = make_button(button_symbol::exit, m_ui.remote_mode ? txt::tip_hide : txt::tip_exit,
                         QKeySequence("Alt+X"));
    // Picture and tip begin as for the offline state; on_state_changed, which start() calls, sets
    // them to the real one.
    m_power = make_button(button_symbol::power_off, txt::tip_power_on, QKeySequence("Alt+P"));
    m_networks = make_button(button_symbol::networks, txt::tip_networks, QKeySequence("Alt+N"));
    m_system = make_button(button_symbol::system, txt::tip_configure, QKeySequence("Alt+Y"));
    m_presence = make_button(button_symbol::presence, txt::tip_presence, QKeySequence("Alt+S"));
    connect(m_minimize, &QToolButton::clicked, this, [this] { minimize_to_tray(); });
    connect(m_exit, &QToolButton::clicked, this, [this] { exit_clicked(); });
    connect(m_power, &QToolButton::clicked, this, [this] { power(); });
    connect(m_networks, &QToolButton::clicked, this, [this] { networks_menu(); });
    connect(m_system, &QToolButton::clicked, this, [this] { system_menu(); });
    connect(m_presence, &QToolButton::clicked, this, [this] { presence_menu(); });

    m_title = new QLabel(this);
    // Plain text keeps Qt from reading angle brackets as markup. The status label needs it even
    // more, since its text is built from the nickname and the custom status.
    m_title->setTextFormat(Qt::PlainText);
    m_title->setAlignment(Qt::AlignCenter);
    QFont tf = font();
    // The title's own face, when the setup put it beside the program.
    if (!private_font_family().isEmpty())
        tf.setFamily(private_font_family());
    tf.setPixelSize(20);
    tf.setBold(true);
    m_title->setFont(tf);
    m_title->setStyleSheet("color: #ffffff;");
    // Mouse events pass through the label to the window, so the title area can be dragged. The
    // status label does the same, which is also why event() handles its tip.
    m_title->setAttribute(Qt::WA_TransparentForMouseEvents);

    m_status = new QLabel(this);
    m_status->setTextFormat(Qt::PlainText);
    m_status->setAlignment(Qt::AlignCenter);
    m_status->setStyleSheet("color: #ffffff;");
    m_status->setAttribute(Qt::WA_TransparentForMouseEvents);

    m_status_mark = new band(QColor(0x8f, 0x8f, 0x8f), QColor(0x4f, 0x4f, 0x4f), this);
    // The two bands mirror each other: skin grey fades into the tree's background above it and
    // back to skin grey below it.
    m_top_band = new band(skin_colour(0x5f5f5f), tree_background(), this);
    m_bottom_band = new band(tree_background(), skin_colour(0x5f5f5f), this);

    m_tree = new QTreeView(this);
    m_tree->setModel(m_model);
    m_tree->setHeaderHidden(true);
    m_tree->setRootIsDecorated(true);
    m_tree->setIndentation(12);
    m_tree->setFrameShape(QFrame::NoFrame);
    m_tree->setIconSize(QSize(15, 16));
    m_tree->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_tree->setMouseTracking(true);
    m_tree->setStyleSheet(tree_style_sheet());
    // Key presses arrive at the tree, but tips arrive at its viewport, which is a widget of its
    // own, so eventFilter has to watch both.
    m_tree->installEventFilter(this);
    m_tree->viewport()->installEventFilter(this);
    // A right click on an item opens its menu; beside the items nothing opens.
    m_tree->setContextMenuPolicy(Qt::CustomContextMenu);
    // A scroll area reports this position in viewport coordinates. That is what indexAt expects,
    // and it is why the mapping to the screen goes through the viewport too.
    connect(m_tree, &QWidget::customContextMenuRequested, this, [this](const QPoint& pos) {
        const QModelIndex i = m_tree->indexAt(pos);
        if (i.isValid())
            tree_menu(i, m_tree->viewport()->mapToGlobal(pos));
    });
    connect(m_tree, &QAbstractItemView::doubleClicked, this,
            [this](const QModelIndex& i) { tree_default(i); });
    // Networks stay unfolded, and so does a member once its presence line appears.
    connect(m_model, &QAbstractItemModel::rowsInserted, this,
            [this](const QModelIndex& parent, int first, int last) {
                // A valid parent means new rows below a network or a member, so that parent is
                // unfolded. The loop below handles new top-level rows, with both ends included:
                // first 2 and last 4 unfold rows 2, 3 and 4.
                if (parent.isValid()) {
                    m_tree->expand(parent);
                    return;
                }
                for (int r = first; r <= last; ++r)
                    m_tree->expand(m_model->index(r, 0));
            });
    // A change unfolds the network again, even when the user had folded it.
    connect(m_model, &SessionModel::network_changed, this, [this](const QByteArray& name) {
        m_tree->expand(m_model->network_index(name.toStdString()));
    });
    connect(m_model, &SessionModel::rows_rebuilt, this, &main_window::model_changed);
    // Tab goes the way the eye reads the window: the top buttons, the tree, then the bottom row
    // from left to right (the buttons were made in another order).
    QWidget* const order[] = {m_minimize, m_exit, m_tree, m_power, m_presence, m_networks, m_system};
    // setTabOrder links two widgets at a time, so the seven widgets take six calls, each starting
    // from the widget the last one ended with.
    for (size_t i = 1; i < std::size(order); ++i)
        setTabOrder(order[i - 1], order[i]);

    m_anim = new QTimer(this);
    connect(m_anim, &QTimer::timeout, this, [this] { animation_tick(); });
    m_reminder = new QTimer(this);
    m_reminder->setSingleShot(true);
    // The conditions are read again when the timer fires, since the user may have logged out or
    // set the password in the meantime.
    connect(m_reminder, &QTimer::timeout, this, [this] {
        // The master password is still unset a while after the login.
        if (state() == session_state::online && !(m_api.get_flags() & own_master_password))
            emit notify(4, 0, {});
    });
    m_away = new QTimer(this);
    connect(m_away, &QTimer::timeout, this, [this] { check_auto_away(); });
    // The size of a first start. start() replaces it once a rectangle has been saved.
    resize(220, 420);
}

namespace {
// The title: the own address once the server has given one, nothing before (0.0.0.0 is no address).
QString own_address_text(uint32_t identity) {
    return identity == 0 ? QString() : QString::fromStdString(ip_to_str(identity));
}
} // namespace

// Call it once, after the listeners are connected: it emits notify and, through on_state_changed,
// the tray and guide signals, and a listener connected later would miss them.
void main_window::start() {
    // Engine events go to the model first and from there to the window. The link to the window is
    // set before the engine learns of the model, so an early event already has its whole path.
    m_model->set_next(this);
    m_api.set_ses_cb(m_model);
    m_title->setText(own_address_text(m_cfg.identity));
    // The session may be in a state other than offline already, so the current state is shown now
    // and not only at its next change.
    on_state_changed();
    m_tray->start();
    // Element 0 is 0 before the window was ever shown, 1 for shown and 2 for hidden in the tray;
    // elements 1 to 4 are x, y, width and height.
    int32_t* ws = m_ui.window_state;
    // Hidden in a tray that is not there, the window could never be brought back.
    if (ws[0] == 2 && !m_tray->sink().available()) {
        log_printf("ui: no tray, the window is shown\n");
        ws[0] = 1;
    }
    if (ws[0] != 0) {
        QRect saved(ws[1], ws[2], ws[3], ws[4]);
        // The rectangle's centre picks the screen. If it was saved on a monitor that has since
        // gone, no screen holds the centre and the primary one is used.
        QScreen* screen = QGuiApplication::screenAt(saved.center());
        if (!screen)
            screen = QGuiApplication::primaryScreen();
        if (screen) {
            const QRect r = clamp_to_work_area(saved, screen->availableGeometry());
            setGeometry(r);
        }
    }
    // Done before the first show(): changing the window type later would hide the window and need
    // a second showing.
    show_taskbar_button();
    // A newer version the server named before and that was not offered yet, or the automatic
    // update that this start completes.
    const version_num& avail = m_ui.ver_avail;
    // Offers a version that is newer than the running one and newer than the last one offered.
    // Running 2 and named 3, it notifies when 2 was shown last and stays quiet when 3 was. Failing
    // that, an updating_to that is set and equals the running version reports the update as done.
    if (ver_less(m_ui.program_version, avail) && ver_less(m_ui.ver_shown, avail))
        emit notify(2, 1, {});
    else if (!ver_equal(m_ui.updating_to, version_num{}) &&
             ver_equal(m_ui.updating_to, m_ui.program_version))
        emit notify(2, 0x80, {});
    // The icon counter is defined in steps of 325 ms, so changing this period changes the speed of
    // the tree's animations.
    m_anim->start(325);
    m_away->start(1000);
    m_model->load();
    // A window that comes after the engine met its peers (the service runs from boot) hears of
    // none of them being added.
    std::set<uint32_t> known;
    m_api.list_peers(known);
    for (uint32_t id : known)
        ask_nickname_if_unknown(id);
    // Tests the value after the tray check above, which may have turned 2 into 1. A window left in
    // the tray is not shown here.
    if (ws[0] < 2) {
        show();
        raise();
        activateWindow();
        // The first showing records where the window is.
        QTimer::singleShot(100, this, [this] {
            // The delay gives the window system time to place the window. Moves and resizes until
            // then are not saved, so a passing position does not replace the stored one.
            if (m_ui.window_state[0] == 0) {
                m_ui.window_state[0] = 1;
                // Has to come before save_window_rect, which returns at once while this is false.
                m_placement_tracked = true;
                save_window_rect();
            }
            m_placement_tracked = true;
        });
    } else {
        // Nothing is being placed, so tracking can start now; save_window_rect still waits until
        // the window is visible.
        m_placement_tracked = true;
    }
}

// Places the top part downwards and the button row from the bottom edge upwards, and the tree
// takes what is left. For a window of 220 x 420, W is 208 and the row starts at y 386, with power
// at x 6, presence at 130, networks at 158 and system at 186.
void main_window::layout_controls() {
    const int W = width() - 2 * grip;
    const int x0 = grip, y0 = grip;
    m_minimize->setGeometry(x0, y0, top_button, top_button);
    m_exit->setGeometry(x0 + W - top_button, y0, top_button, top_button);
    // Derived from the font, so a different title face moves everything below it instead of being
    // cut off.
    const int title_h = int(QFontMetrics(m_title->font()).height() * 1.5);
    m_title->setGeometry(x0 + top_button, y0, W - 2 * top_button, title_h);
    const int status_h = int(QFontMetrics(m_status->font()).height() * 1.3);
    m_status->setGeometry(x0 + mark_width, y0 + title_h, W - 2 * mark_width, status_h);
    const int mark_h = std::min(status_h, 8);
    m_status_mark->setGeometry(x0 + W - mark_width + 2, y0 + title_h + (status_h - mark_h) / 2,
                               mark_width - 4, mark_h);
    int y = y0 + title_h + status_h;
    m_top_band->setGeometry(x0, y, W, band_height);
    y += band_height;
    const int bottom = height() - grip;
    const int row_y = bottom - row_height;
    // In a very low window, or with large fonts, the parts above can meet the button row; the tree
    // then gets height 0 instead of a negative one.
    const int tree_h = std::max(0, row_y - band_height - y);
    m_tree->setGeometry(x0, y, W, tree_h);
    m_bottom_band->setGeometry(x0, y + tree_h, W, band_height);
    const int bw = row_height;
    m_power->setGeometry(x0, row_y, bw, row_height);
    m_system->setGeometry(x0 + W - bw, row_y, bw, row_height);
    m_networks->setGeometry(x0 + W - 2 * bw, row_y, bw, row_height);
    m_presence->setGeometry(x0 + W - 3 * bw, row_y, bw, row_height);
    // Comes last because it cuts the text to the label's new width.
    fit_status();
}

// Starts from m_status_text each time and not from what the label shows, so a window made wider
// gets back the words that a narrow one had cut.
void main_window::fit_status() {
    // A window never shown has no width to fit yet; it fits when it is laid out.
    m_status->setText(isVisible() ? fitted_line(m_status_text, QFontMetrics(m_status->font()),
                                                m_status->width())
                                  : m_status_text);
    // Screen readers get the whole status, including the part of a long custom status that
    // status_text had already cut.
    m_status->setAccessibleName(m_status_whole);
}

bool main_window::event(QEvent* e) {
    // A status line cut short shows all of itself as a tip.
    if (e->type() == QEvent::ToolTip) {
        auto* h = static_cast<QHelpEvent*>(e);
        // Compares with the label's visible text, so the tip appears for either cut: the one made
        // for the width here and the one made in status_text.
        if (m_status->geometry().contains(h->pos()) && m_status->text() != m_status_whole) {
            QToolTip::showText(h->globalPos(), m_status_whole, this, m_status->geometry());
            return true;
        }
    }
    return QWidget::event(e);
}

// Returns no edge for the inside, one for a side and two for a corner. In a window 220 wide, x 0
// to 5 is the left edge and x 214 to 219 the right; the point (3, 3) gives left and top.
Qt::Edges main_window::resize_edges(const QPoint& pt) const {
    Qt::Edges edges;
    if (pt.x() < grip)
        edges |= Qt::LeftEdge;
    if (pt.x() >= width() - grip)
        edges |= Qt::RightEdge;
    if (pt.y() < grip)
        edges |= Qt::TopEdge;
    if (pt.y() >= height() - grip)
        edges |= Qt::BottomEdge;
    return edges;
}

void main_window::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), skin_colour(0x5f5f5f));
    const QRect r = rect().adjusted(0, 0, -1, -1);
    // Two rings of 3-D edges, light above and left, dark below and right.
    auto ring = [&p](QRect q, QColor tl, QColor br) {
        p.setPen(tl);
        p.drawLine(q.topLeft(), q.topRight());
        p.drawLine(q.topLeft(), q.bottomLeft());
        // The dark pair is drawn second, so it takes the two corners that both pairs share, top
        // right and bottom left.
        p.setPen(br);
        p.drawLine(q.bottomLeft(), q.bottomRight());
        p.drawLine(q.topRight(), q.bottomRight());
    };
    ring(r, skin_colour(0x8f8f8f), skin_colour(0x2f2f2f));
    // One pixel inside the first ring; together they make up the width that the constant frame
    // stands for.
    ring(r.adjusted(1, 1, -1, -1), palette().color(QPalette::Light), skin_colour(0x1f1f1f));
}

void main_window::resizeEvent(QResizeEvent* e) {
    QWidget::resizeEvent(e);
    layout_controls();
    save_window_rect();
}

void main_window::moveEvent(QMoveEvent* e) {
    QWidget::moveEvent(e);
    save_window_rect();
}

// Runs on every move and resize. Positions from before start() has finished placing the window are
// left out, and so are those of a hidden window, so the stored rectangle is the last one the user
// saw.
void main_window::save_window_rect() {
    if (!m_placement_tracked || !isVisible())
        return;
    // The window has no system frame, so this equals its geometry and can be given back to
    // setGeometry at the next start.
    const QRect g = frameGeometry();
    m_ui.window_state[1] = g.x();
    m_ui.window_state[2] = g.y();
    m_ui.window_state[3] = g.width();
    m_ui.window_state[4] = g.height();
    m_ui.request_save();
}

void main_window::mousePressEvent(QMouseEvent* e) {
    if (e->button() != Qt::LeftButton)
        return QWidget::mousePressEvent(e);
    const QPoint pt = e->position().toPoint();
    const Qt::Edges edges = resize_edges(pt);
    QWindow* wh = windowHandle();
    // Gives false where the platform offers no system resize. The press then does nothing, because
    // the move below requires a point off the border.
    if (edges && wh && wh->startSystemResize(edges))
        return;
    if (!edges && pt.y() - frame < drag_height) {
        // On X11 the window follows the mouse itself, so that it sticks to the work area's
        // edges; elsewhere only the window system can move it.
        if (QGuiApplication::platformName() != "xcb" && wh && wh->startSystemMove())
            return;
        // The fallback that moves the window from mouseMoveEvent. The origin is the pointer's
        // offset from the window's top left corner: window at (300, 200) and press at (350, 210)
        // give (50, 10), so a pointer at (400, 260) later proposes (350, 250).
        m_dragging = true;
        m_drag_origin = e->globalPosition().toPoint() - frameGeometry().topLeft();
    }
}

void main_window::mouseMoveEvent(QMouseEvent* e) {
    if (m_dragging) {
        const QRect current = frameGeometry();
        // The current place is passed along with the proposed one, so the snapping can tell which
        // way the window is going.
        QRect proposed = current;
        proposed.moveTopLeft(e->globalPosition().toPoint() - m_drag_origin);
        if (QScreen* s = screen())
            proposed = snap_to_work_area(proposed, current, s->availableGeometry(),
                                         e->modifiers() & Qt::ControlModifier);
        move(proposed.topLeft());
    }
    // The border shows where a drag resizes.
    const Qt::Edges edges = resize_edges(e->position().toPoint());
    const bool side = edges & (Qt::LeftEdge | Qt::RightEdge);
    const bool end = edges & (Qt::TopEdge | Qt::BottomEdge);
    // At a corner, left and top both set or both clear means one end of the diagonal from top left
    // to bottom right. The mixed cases, such as right and top, lie on the other diagonal.
    if (side && end)
        setCursor(bool(edges & Qt::LeftEdge) == bool(edges & Qt::TopEdge) ? Qt::SizeFDiagCursor
                                                                          : Qt::SizeBDiagCursor);
    else if (edges & (Qt::LeftEdge | Qt::RightEdge))
        setCursor(Qt::SizeHorCursor);
    else if (edges)
        setCursor(Qt::SizeVerCursor);
    else
        unsetCursor();
    QWidget::mouseMoveEvent(e);
}

void main_window::mouseReleaseEvent(QMouseEvent* e) {
    // Ends the drag for the release of any button, not just the left one.
    m_dragging = false;
    QWidget::mouseReleaseEvent(e);
}

void main_window::keyPressEvent(QKeyEvent* e) {
    // Escape never closes the window.
    if (e->key() == Qt::Key_Escape)
        return;
    QWidget::keyPressEvent(e);
}

void main_window::closeEvent(QCloseEvent* e) {
    // The window manager's close button acts as Exit.
    e->ignore();
    // The close event is refused in any case, so the window ends only through quit_requested and a
    // No in the question leaves it open.
    exit_clicked();
}

// Sees the events of the whole program through the filter on qApp, and those of the tree and its
// viewport through their own filters as well. It reads m_tree for any event, which is why the
// constructor installs it on qApp after the controls exist. Returning true ends the event there.
bool main_window::eventFilter(QObject* o, QEvent* e) {
    switch (e->type()) {
    case QEvent::KeyPress:
    case QEvent::MouseButtonPress:
    case QEvent::MouseMove:
    case QEvent::Wheel:
        // Paints, timers and engine events do not count as the user being there; check_auto_away
        // reads this time through idle_ms.
        m_last_input_ms = clock_ms();
        break;
    default:
        break;
    }
    // A member's tip shows its traffic as it is now.
    if (o == m_tree->viewport() && e->type() == QEvent::ToolTip) {
        const QModelIndex i = m_tree->indexAt(static_cast<QHelpEvent*>(e)->pos());
        // Comes before the event is passed on, so the view builds the tip from counters that have
        // just been read.
        if (SessionModel::kind_of(i) == item_kind::member && i.isValid())
            m_model->refresh_traffic(SessionModel::peer_id_of(i));
    }
    if (o == m_tree && e->type() == QEvent::KeyPress) {
        const auto* k = static_cast<QKeyEvent*>(e);
        const QModelIndex current = m_tree->currentIndex();
        switch (k->key()) {
        case Qt::Key_F5:
            reset_selected_tunnel();
            return true;
        case Qt::Key_Return:
        case Qt::Key_Enter:
            // Enter does what a double-click does.
            if (current.isValid())
                tree_default(current);
            // Taken even without a current item, so the tree view's own handling of Enter does not
            // run on top of this.
            return true;
        case Qt::Key_Menu:
        case Qt::Key_F10:
            // Shift+F10 opens the menu like the menu key; F10 alone leaves the switch and goes on
            // unhandled.
            if (k->key() == Qt::Key_F10 && !(k->modifiers() & Qt::ShiftModifier))
                break;
            // The keyboard gives no pointer position, so the menu opens at the middle of the
            // current row.
            if (current.isValid())
                tree_menu(current,
                          m_tree->viewport()->mapToGlobal(m_tree->visualRect(current).center()));
            return true;
        default:
            break;
        }
    }
    return QWidget::eventFilter(o, e);
}

// show(), showNormal() and hide() all end up here, so the guard also stops a showing asked for
// elsewhere. unfold() and show_taskbar_button() set m_unfolding around their own showing to pass
// it.
void main_window::setVisible(bool visible) {
    // Hidden to the tray, only the window's own restore shows it again.
    if (visible && m_ui.window_state[0] == 2 && !m_unfolding)
        return;
    QWidget::setVisible(visible);
    // The window manager learns again whether the window has a taskbar button.
    if (visible)
        set_taskbar_button(this, wants_taskbar_button());
}

bool main_window::wants_taskbar_button() const {
    // Without a tray the taskbar is the only way back to a window that was put away.
    return !m_ui.tray_only || !m_tray->sink().available();
}

void main_window::show_taskbar_button() {
    const bool on = wants_taskbar_button();
    // Window managers that follow the window type leave a tool window out of the taskbar whatever
    // its state says.
    if (windowFlags().testFlag(Qt::Tool) == on) {
        // Changing a window flag makes Qt hide the window, so its visibility is noted first and
        // restored afterwards. When the type already fits, this block is skipped and the window
        // does not flicker.
        const bool visible = isVisible();
        setWindowFlag(Qt::Tool, !on);
        if (visible) {
            m_unfolding = true;
            show();
            m_unfolding = false;
        }
    }
    set_taskbar_button(this, on);
}

// Engine callbacks use this instead of opening a box themselves: a box would keep the callback
// from returning until the user answers. A job runs later, so it has to capture copies of what it
// needs.
void main_window::queue(std::function<void()> job) { m_gate->add(std::move(job)); }

// ---- engine events ----------------------------------------------------------------------------

void main_window::on_state_changed() {
    using enum session_state;
    const session_state state = this->state();
    // A receiver registered for results belongs to the logged-in session, so it is dropped as soon
    // as that session is not online.
    if (state != online)
        m_api.set_result_cb(nullptr);
    const status_line s = status_text(state, m_cfg.nickname, m_cfg.status, m_updater_busy);
    QFont f = m_status->font();
    f.setBold(s.bold);
    // Set before fit_status measures the text, because bold letters are wider and a fit made with
    // the old font could overflow.
    m_status->setFont(f);
    m_status_text = s.text;
    // An empty whole means that status_text cut nothing, so the text itself is the full one.
    m_status_whole = s.whole.isEmpty() ? s.text : s.whole;
    fit_status();
    const bool off = state == offline;
    // The picture shows the present state, while the tip below names what a click would do:
    // offline it offers to power on.
    m_power->set_picture(button_strip(off ? button_symbol::power_off : button_symbol::power_on,
                                      m_power->size(), skin_colour(0x5f5f5f)));
    m_power->setToolTip(button_tip(off ? txt::tip_power_on : txt::tip_power_off, m_power));
    // While enrolling, a substate other than 0 brings the title up to date from m_cfg.identity and
    // has the settings saved.
    if (state == enrl && m_api.substate) {
        m_title->setText(own_address_text(m_cfg.identity));
        m_ui.request_save();
    }
    m_networks->setEnabled(state == online && !(m_api.get_flags() & own_no_networks));
    m_presence->setEnabled(state == online);
    m_presence->setVisible(m_ui.presence);
    emit tray_changed(tray_icon_for(state), tray_tip(s.text, state));
    if (state == online && m_ui.guide_show)
        emit guide_step(3);
    emit model_changed();
    const bool no_master = !(m_api.get_flags() & own_master_password);
    // Starts the wait only on the step from sync to online. This method also runs for a changed
    // status or a busy updater, and those calls must not begin the 15 seconds again.
    if (state == online && session_state(m_api.prev_state) == sync && no_master)
        m_reminder->start(15000);
    // Takes back the reminder that m_reminder raised once the password is set or the session is no
    // longer online.
    if (!(state == online && no_master))
        emit unnotify(4, -1);
    // This is the notice of a coming server restart, raised in on_server_message; it means nothing
    // without a connection.
    if (state != online)
        emit unnotify(2, 5);
}

void main_window::on_session_error(uint32_t kind, uint32_t code, uint8_t retryable) {
    // The choice follows the state at the time of the error; the box opens after this call.
    const error_prompt p = choose_error_prompt(kind, code, state(), m_api.proxy_flag,
                                               m_api.proxy_auth_bits, retryable != 0, m_api.host);
    log_printf("session error %u/%u in state %u\n", kind, code, m_api.state);
    switch (p.action) {
    case error_prompt::none:
        return;
    case error_prompt::proxy_login:
        // Goes online again only after the login was confirmed; a cancelled one leaves the session
        // as it is.
        queue([this] {
            if (m_prompter->proxy_login())
                m_api.go_online();
        });
        return;
    case error_prompt::inform:
        // The text is copied into the job because p is gone by the time the box opens.
        queue([this, t = p.text] { m_prompter->inform(t); });
        return;
    case error_prompt::ask:
        queue([this, t = p.text] {
            if (m_prompter->ask(t))
                m_api.reconnect(reconnect_random);
        });
        return;
    }
}

// True tells the caller to stop waiting for the adapter, false to go on. The user's answer cannot
// be awaited here, so it acts later through the queued job.
bool main_window::on_tap_timeout() {
    // Answered at once. An adapter that has its address by now only took long: say so and give
    // up the wait. Else keep waiting and ask whether to go on; No goes offline.
    if (tap_address_ready && tap_address_ready()) {
        queue([this] { m_prompter->inform(ui_text(txt::e_nic_timeout)); });
        return true;
    }
    // While the question is waiting or open, further timeouts return false without adding another
    // box.
    if (!m_tap_question_open) {
        m_tap_question_open = true;
        queue([this] {
            const bool keep = m_prompter->ask(ui_text(txt::e_nic_firewall));
            // Cleared after the answer, so that a later timeout may ask again.
            m_tap_question_open = false;
            if (!keep)
                m_api.go_offline();
        });
    }
    return false;
}

void main_window::ask_nickname_if_unknown(uint32_t id) {
    const peer_info* rec = nullptr;
    auto it = m_cfg.peer_infos.find(id);
    if (it != m_cfg.peer_infos.end())
        rec = &it->second;
    // Type 1 shows the address alone, and types 0 and 4 follow the default record; a peer without
    // a record counts as 0. With the default at 1, a peer of type 4 needs no nickname and none is
    // asked for.
    const uint8_t type = rec ? rec->label_type : 0;
    const bool address_only =
        type == 1 || ((type == 0 || type == 4) && m_cfg.default_peer_info.label_type == 1);
    // Asks only where the label would use a name and none is stored, which spares the server a
    // request for each known peer at every start.
    if (!address_only && (!rec || rec->text.empty()))
        m_api.req_nickname(id);
}

void main_window::on_peer_added(peer* p) {
    if (!p)
        return;
    ask_nickname_if_unknown(p->id);
    m_tray->check_peer_problems();
    emit model_changed();
}

void main_window::on_peer_changed(peer*) { m_tray->check_peer_problems(); }

void main_window::on_peer_removed(peer* p) {
    if (!p)
        return;
    m_tray->check_peer_problems();
    emit model_changed();
}

void main_window::on_network_added(network* n) {
    if (!n)
        return;
    // Any network the user made or joined does for the guide's first network steps.
    if (n->online)
        m_online_networks.insert(n->name);
    // Emitted for each network added, also for one the user is not online in.
    emit guide_step(5);
    // The network's welcome text, unless the server says it was shown before.
    if (!n->welcome.empty() && !n->welcome_flag)
        emit network_message(qs(n->name), qs(n->welcome));
    m_tray->check_peer_problems();
    emit model_changed();
}

void main_window::on_network_changed(network* n) {
    if (!n)
        return;
    // The set remembers where the user was online, so that a step down can be recognised. erase
    // succeeds only for a name that was in it, so guide step 6 comes once per change from online
    // to offline and not for a network that was offline all along.
    if (n->online)
        m_online_networks.insert(n->name);
    else if (m_online_networks.erase(n->name))
        emit guide_step(6);
    // Word 0 means there is no announcement. Otherwise it must be higher than the last one shown:
    // after 5, a 6 is shown once and the same 6 stays quiet at later changes.
    if (n->announcement_word && n->announcement_word > m_ui.get_last_message(n->name)) {
        if (n->announcement.empty()) {
            // The word is not marked as read here, so the announcement is still shown by a later
            // change that brings its text.
            m_api.query_network(n->name);
        } else {
            // Read only once it is in the network's chat.
            emit network_message(qs(n->name), qs(n->announcement));
            m_ui.set_last_message(n->name, n->announcement_word);
        }
    }
    m_tray->check_peer_problems();
}

void main_window::on_network_removed(network* n) {
    if (!n)
        return;
    m_online_networks.erase(n->name);
    // The user left, or lost, the last network while logged in (going offline forgets them all
    // with the session out): the guide asks again for one.
    std::set<bytes> left;
    m_api.list_networks(left);
    // The engine's list may still hold the network being removed; leaving it in would hide that
    // this was the last one.
    left.erase(n->name);
    if (state() == session_state::online && left.empty())
        emit guide_step_undone(3);
    m_tray->check_peer_problems();
    emit model_changed();
}

void main_window::on_member_unknown(network* n, uint32_t peer_id) {
    if (n)
        emit join_request(qs(n->name), peer_id);
}

void main_window::on_server_message(const sys_message& m) {
    switch (m.kind) {
    case 1: {
        version_num v;
        // A version that cannot be read leaves ver_avail as it was, so a good earlier one is not
        // lost.
        if (!ver_parse(m.text1, v)) {
            log_printf("server names a version that cannot be read\n");
            return;
        }
        // With automatic updates on, outside remote mode, the updater takes over and the user gets
        // no notice; ver_avail is not touched.
        if (m_ui.auto_update && !m_ui.remote_mode) {
            emit auto_update_check_requested();
            return;
        }
        m_ui.ver_avail = v;
        if (ver_less(m_ui.program_version, v) && ver_less(m_ui.ver_shown, v))
            emit notify(2, 1, {});
        m_ui.request_save();
        return;
    }
    case 2:
        m_ui.account_user = m.text1;
        m_ui.account_email = m.text2;
        emit notify(2, 2, {});
        return;
    case 4:
        emit notify(2, 4, qs(m.text1));
        return;
    case 5:
        // Two zeros call the restart off: the stored times are cleared and the notice is
        // withdrawn.
        if (!m.value1 && !m.value2) {
            m_ui.server_restart_time = 0;
            m_ui.server_downtime = 0;
            emit unnotify(2, 5);
        } else {
            // The server gives the seconds left, which are stored as a point in time so that they
            // do not age: at 1,000,000 with 600 left it becomes 1,000,600.
            m_ui.server_restart_time = uint32_t(calendar_s() + m.value1);
            m_ui.server_downtime = m.value2;
            emit notify(2, 5, {});
        }
        return;
    default:
        return;
    }
}

void main_window::on_message(peer* p, msg_reader& payload, uint32_t age) {
    if (!p || !(m_api.get_flags() & own_chat))
        return;
    // Takes just the part the reader has not consumed, since a caller may have read a header
    // before.
    const chat_event e = parse_chat_payload(payload.buffer().substr(payload.pos()));
    // Age 0 gives time 0, a message with no time of its own. Otherwise the time sent is worked out
    // backwards: now 1,000,000 and age 90 give 999,910.
    const qint64 time = age ? qint64(calendar_s()) - qint64(age) : 0;
    if (e.kind == chat_event::typing) {
        emit peer_typing(p->id, true);
    } else if (e.kind == chat_event::chat_text) {
        emit peer_chat(p->id, e.text, time);
        // A text that arrived ends the typing notice that usually came before it.
        emit peer_typing(p->id, false);
    }
}

void main_window::on_peer_payload(peer* p, msg_reader& payload, uint32_t way) {
    (void)way; // how the message came (queued or through the server), not its age
    if (!p)
        return;
    const std::string_view rest = payload.buffer().substr(payload.pos());
    // A leading 1 wraps the form on_message reads: the bytes 1, 2 and a text are passed on as 2
    // and the text. The own_chat flag is then checked there, which the network lines below do not
    // go through.
    if (!rest.empty() && rest[0] == 1) {
        msg_reader inner(rest.substr(1));
        return on_message(p, inner, 0);
    }
    const chat_event e = parse_peer_message(rest);
    if (e.kind != chat_event::network_text)
        return;
    const network* n = m_api.get_network(e.network);
    // The line is shown only if the user is online in the named network and the sender is an
    // online member of it, since the name comes from the sender's own payload.
    if (n && n->online && n->is_online_member(p->id))
        emit network_chat(qs(e.network), p->id, e.text, 0);
}

// Answers the other process at once, and the dialog follows through the gate. An answer of 1
// therefore means that the request was taken, not that the network was joined.
int main_window::handle_join_request(const bytes& name, const bytes& password) {
    const int answer = join_request_answer(name, state());
    if (answer == 4)
        log_printf("invalid syntax\n");
    if (answer != 1)
        return answer;
    // The latest request waits while an earlier one is still being handled.
    m_pending_join = std::make_pair(name, password);
    // The job already queued will find the new request. If B and then C arrive while A's box is
    // open, C replaces B and only C follows A.
    if (m_join_running)
        return answer;
    m_join_running = true;
    queue([this] {
        while (m_pending_join) {
            // Copied out and cleared before any box opens, so that a request arriving meanwhile
            // fills the slot again and the loop takes it up.
            auto [net, pass] = *m_pending_join;
            m_pending_join.reset();
            // The session may have ended between the answer and this job, so the state is asked
            // for again.
            if (state() != session_state::online)
                m_prompter->inform(ui_text(txt::e_ipc_offline));
            else if (m_api.get_network(net))
                m_prompter->inform(ui_text(txt::join_e_dup));
            else
                emit join_dialog_requested(qs(net), qs(pass));
        }
        // Cleared only when the slot is empty; until then new requests rely on this loop.
        m_join_running = false;
    });
    return answer;
}

void main_window::suspend() { m_commands->suspend(); }

void main_window::end_session() {
    log_printf("OnEndSession()\n");
    // With srvany set, the end of the desktop session does not end the program.
    if (m_ui.srvany) {
        log_printf("ignoring\n");
        return;
    }
    emit quit_requested();
}

void main_window::set_peer_attention(uint32_t peer_id, bool on) {
    m_model->set_peer_attention(peer_id, on);
}

void main_window::set_network_attention(const bytes& name, bool on) {
    m_model->set_network_attention(name, on);
}

void main_window::set_updater_busy(bool busy) {
    m_updater_busy = busy;
    // The status line takes the flag from m_updater_busy, so the flag is set first and the line
    // then built anew.
    on_state_changed();
}

// Asks no question, unlike exit_clicked, because the request comes from the engine and not from
// the user.
uint32_t main_window::on_close_gui() {
    emit quit_requested();
    return 0;
}

// ---- the tree ---------------------------------------------------------------------------------

void main_window::animation_tick() { m_model->tick(); }

void main_window::reset_selected_tunnel() {
    // Works on the current row, and does nothing when that is a network, a pending member or a
    // presence line.
    const QModelIndex i = m_tree->currentIndex();
    if (i.isValid() && SessionModel::kind_of(i) == item_kind::member)
        m_commands->reset_tunnel(SessionModel::peer_id_of(i));
}

QString main_window::help_url(int hint) {
    if (hint == 1)
        return QString(help_host) + "/help/relayed.html";
    if (hint == 2)
        return QString(help_host) + "/help/unreach.html";
    // An empty address makes open_help do nothing for a hint without a page.
    return {};
}

void main_window::open_help(int hint) {
    const QString url = help_url(hint);
    if (!url.isEmpty())
        open_site(url);
}

void main_window::open_site(const QString& url) {
    // Without a browser the link would do nothing at all.
    if (!open_web(url))
        m_prompter->inform(ui_format(ids::IDS_E_NO_BROWSER, {url}));
}

// ---- buttons, menus, presence -----------------------------------------------------------------

void main_window::power() { m_commands->power(); }

QAction* main_window::show_menu(QMenu& menu, QWidget* anchor) {
    // Centred on a point 8 pixels left of the anchor's right edge, ending 16 above its top.
    const QPoint at = anchor->mapToGlobal(QPoint(anchor->width() - 8, -16));
    const QSize s = menu.sizeHint();
    raise();
    activateWindow();
    // The point is relative to the anchor: a 28 wide button gives x 20 and y -16, so a menu of 120
    // x 200 starts at x -40 and y -216 from the button's corner. The result is null when the menu
    // closes without a choice.
    return menu.exec(QPoint(at.x() - s.width() / 2, at.y() - s.height()));
}

namespace {

// A button menu's title line and one item; their texts come from the menu key.
void add_title(QMenu& menu, uint32_t key) {
    QAction* t = menu.addSection(window_text(key, ids::ID_TITLE));
    set_text_id(t, ids::ID_TITLE);
}

QAction* add_item(QMenu& menu, uint32_t key, uint32_t id) {
    QAction* a = menu.addAction(window_text(key, id));
    set_text_id(a, id);
    // The id travels with the item, so that presence_menu can read the command back from the
    // chosen one.
    a->setData(id);
    return a;
}

} // namespace

// Lets the menus grey an item whose signal nobody listens to, which would otherwise do nothing
// when chosen.
bool main_window::has_receiver(const QMetaMethod& signal) const {
    return isSignalConnected(signal);
}

void main_window::networks_menu() {
    QMenu menu(this);
    add_title(menu, ids::IDM_NETWORKS);
    QAction* create = add_item(menu, ids::IDM_NETWORKS, ids::ID_CONFIG_CREATE);
    QAction* join = add_item(menu, ids::IDM_NETWORKS, ids::ID_CONFIG_JOIN);
    // Greyed until the dialogs are there.
    create->setEnabled(
        has_receiver(QMetaMethod::fromSignal(&main_window::create_network_requested)));
    join->setEnabled(has_receiver(QMetaMethod::fromSignal(&main_window::join_network_requested)));
    // The event loop runs while the menu is open and the session can end meanwhile, so the state
    // is tested after this call and not before.
    QAction* chosen = show_menu(menu, m_networks);
    // The answers of these dialogs need a logged-in session.
    if (state() != session_state::online)
        return;
    if (chosen == create)
        emit create_network_requested();
    else if (chosen == join)
        emit join_network_requested();
}

void main_window::system_menu() {
    QMenu menu(this);
    add_title(menu, ids::IDM_SYS_MENU);
    QAction* prefs = add_item(menu, ids::IDM_SYS_MENU, ids::ID_PREFS);
    QAction* updates = add_item(menu, ids::IDM_SYS_MENU, ids::ID_UPDATES);
    prefs->setEnabled(has_receiver(QMetaMethod::fromSignal(&main_window::preferences_requested)));
    updates->setEnabled(
        has_receiver(QMetaMethod::fromSignal(&main_window::update_check_requested)));
    QMenu* help = menu.addMenu(ui_text(txt::m_help));
    QAction* account = add_item(*help, ids::IDM_SYS_MENU, ids::ID_MY_TERVANE);
    // Identity 0 means the server has not given this client an address yet, so the account page is
    // greyed.
    account->setEnabled(m_cfg.identity != 0);
    QAction* site = add_item(*help, ids::IDM_SYS_MENU, ids::ID_WEBSITE);
    QAction* forums = add_item(*help, ids::IDM_SYS_MENU, ids::ID_FORUMS);
    // exec also returns an item chosen in the help submenu, so one chain of comparisons covers
    // both menus.
    QAction* chosen = show_menu(menu, m_networks);
    if (chosen == prefs)
        emit preferences_requested();
    else if (chosen == updates)
        emit update_check_requested();
    else if (chosen == account)
        open_site(QString(help_host) + "/account/");
    else if (chosen == site)
        open_site(QString(help_host) + "/");
    else if (chosen == forums)
        open_site(QString(help_host) + "/forums/");
}

void main_window::presence_menu() {
    QMenu menu(this);
    add_title(menu, ids::IDM_PRESENCE);
    // The group is exclusive, so the four statuses behave as one choice with a single mark.
    auto* group = new QActionGroup(&menu);
    const uint32_t marked = presence_mark(m_cfg.status);
    // The command numbers are also the text ids of the items in this menu, so one value gives the
    // label, the mark and the command.
    for (uint32_t cmd : {cmd_avail, cmd_busy, cmd_away, cmd_custom}) {
        QAction* a = add_item(menu, ids::IDM_PRESENCE, cmd);
        a->setCheckable(true);
        a->setChecked(cmd == marked);
        group->addAction(a);
    }
    if (QAction* chosen = show_menu(menu, m_presence))
        set_presence(chosen->data().toUInt());
}

// ---- the tree's context menus -----------------------------------------------------------------

void main_window::tree_menu(const QModelIndex& at, const QPoint& global) {
    // A presence line belongs to its member.
    const QModelIndex item = SessionModel::kind_of(at) == item_kind::presence ? at.parent() : at;
    if (!item.isValid())
        return;
    const item_kind kind = SessionModel::kind_of(item);
    // Network and peer are copied before the menu opens. The event loop runs under it, and a
    // change in the tree can invalidate the index before the command is carried out.
    const bytes net = SessionModel::network_of(item);
    const uint32_t peer_id = SessionModel::peer_id_of(item);
    menu_model model;
    switch (kind) {
    case item_kind::network: {
        network_menu_input in;
        // When the input cannot be filled in, no menu opens; the cases for members and pending
        // members do the same.
        if (!network_menu_input_for(m_api, *m_model, net, in))
            return;
        in.details_dialog =
            has_receiver(QMetaMethod::fromSignal(&main_window::network_details_requested));
        in.password_dialog =
            has_receiver(QMetaMethod::fromSignal(&main_window::network_password_requested));
        model = network_menu(in);
        break;
    }
    case item_kind::member: {
        peer_menu_input in;
        if (!peer_menu_input_for(m_api, *m_model, m_cfg, m_ui, net, peer_id, in))
            return;
        in.chat_open = m_commands->chat_open(peer_id);
        // The ping item depends on a terminal program in the search path, looked up anew each time
        // the menu opens.
        in.ping_program = !QStandardPaths::findExecutable("x-terminal-emulator").isEmpty();
        model = peer_menu(in);
        break;
    }
    case item_kind::pending: {
        request_menu_input in;
        if (!request_menu_input_for(m_api, net, in))
            return;
        model = request_menu(in);
        break;
    }
    default:
        return;
    }
    QMenu menu(this);
    render_menu(model, menu);
    raise();
    activateWindow();
    // 0 stands for a menu closed without a choice.
    const uint32_t cmd = command_of(menu.exec(global));
    if (cmd == 0) {
        m_cfg.request_save(); // as after every menu of the tree
        return;
    }
    switch (kind) {
    case item_kind::network:
        m_commands->network_command(cmd, net);
        break;
    case item_kind::member:
        m_commands->peer_command(cmd, net, peer_id);
        break;
    // Can only be a pending member, since the first switch has returned for the remaining kinds.
    default:
        m_commands->request_command(cmd, net, peer_id);
        break;
    }
}

void main_window::tree_default(const QModelIndex& item) {
    switch (SessionModel::kind_of(item)) {
    case item_kind::network:
        m_commands->network_default(SessionModel::network_of(item));
        break;
    case item_kind::member:
        m_commands->peer_default(SessionModel::network_of(item), SessionModel::peer_id_of(item));
        break;
    // A double-click or Enter on a pending member or a presence line does nothing, although the
    // context menu treats a presence line as its member.
    default:
        break;
    }
}

bool main_window::set_presence(uint32_t cmd) { return m_commands->set_presence(cmd); }

// The window supplies the idle time through idle_ms, and m_commands decides what follows from it.
void main_window::check_auto_away() { m_commands->check_auto_away(idle_ms()); }

// ---- exit, hiding, restoring ------------------------------------------------------------------

void main_window::minimize_to_tray() {
    if (!m_tray->sink().available()) {
        // No tray to come back from: the taskbar keeps the window.
        showMinimized();
        return;
    }
    // Recorded before hiding, so that setVisible already refuses a showing that is not the
    // window's own restore.
    m_ui.window_state[0] = 2;
    m_ui.request_save();
    hide();
}

void main_window::unfold() {
    m_ui.window_state[0] = 1;
    m_ui.request_save();
    // Lets showNormal pass the guard in setVisible, and is taken back right after so that it
    // covers no other showing.
    m_unfolding = true;
    showNormal();
    m_unfolding = false;
    raise();
    activateWindow();
    // Screens may have changed while the window was away, so its place is checked again after each
    // restore.
    if (QScreen* s = screen()) {
        const QRect r = clamp_to_work_area(frameGeometry(), s->availableGeometry());
        setGeometry(r);
    }
    // Saved explicitly, because setGeometry sends no move or resize when the rectangle already
    // fitted.
    save_window_rect();
}

void main_window::hide_window() {
    // With confirm_exit off, the window goes without a question; a Cancel leaves it as it was.
    if (m_ui.confirm_exit && !m_prompter->confirm(ui_text(txt::confirm_hide)))
        return;
    log_printf("ui: the window hides, its process stays\n");
    minimize_to_tray();
}

void main_window::exit_clicked() {
    // Closing only this window says what stays (OK or Cancel); ending the program asks.
    if (m_ui.confirm_exit && m_ui.remote_mode && !m_prompter->confirm(ui_text(txt::confirm_hide)))
        return;
    if (m_ui.confirm_exit && !m_ui.remote_mode && !m_prompter->ask(ui_text(txt::confirm_exit)))
        return;
    log_printf("OnExit()\n");
    // Only announces the wish to quit; ending the program is left to whoever listens to this
    // signal.
    emit quit_requested();
}

} // namespace tv
