// The client's main window: own address, status line, the tree of networks and members, the
// button row with its menus, presence and auto-away, hiding and placement. Its tree is a view of
// the session model (ui/session_model.h), which listens to the engine and passes the window the
// events that are not rows; the window's commands go to the engine. The same code runs against
// the engine in this process and against the service link.
#pragma once

#include "engine/session_api.h"
#include "engine/session_state.h"
#include "foundation/bytes.h"
#include "ui/fade_button.h"
#include "ui/session_model.h"

#include <QPointer>
#include <QTreeView>
#include <QWidget>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

class QAction;
class QLabel;
class QMenu;
class QToolButton;
class QTimer;

namespace tv {

class chat_hub;
class config_store;
class window_commands;
class question_gate;
class tray_notifier;
class ui_settings;
struct branch_row;

// The questions and boxes the main window shows. The window calls them only from its own queued
// work, never inside an engine callback.
class window_prompter {
public:
    virtual ~window_prompter() = default;
    virtual void inform(const QString& text) = 0;
    virtual bool ask(const QString& text) = 0; // true = Yes
    // A statement the user acknowledges before it happens: OK (true) or Cancel.
    virtual bool confirm(const QString& text) { return ask(text); }
    // The proxy login dialog; true = OK (the window then goes online again).
    virtual bool proxy_login() = 0;
    // The custom-status and the enrolment nickname dialogs; nothing = Cancel.
    virtual std::optional<std::string> custom_status(const std::string& current) = 0;
    virtual std::optional<std::string> enrol_nickname(const std::string& current) = 0;
    // The label dialog of a member; nothing = Cancel (which is all a prompter without it says).
    virtual std::optional<std::string> peer_label(const std::string& current) {
        (void)current;
        return std::nullopt;
    }
};

// Plain Qt boxes, until the rich message box and the dialogs stand behind this interface.
class plain_prompter final : public window_prompter {
public:
    explicit plain_prompter(QWidget* parent) : m_parent(parent) {}
    void inform(const QString& text) override;
    bool ask(const QString& text) override;
    bool confirm(const QString& text) override;
    bool proxy_login() override { return false; }
    std::optional<std::string> custom_status(const std::string& current) override;
    std::optional<std::string> enrol_nickname(const std::string& current) override;
    std::optional<std::string> peer_label(const std::string& current) override;

private:
    QPointer<QWidget> m_parent;
};

class main_window final : public QWidget, public ses_cb {
    Q_OBJECT
public:
    // rebuild_timer: the model's batching timer (null: a Qt timer); prompter: who asks (null:
    // plain Qt boxes).
    main_window(session_api& api, config_store& cfg, ui_settings& ui,
                window_prompter* prompter = nullptr, one_shot* rebuild_timer = nullptr,
                QWidget* parent = nullptr);
    ~main_window() override;

    // Start-up: the model as the engine's listener (with this window after it), status, the
    // networks the engine already has, then the saved placement (hidden when it says so).
    void start();

    // ses_cb, as the model passes the events on: what is not a row.
    void on_state_changed() override;
    void on_session_error(uint32_t kind, uint32_t code, uint8_t retryable) override;
    bool on_tap_timeout() override;
    void on_peer_added(peer* p) override;
    void on_peer_changed(peer* p) override;
    void on_peer_removed(peer* p) override;
    void on_network_added(network* n) override;
    void on_network_changed(network* n) override;
    void on_network_removed(network* n) override;
    void on_member_unknown(network* n, uint32_t peer_id) override;
    void on_server_message(const sys_message& m) override;
    void on_message(peer* p, msg_reader& payload, uint32_t age) override;
    void on_peer_payload(peer* p, msg_reader& payload, uint32_t way) override;
    uint32_t on_close_gui() override;

    // A join request from another process: 1 taken (the join runs after this call), 4 malformed,
    // 5 not logged in.
    int handle_join_request(const bytes& name, const bytes& password);
    // The computer is about to sleep: a session on its way or online goes offline and comes back
    // 60 to 119 s later, keeping the user's auto-login choice.
    void suspend();
    // The desktop session ends: the user interface ends with it (not for a client run by srvany).
    void end_session();
    // An unseen chat message marks the peer's or the network's items (their icons blink).
    void set_peer_attention(uint32_t peer_id, bool on);
    void set_network_attention(const bytes& name, bool on);
    // The update checker is at work: the status line says so.
    void set_updater_busy(bool busy);

    // What the buttons, menus, double-clicks and the tray do (shared with the tray).
    window_commands& commands() const { return *m_commands; }
    // Commands of the buttons and the tray (through commands()).
    void power();
    void minimize_to_tray();
    void unfold();
    // Whether the window has a taskbar button: when TrayOnly is off, and always without a tray.
    bool wants_taskbar_button() const;
    // Gives the window its taskbar button, or takes it away, as wants_taskbar_button() says.
    void show_taskbar_button();
    void exit_clicked();
    // The tray's Hide Window of the service's user interface: the window goes to the tray (it
    // says what stays when ConfirmExit is on), the process and its tray icon stay.
    void hide_window();
    bool set_presence(uint32_t cmd);
    // Runs every second: idle since the last input → away and back.
    void check_auto_away();
    // Runs every 325 ms: blinking icons.
    void animation_tick();
    // F5 on the selected item.
    void reset_selected_tunnel();
    // The help page for a connectivity hint (1 relayed, 2 unreachable); empty for others.
    static QString help_url(int hint);
    void open_help(int hint);
    // Where a drag at this point resizes the window (none: it is not on the border).
    Qt::Edges resize_edges(const QPoint& pt) const;

    // What the tree shows; the tray, chat windows and dialogs read it too.
    SessionModel& model() { return *m_model; }
    session_api& api() { return m_api; }
    config_store& cfg() { return m_cfg; }
    ui_settings& ui() { return m_ui; }
    bool attention(uint32_t peer_id) const { return m_model->peer_attention(peer_id); }
    bool network_attention(const bytes& name) const { return m_model->network_attention(name); }
    QTreeView* tree() const { return m_tree; }
    // The chat windows (made with the window).
    chat_hub& chats() const { return *m_chats; }
    // The notices, the tray icon and its menu; the queue of boxes and questions.
    tray_notifier& tray() const { return *m_tray; }
    question_gate& questions() const { return *m_gate; }
    // Whether the adapter has its address (application mode: the engine's adapter); none: no.
    std::function<bool()> tap_address_ready;
    QLabel* title_label() const { return m_title; }
    QLabel* status_label() const { return m_status; }
    QToolButton* power_button() const { return m_power; }
    QToolButton* networks_button() const { return m_networks; }
    QToolButton* presence_button() const { return m_presence; }
    QToolButton* system_button() const { return m_system; }
    // The idle source of auto-away (tests).
    std::function<uint64_t()> idle_ms;
    // Opens a web page of the help site; false when nothing could (tests replace it).
    std::function<bool(const QString& url)> open_web;

signals:
    // The user or the engine asked to end the user interface (Exit, close request).
    void quit_requested();
    // The model changed: open dialogs refresh.
    void model_changed();
    // Buttons whose dialogs live elsewhere.
    void create_network_requested();
    void join_network_requested();
    void preferences_requested();
    void update_check_requested();
    // Dialogs of a network, from its context menu (greyed there while nothing is connected).
    void network_details_requested(const QString& network);
    void network_password_requested(const QString& network);
    // Drops the queued notices of a kind whose payload is this (a network's chat notices).
    void unnotify_payload(int kind, const QString& payload);
    // The server announced a newer version and updates are automatic.
    void auto_update_check_requested();
    // The person said Yes to the new-version notice: a check that downloads without questions.
    void update_accepted();
    // A join from another process, to open the join dialog with.
    void join_dialog_requested(const QString& network, const QString& password);
    // Notices for the notification queue (kind, sub-kind, payload), and their removal (sub -1:
    // every notice of the kind).
    void notify(int kind, int sub, const QString& payload);
    void unnotify(int kind, int sub);
    // The tray's state icon and tip changed.
    void tray_changed(int icon, const QString& tip);
    // Chat traffic for the chat windows: time 0 = now, else calendar seconds.
    void peer_typing(uint32_t peer_id, bool on);
    void peer_chat(uint32_t peer_id, const QString& text, qint64 time);
    void network_chat(const QString& network, uint32_t sender, const QString& text, qint64 time);
    // A member asks to join a network; a network has a new message for its chat.
    void join_request(const QString& network, uint32_t peer_id);
    void network_message(const QString& network, const QString& text);
    // The person reached a step of the Quick Guide, or must do one again.
    void guide_step(uint32_t step);
    void guide_step_undone(uint32_t step);

protected:
    void paintEvent(QPaintEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;
    void moveEvent(QMoveEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;
    void closeEvent(QCloseEvent* e) override;
    bool eventFilter(QObject* o, QEvent* e) override;
    bool event(QEvent* e) override;

public:
    void setVisible(bool visible) override;

private:
    void build_controls();
    void layout_controls();
    session_state state() const { return session_state(m_api.state); }
    QAction* show_menu(QMenu& menu, QWidget* anchor);
    void networks_menu();
    void system_menu();
    void presence_menu();
    // The context menu of a tree item, opened at a point of the screen, and its default action.
    void tree_menu(const QModelIndex& item, const QPoint& global);
    void tree_default(const QModelIndex& item);
    // A page of the help site through open_web; a box when it does not open.
    void open_site(const QString& url);
    // Asks the engine for a peer's nickname when its label shows one and none is known yet.
    void ask_nickname_if_unknown(uint32_t id);
    // Whether a signal of this window has a receiver (a dialog that exists).
    bool has_receiver(const QMetaMethod& signal) const;
    void save_window_rect();
    // The status line cut to its width (the whole text shows as its tip).
    void fit_status();
    // Queues a box or question so that it opens after the engine's callback has returned.
    void queue(std::function<void()> job);

    session_api& m_api;
    config_store& m_cfg;
    ui_settings& m_ui;
    std::unique_ptr<window_prompter> m_own_prompter;
    window_prompter* m_prompter;
    SessionModel* m_model;       // a child of the window
    window_commands* m_commands; // a child of the window

    FadeButton *m_minimize = nullptr, *m_exit = nullptr, *m_power = nullptr, *m_networks = nullptr,
               *m_system = nullptr, *m_presence = nullptr;
    QLabel *m_title = nullptr, *m_status = nullptr;
    QString m_status_text;  // the status line as its rule words it
    QString m_status_whole; // the same with a long custom status not cut
    QWidget *m_status_mark = nullptr, *m_top_band = nullptr, *m_bottom_band = nullptr;
    QTreeView* m_tree = nullptr;
    QTimer *m_anim = nullptr, *m_away = nullptr;
    chat_hub* m_chats = nullptr;
    question_gate* m_gate = nullptr;
    tray_notifier* m_tray = nullptr;

    bool m_placement_tracked = false;
    // The networks the user is online in, as last told: the Quick Guide counts going offline.
    std::set<bytes> m_online_networks;
    bool m_unfolding = false;
    bool m_tap_question_open = false;
    bool m_join_running = false;
    bool m_updater_busy = false;
    std::optional<std::pair<bytes, bytes>> m_pending_join;
    QTimer* m_reminder = nullptr;
    QPoint m_drag_origin;
    bool m_dragging = false;
    uint64_t m_last_input_ms = 0;
};

} // namespace tv
