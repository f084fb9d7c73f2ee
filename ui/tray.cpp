// The main window's notification half (see tray.h).
#include "ui/tray.h"

#include "engine/peer.h"
#include "foundation/clock.h"
#include "foundation/config.h"
#include "foundation/log.h"
#include "foundation/version.h"
#include "ui/balloon_tip.h"
#include "ui/chat_hub.h"
#include "ui/chat_window.h"
#include "ui/main_rules.h"
#include "ui/main_window.h"
#include "ui/rich_message.h"
#include "ui/ui_texts.h"
#include "ui/ui_util.h"

#include <QApplication>
#include <QFileInfo>
#include <QMenu>
#include <QProcess>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QTreeView>

#ifdef TV_WITH_DBUS
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#endif

#include <ctime>

namespace tv {

namespace {

enum : uint32_t {
    ids_sysmsg_manage = 219,
    ids_sysmsg_update = 220,
    ids_sysmsg = 223,
    ids_btn_grant = 217,
    ids_btn_reject = 218,
    ids_confirm_stop = 275,
    ids_sysmsg_mpassw = 294,
    ids_sysmsg_updated = 302,
    ids_req_denied = 309,
    ids_srv_restart = 314,
    ids_guide = 320,
    ids_guide_low_band = 321,
    ids_guide_unreach = 322,
    logged_in = 14,
    own_master_password = 0x100,
};

constexpr int blink_ms = 650;
// Every 10 seconds: looks for peer problems again and shows the icon if a tray is there.
constexpr int refresh_ms = 10000;

QString qs(const bytes& b) { return QString::fromUtf8(b.data(), qsizetype(b.size())); }
bytes to_bytes(const QString& s) {
    const QByteArray u = s.toUtf8();
    return bytes(u.constData(), size_t(u.size()));
}

// Codes 1 to 3 share one icon, and an unknown code counts as offline.
tray_state icon_of(int state_icon) {
    switch (state_icon) {
    case 0:
        return tray_state::online;
    case 1:
    case 2:
    case 3:
        return tray_state::connecting;
    default:
        return tray_state::offline;
    }
}

// tervane.wav of the program folder through the desktop's sound player, else the bell.
class file_sound final : public sound_sink {
public:
    explicit file_sound(std::string path) : m_path(std::move(path)) {}
    void play() override {
        const QString file = QString::fromStdString(m_path);
        if (!file.isEmpty() && QFileInfo::exists(file)) {
            // The first player that is installed and starts wins. It runs detached, so the
            // interface does not wait for the sound; a player that fails after its start goes
            // unnoticed and no bell follows.
            for (const char* player : {"paplay", "aplay"}) {
                const QString exe = QStandardPaths::findExecutable(player);
                if (!exe.isEmpty() && QProcess::startDetached(exe, {file}))
                    return;
            }
        }
        QApplication::beep();
    }

private:
    std::string m_path;
};

class system_tray final : public tray_sink {
public:
    // The icon is a child of owner and is also deleted by the destructor, so this object must go
    // before its owner. In tray_notifier that holds: its members are destroyed before the QObject
    // base deletes the children.
    system_tray(QObject* owner, std::function<void(tray_press)> clicked)
        : m_icon(new QSystemTrayIcon(owner)) {
        QObject::connect(m_icon, &QSystemTrayIcon::activated, m_icon,
                         [clicked](QSystemTrayIcon::ActivationReason r) {
                             switch (r) {
                             case QSystemTrayIcon::Trigger:
                                 return clicked(tray_press::trigger);
                             case QSystemTrayIcon::DoubleClick:
                                 return clicked(tray_press::double_click);
                             case QSystemTrayIcon::MiddleClick:
                                 return clicked(tray_press::middle);
                             // Both the context press and an unknown reason arrive as context,
                             // which tray_notifier::activated ignores.
                             default:
                                 return clicked(tray_press::context);
                             }
                         });
    }
    ~system_tray() override { delete m_icon; }
    bool available() override { return QSystemTrayIcon::isSystemTrayAvailable(); }
    bool status_notifier() override {
#ifdef TV_WITH_DBUS
        // Qt speaks StatusNotifierItem when a watcher is on the session bus, else XEmbed.
        QDBusConnection bus = QDBusConnection::sessionBus();
        // interface() is null without a bus connection, so both are checked before the name is
        // looked up.
        return bus.isConnected() && bus.interface() &&
               bus.interface()->isServiceRegistered("org.kde.StatusNotifierWatcher");
#else
        return false;
#endif
    }
    void set_icon(tray_state s) override { m_icon->setIcon(tray_icon(s)); }
    void set_tip(const QString& t) override { m_icon->setToolTip(plain_tooltip(t)); }
    void set_menu(QMenu* menu) override { m_icon->setContextMenu(menu); }
    void show() override { m_icon->show(); }
    void hide() override { m_icon->hide(); }
    QRect geometry() override { return m_icon->geometry(); }

private:
    QSystemTrayIcon* m_icon;
};

} // namespace

std::unique_ptr<tray_sink> make_system_tray(QObject* owner,
                                            std::function<void(tray_press)> clicked) {
    return std::make_unique<system_tray>(owner, std::move(clicked));
}

// ---- one question at a time -------------------------------------------------------------------

question_gate::question_gate(QObject* parent) : QObject(parent) {}

// Queues a job and returns before it runs, even when called from a menu or signal handler.
// m_scheduled folds several calls into one pass: three jobs added in a row cause one run(), which
// takes them in order.
void question_gate::add(std::function<void()> job) {
    m_jobs.push_back(std::move(job));
    if (!m_scheduled) {
        m_scheduled = true;
        QMetaObject::invokeMethod(this, [this] { run(); }, Qt::QueuedConnection);
    }
}

void question_gate::run() {
    // Cleared first, so that a job added while the loop below runs can schedule a pass of its own.
    m_scheduled = false;
    // A job that opens a modal box runs a nested event loop, and a scheduled run() can arrive
    // inside it. It must return here, or a second box would open on top of the first.
    if (m_running || m_jobs.empty())
        return; // the running job's end takes the next
    if (busy && busy()) {
        // A pass of loop 0 is running (this is a nested event loop inside it): try again soon.
        m_scheduled = true;
        QTimer::singleShot(10, this, [this] { run(); });
        return;
    }
    m_running = true;
    while (!m_jobs.empty()) {
        // Moved out and popped before the call, because the job may add further jobs to the same
        // queue while it runs.
        auto job = std::move(m_jobs.front());
        m_jobs.pop_front();
        job();
        // Checked after each job as well, since the state may have changed while a box was open.
        // The jobs that are left wait for the timer below.
        if (busy && busy())
            break;
    }
    m_running = false;
    // If a job was added meanwhile and its pass is still pending, that pass takes the rest and no
    // second timer is needed.
    if (!m_jobs.empty() && !m_scheduled) {
        m_scheduled = true;
        QTimer::singleShot(10, this, [this] { run(); });
    }
}

// ---- the notifier -----------------------------------------------------------------------------

tray_notifier::tray_notifier(main_window& w, question_gate& gate, std::unique_ptr<tray_sink> sink)
    : QObject(&w), m_w(w), m_gate(gate), m_sink(std::move(sink)),
      m_sound(std::make_unique<file_sound>(w.ui().sound_path)), m_queue(m_sound.get()),
      m_blink_timer(new QTimer(this)), m_refresh_timer(new QTimer(this)), m_menu(new QMenu(&w)),
      m_balloon(new BalloonTip(&w)) {
    // Without a sink the real tray icon is made and its clicks go to activated(). A sink handed in
    // gets no click callback from here.
    if (!m_sink)
        m_sink = make_system_tray(this, [this](tray_press p) { activated(p); });
    // Each change the queue reports goes through update_tray, so the icon and tip need no separate
    // call after a post or a removal.
    m_queue.changed = [this] { update_tray(); };
    connect(m_blink_timer, &QTimer::timeout, this, [this] { blink_step(); });
    connect(m_refresh_timer, &QTimer::timeout, this, [this] {
        check_peer_problems();
        // A tray that went away and came back gets the icon again.
        if (m_sink->available())
            m_sink->show();
    });
    m_menu->setObjectName("tray_menu");
    set_menu_key(m_menu, tray_menu_key);
    // The entries are built just before the menu opens, so they match the state at that moment and
    // nothing has to keep them up to date in between.
    connect(m_menu, &QMenu::aboutToShow, this, [this] { rebuild_menu(); });
    connect(m_menu, &QMenu::triggered, this,
            [this](QAction* a) { run_menu_command(command_of(a)); });
    m_sink->set_menu(m_menu);
    m_balloon->set_timeout(0);
    // m_hint is read at the click, so the help page is that of the problem looked up last.
    connect(m_balloon, &BalloonTip::clicked, this, [this] { m_w.open_help(int(m_hint)); });

    connect(&w, &main_window::notify, this, &tray_notifier::post);
    connect(&w, &main_window::unnotify, this, &tray_notifier::unpost);
    // Removes notices of this kind by their payload; unpost goes by the sub number instead.
    connect(&w, &main_window::unnotify_payload, this, [this](int kind, const QString& payload) {
        m_queue.remove_payload(uint32_t(kind), to_bytes(payload));
    });
    connect(&w, &main_window::tray_changed, this, &tray_notifier::state_changed);
    connect(&w, &main_window::model_changed, this, [this] { check_peer_problems(); });
    // A member asks to join one of the user's networks.
    connect(&w, &main_window::join_request, this,
            [this] { m_queue.post(notice{notice_member_request, 0, {}}, m_w.ui().im_sound); });
    // A chat window popped up instead of a notice also rings.
    w.chats().play_sound = [this] {
        if (m_sound)
            m_sound->play();
    };
}

// The queue is a member and the callback uses others. Without the callback, a change during
// destruction cannot reach members that are already gone.
tray_notifier::~tray_notifier() { m_queue.changed = nullptr; }

// The new sink knows nothing yet, so it gets the menu, the icon and the tip at once. It is not
// shown here; start() or the next refresh does that.
void tray_notifier::set_sink(std::unique_ptr<tray_sink> sink) {
    m_sink = std::move(sink);
    m_sink->set_menu(m_menu);
    update_tray();
}

void tray_notifier::set_sound(std::unique_ptr<sound_sink> s) {
    // The queue is given a plain pointer, and this assignment destroys the old sound. The next
    // line must follow directly, or the queue would ring through a deleted object.
    m_sound = std::move(s);
    m_queue.set_sound(m_sound.get());
}

void tray_notifier::start() {
    update_tray();
    m_sink->show();
    m_refresh_timer->start(refresh_ms);
    // A missing tray is only logged. The refresh timer is already running and shows the icon once
    // a tray turns up.
    if (!m_sink->available())
        log_printf("ui: no tray to show the icon in\n");
}

bool tray_notifier::blinking() const { return m_blink_timer->isActive(); }

void tray_notifier::post(int kind, int sub, const QString& payload) {
    m_queue.post(notice{uint32_t(kind), uint32_t(sub), to_bytes(payload)}, m_w.ui().im_sound);
}

// A negative sub removes the whole kind; 0 or more removes only that one notice.
void tray_notifier::unpost(int kind, int sub) {
    if (sub < 0)
        m_queue.remove_kind(uint32_t(kind));
    else
        m_queue.remove(uint32_t(kind), uint32_t(sub));
}

// While notices wait, the front notice's title stays in the tip and the new state tip is only
// kept. The new state icon appears on the next blink step that shows the state.
void tray_notifier::state_changed(int icon, const QString& tip) {
    m_state_icon = icon_of(icon);
    m_state_tip = tip;
    update_tray();
}

// Derives the icon, the tip and the blinking from the queue and the last state, so it can be
// called at any time and in any order. An empty queue stops the blinking and brings the state's
// icon and tip back.
void tray_notifier::update_tray() {
    if (m_queue.empty()) {
        m_blink_timer->stop();
        m_blink.reset();
        m_tray_text.clear();
        m_icon = m_state_icon;
        m_tip = m_state_tip;
    } else {
        m_tray_text = notice_title(m_queue.items().front(), [this](uint32_t id) {
            return QString::fromStdString(format_peer_label(m_w.cfg(), id));
        });
        m_tip = m_tray_text;
        // Starting a running timer restarts it, so the next blink step comes 650 ms after the
        // latest update. Until then m_icon stays as it was.
        m_blink_timer->start(blink_ms);
    }
    m_sink->set_icon(m_icon);
    m_sink->set_tip(m_tip);
}

void tray_notifier::blink_step() {
    m_icon = m_blink.step() ? tray_state::news : m_state_icon;
    m_sink->set_icon(m_icon);
}

int tray_notifier::box(const QString& text, uint32_t flags, const QString& caption,
                       const QString& b1, const QString& b2) {
    // Without a prompter set from outside, one is made on first use and kept. m_own_boxes owns it;
    // m_boxes only points to the one in use.
    if (!m_boxes) {
        m_own_boxes = std::make_unique<dialog_prompter>(&m_w);
        m_boxes = m_own_boxes.get();
    }
    return m_boxes->ask(message_request(text, flags, caption, b1, b2));
}

// Handles one notice per call, and taking it removes it from the queue; the others wait for the
// next click. Chats and the main window open directly, while anything that asks or informs in a
// box goes through the gate, so that boxes come one after another.
void tray_notifier::show_system_messages() {
    const std::optional<notice> taken = m_queue.take_front();
    if (!taken)
        return;
    const notice n = *taken;
    ui_settings& ui = m_w.ui();
    switch (n.kind) {
    case notice_chat:
        // An empty payload means a chat with the single peer in sub; otherwise the payload names
        // the network.
        if (n.payload.empty())
            m_w.chats().open_peer_chat(n.sub, true);
        else
            m_w.chats().open_network_chat(n.payload, true);
        return;
    case notice_master_password:
        m_gate.add([this] {
            // Without the dialog the reminder can only be read: no Yes that does nothing.
            if (!master_password_dialog) {
                box(ui_text(ids_sysmsg_mpassw), mb_ok | mb_icon_information);
                return;
            }
            if (box(ui_text(ids_sysmsg_mpassw), mb_yes_no | mb_icon_information) == id_yes)
                master_password_dialog();
        });
        return;
    case notice_member_request:
        m_w.unfold();
        return;
    case notice_hint:
        // The window comes up first, because the balloon is placed at a row of its tree. For hint
        // 4 this is all that happens: show_peer_problem knows only 1 and 2.
        m_w.unfold();
        show_peer_problem(n.sub);
        return;
    case notice_system:
        break;
    default:
        return; // nothing to show for a kind this version does not know
    }
    switch (n.sub) {
    case system_updated: {
        // The text is made now and copied into the job, since the settings may change before the
        // box gets its turn.
        const QString v = qs(ver_format(ui.program_version));
        ui.updating_to = version_num{};
        ui.request_save();
        m_gate.add([this, v] {
            box(ui_format(ids_sysmsg_updated, {v}), mb_ok | mb_icon_information,
                ui_text(ids_sysmsg));
        });
        return;
    }
    case system_new_version: {
        const QString avail = qs(ver_format(ui.ver_avail));
        const QString running = qs(ver_format(ui.program_version));
        // Recorded as shown before the answer is known, so No leaves the same record as Yes.
        ui.ver_shown = ui.ver_avail;
        ui.request_save();
        m_gate.add([this, avail, running] {
            if (box(ui_format(ids_sysmsg_update, {avail, running}), mb_yes_no | mb_icon_information,
                    ui_text(ids_sysmsg)) == id_yes)
                emit m_w.update_accepted();
        });
        return;
    }
    case system_management: {
        // A copy, so that the answer goes to the account named in the question even if the setting
        // changes while the box is open.
        const bytes user = ui.account_user;
        const QString text =
            ui_format(ids_sysmsg_manage, {one_line(qs(user), 64), one_line(qs(ui.account_email), 64)});
        m_gate.add([this, user, text] {
            // The second button, reject, is the default. Any result other than Yes, such as
            // closing the box, also sends 0.
            const int a = box(text, mb_yes_no | mb_icon_warning | mb_default_button2,
                              ui_text(ids_sysmsg), ui_text(ids_btn_grant), ui_text(ids_btn_reject));
            m_w.api().confirm_join(user, a == id_yes ? 1 : 0);
        });
        return;
    }
    case system_denied: {
        const QString text = ui_format(ids_req_denied, {one_line(qs(n.payload), 64)});
        m_gate.add([this, text] { box(text, mb_ok | mb_icon_warning); });
        return;
    }
    case system_restart: {
        // 0 means there is no restart time to tell; the notice is gone from the queue all the
        // same.
        if (ui.server_restart_time == 0)
            return;
        const int64_t now = int64_t(calendar_s());
        // A time already past is shown as the present one. With now at 1000, a restart at 1600
        // gives 1000 + 600 = 1600, and one at 940 gives 1000 + 0 = 1000. The signed 64-bit
        // subtraction lets a past time come out negative for max to catch.
        const time_t at = time_t(now + std::max<int64_t>(0, int64_t(ui.server_restart_time) - now));
        std::tm local{};
        localtime_r(&at, &local);
        char date[32], clock[32];
        std::strftime(date, sizeof date, "%b %d", &local);
        std::strftime(clock, sizeof clock, "%I:%M %p", &local);
        // strftime writes in the locale's encoding, hence fromLocal8Bit rather than UTF-8.
        const QString text = ui_format(ids_srv_restart, {QString::fromLocal8Bit(date),
                                                         QString::fromLocal8Bit(clock),
                                                         format_duration(ui.server_downtime)});
        m_gate.add([this, text] { box(text, mb_ok | mb_icon_information); });
        return;
    }
    default:
        return;
    }
}

// Brings the hints in line with the session, on each model change and every refresh. A notice is
// removed as soon as its cause is gone, and a hint is posted only while its bit in tree_msg_mask
// is clear. With a mask of 1, hint 1 is no longer posted but hint 2 still is.
void tray_notifier::check_peer_problems() {
    session_api& api = m_w.api();
    const uint32_t mask = m_w.ui().tree_msg_mask;
    const bool hint4 = !(mask & 4);
    // A marked network is announced in one of two ways: as hint 4 while bit 4 is clear, or else as
    // a plain member request. Only the form in use is removed when no network is marked.
    if (!api.any_network_marked()) {
        if (hint4)
            m_queue.remove(notice_hint, 4);
        else
            m_queue.remove(notice_member_request, 0);
    } else {
        m_queue.post(hint4 ? notice{notice_hint, 4, {}} : notice{notice_member_request, 0, {}},
                     m_w.ui().im_sound);
    }
    if (!api.any_peer_in_state_6())
        m_queue.remove(notice_hint, 1);
    else if (!(mask & 1))
        m_queue.post(notice{notice_hint, 1, {}}, m_w.ui().im_sound);
    if (!api.any_peer_in_state_4())
        m_queue.remove(notice_hint, 2);
    else if (!(mask & 2))
        m_queue.post(notice{notice_hint, 2, {}}, m_w.ui().im_sound);
}

// Points a balloon at the first member row in the state that belongs to sub, going through the
// networks from the top. Returns false when the hint was given before, sub is neither 1 nor 2, or
// no member matches.
bool tray_notifier::show_peer_problem(uint32_t sub) {
    ui_settings& ui = m_w.ui();
    if (ui.tree_msg_mask & sub)
        return false;
    m_hint = sub;
    uint32_t wanted = 0, body = 0;
    if (sub == 1) {
        wanted = ps_relay_slow;
        body = ids_guide_low_band;
    } else if (sub == 2) {
        wanted = ps_refused;
        body = ids_guide_unreach;
    } else {
        return false;
    }
    QTreeView* tree = m_w.tree();
    SessionModel& model = m_w.model();
    for (int r = 0; r < model.rowCount(); ++r) {
        const QModelIndex net = model.index(r, 0);
        for (int c = 0; c < model.rowCount(net); ++c) {
            const QModelIndex item = model.index(c, 0, net);
            if (SessionModel::kind_of(item) != item_kind::member)
                continue;
            // The tree may still list a peer that the session no longer knows, so a null result
            // just skips the row.
            const peer* p = m_w.api().get_peer(SessionModel::peer_id_of(item));
            if (!p || p->state != wanted)
                continue;
            // The bit is set only once a matching row is found. If the peer has recovered in the
            // meantime, it stays clear and the hint can come again later.
            ui.tree_msg_mask |= sub;
            ui.request_save();
            // Must come before visualRect: it opens a collapsed network and scrolls, and the
            // rectangle is only right for the position after that.
            tree->scrollTo(item);
            const QRect rect = tree->visualRect(item);
            // 9 pixels left of where the text begins, at its middle.
            const int text_left = rect.left() + tree->iconSize().width() + 4;
            // visualRect counts from the viewport, but the balloon is placed relative to the tree,
            // so the point is converted.
            const QPoint at = tree->viewport()->mapTo(
                tree, QPoint(std::max(0, text_left - 9), rect.center().y()));
            return m_balloon->show_at(tree, ui_text(body), ui_text(ids_guide),
                                      BalloonTip::icon::information, at);
        }
    }
    return false;
}

menu_model tray_notifier::current_menu() const {
    tray_facts f;
    ui_settings& ui = m_w.ui();
    f.service_mode = ui.remote_mode != 0;
    f.admin = ui.is_admin;
    f.presence = ui.presence;
    f.presence_mark = presence_mark(m_w.cfg().status);
    f.state = m_w.api().state;
    f.window_visible = m_w.isVisible();
    f.queued = !m_queue.empty();
    return tray_menu(f);
}

void tray_notifier::rebuild_menu() {
    // Without this, each opening would add the entries once more below the old ones.
    m_menu->clear();
    render_menu(current_menu(), *m_menu);
    m_w.raise();
}

// Commands that open a dialog or change the window are put off, through the event loop or the
// gate, so that the menu's own handler has returned before they run.
void tray_notifier::run_menu_command(uint32_t id) {
    switch (id) {
    case 0:
        return;
    case cmd_avail:
    case cmd_avail + 1:
    case cmd_avail + 2:
    case cmd_custom:
        // After the menu has closed: the custom status asks for its text.
        QMetaObject::invokeMethod(this, [this, id] { m_w.set_presence(id); }, Qt::QueuedConnection);
        return;
    case tray_cmd_stop_service:
        m_gate.add([this] {
            // With confirm_exit off the service stops without a question. The check is made when
            // the job runs, so it uses the setting of that moment.
            if (m_w.ui().confirm_exit &&
                box(ui_text(ids_confirm_stop), mb_yes_no | mb_icon_question) != id_yes)
                return;
            // Listeners connected directly get the signal before the session is told to close the
            // interface.
            emit stop_service_requested();
            m_w.api().close_gui();
        });
        return;
    case tray_cmd_system_messages:
        show_system_messages();
        return;
    case tray_cmd_unfold:
        open_front();
        return;
    case tray_cmd_hide_window:
        // Only the window goes; its process stays in the tray, and a start shows it again.
        QMetaObject::invokeMethod(this, [this] { m_w.hide_window(); }, Qt::QueuedConnection);
        return;
    case tray_cmd_exit:
        QMetaObject::invokeMethod(this, [this] { m_w.exit_clicked(); }, Qt::QueuedConnection);
        return;
    case tray_cmd_power:
        QMetaObject::invokeMethod(this, [this] { m_w.power(); }, Qt::QueuedConnection);
        return;
    default:
        log_printf("ui: tray command %u has no handler\n", id);
        return;
    }
}

// Waiting notices come first, one per call. Only with an empty queue does the click toggle the
// window between hidden and open.
void tray_notifier::open_front() {
    if (!m_queue.empty())
        show_system_messages();
    else if (m_w.isVisible())
        m_w.minimize_to_tray();
    else
        m_w.unfold();
}

bool tray_notifier::modal_in_front() {
    QWidget* modal = QApplication::activeModalWidget();
    if (!modal)
        return false;
    // A box or dialog is open: the click brings it forward and does nothing else.
    modal->showNormal();
    modal->raise();
    modal->activateWindow();
    return true;
}

void tray_notifier::activated(tray_press press) {
    // The context press needs nothing here, because Qt opens the menu given to set_menu by itself.
    if (press == tray_press::context || press == tray_press::middle)
        return;
    if (modal_in_front())
        return;
    // What a press means depends on the kind of tray, so the sink is asked each time and a change
    // of tray during the session is noticed.
    switch (tray_action(press, m_sink->status_notifier())) {
    case tray_act::raise:
        // Brings a visible window to the front but does not open a hidden one; that is left to
        // tray_act::open.
        if (m_w.isVisible()) {
            m_w.raise();
            m_w.activateWindow();
        }
        return;
    case tray_act::open:
        open_front();
        return;
    case tray_act::none:
        return;
    }
}

} // namespace tv
