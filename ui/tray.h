// The main window's notification half: the queue of notices, the tray icon with its blink, tip and
// menu, the sound, the boxes that show a notice, and the connectivity hints with their balloon on
// the tree. Owned by the main window; user-interface thread.
#pragma once

#include "ui/notify_queue.h"
#include "ui/pictures.h"

#include <QObject>
#include <QPointer>
#include <QRect>
#include <QString>

#include <deque>
#include <functional>
#include <memory>

class QMenu;
class QTimer;

namespace tv {

class BalloonTip;
class main_window;
class prompter;

// Where the tray's icon is shown (QSystemTrayIcon, or a recording one in tests).
class tray_sink {
public:
    virtual ~tray_sink() = default;
    // A tray is there to show the icon in.
    virtual bool available() = 0;
    // The tray's host speaks StatusNotifierItem (one activation per click, no double click).
    virtual bool status_notifier() = 0;
    virtual void set_icon(tray_state s) = 0;
    virtual void set_tip(const QString& plain_text) = 0;
    // The menu is rebuilt each time it opens (the sink calls the given function first).
    virtual void set_menu(QMenu* menu) = 0;
    virtual void show() = 0;
    virtual void hide() = 0;
    // Where the icon is on the screen, when the tray says.
    virtual QRect geometry() { return {}; }
};

// Boxes and questions, one at a time and never inside a pass of loop 0: a job waits while another
// runs or while busy() says a pass is running, and is tried again shortly.
class question_gate : public QObject {
    Q_OBJECT
public:
    explicit question_gate(QObject* parent = nullptr);
    void add(std::function<void()> job);
    // True while the jobs must wait (a loop-0 pass runs); none: never.
    std::function<bool()> busy;
    bool running() const { return m_running; }
    size_t waiting() const { return m_jobs.size(); }

private:
    void run();

    std::deque<std::function<void()>> m_jobs;
    bool m_running = false;
    bool m_scheduled = false;
};

class tray_notifier final : public QObject {
    Q_OBJECT
public:
    // sink: null for the system's tray icon.
    tray_notifier(main_window& w, question_gate& gate, std::unique_ptr<tray_sink> sink = {});
    ~tray_notifier() override;

    // The icon appears (or, with no tray, nothing does).
    void start();
    // Who shows the boxes of notices (a rich message box over the window unless set).
    void set_prompter(prompter* p) { m_boxes = p; }
    // Replaces the sound (tests); the default plays tervane.wav, else the desktop's bell.
    void set_sound(std::unique_ptr<sound_sink> s);
    // The master-password dialog; without one the reminder only informs.
    std::function<void()> master_password_dialog;

    // Replaces the tray icon (tests: a recording one), before start().
    void set_sink(std::unique_ptr<tray_sink> sink);
    notify_queue& queue() { return m_queue; }
    tray_sink& sink() { return *m_sink; }
    // The tray text of the front notice; empty when none waits.
    const QString& tray_text() const { return m_tray_text; }
    QString current_tip() const { return m_tip; }
    tray_state current_icon() const { return m_icon; }
    bool blinking() const;
    // One step of the blink (the 650 ms timer's work).
    void blink_step();

    // Takes the oldest notice out and shows it.
    void show_system_messages();
    // Posts or removes the member-request and connectivity notices from the engine's state.
    void check_peer_problems();
    // Points the balloon at the first member of the tree in the hint's state (1 relayed,
    // 2 unreachable), once; false when nothing was shown.
    bool show_peer_problem(uint32_t sub);
    BalloonTip* balloon() const { return m_balloon; }
    uint32_t hint() const { return m_hint; }

    // The tray menu's model now, and running one of its commands.
    menu_model current_menu() const;
    void run_menu_command(uint32_t id);
    // A click on the tray icon.
    void activated(tray_press press);
    QMenu* menu() const { return m_menu; }

signals:
    // Stop Service chosen and confirmed: the service and this window end.
    void stop_service_requested();

private:
    void post(int kind, int sub, const QString& payload);
    void unpost(int kind, int sub);
    void state_changed(int icon, const QString& tip);
    void update_tray();
    void rebuild_menu();
    bool modal_in_front();
    // The oldest notice, or else the window hidden or brought back.
    void open_front();
    int box(const QString& text, uint32_t flags, const QString& caption = {},
            const QString& b1 = {}, const QString& b2 = {});

    main_window& m_w;
    question_gate& m_gate;
    std::unique_ptr<tray_sink> m_sink;
    std::unique_ptr<sound_sink> m_sound;
    std::unique_ptr<prompter> m_own_boxes;
    prompter* m_boxes = nullptr;
    notify_queue m_queue;
    tray_blink m_blink;
    QTimer* m_blink_timer;
    QTimer* m_refresh_timer;
    QMenu* m_menu;
    BalloonTip* m_balloon;
    tray_state m_state_icon = tray_state::offline;
    tray_state m_icon = tray_state::offline;
    QString m_state_tip;
    QString m_tip;
    QString m_tray_text;
    uint32_t m_hint = 0;
};

// The tray icon over QSystemTrayIcon.
std::unique_ptr<tray_sink> make_system_tray(QObject* owner, std::function<void(tray_press)> clicked);

} // namespace tv
