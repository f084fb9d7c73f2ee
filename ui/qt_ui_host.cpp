// The Qt user interface of application mode.
// The shell's state comes before any Qt header: Qt's "signals" keyword would rename its member.
#include "shell/shell_state.h"

#include "ui/qt_ui_host.h"

#include "engine/session.h"
#include "foundation/config.h"
#include "foundation/log.h"
#include "shell/os/self.h"
#include "ui/connection_dialogs.h"
#include "ui/dialog_wiring.h"
#include "ui/guide_window.h"
#include "ui/id_names.h"
#include "ui/loop0_pump.h"
#include "ui/network_dialogs.h"
#include "ui/service_dialogs.h"
#include "ui/text_ids.h"
#include "ui/os/display_probe.h"
#include "ui/os/sleep_watch.h"
#include "ui/pictures.h"
#include "ui/tray.h"
#include "ui/ui_texts.h"
#include "ui/ui_util.h"
#include "ui/update_checker.h"
#include "ui/window_look.h"

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QSessionManager>
#include <QStyle>
#include <QWidget>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

namespace tv {

bool display_available(const std::function<const char*(const char*)>& env) {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        const char* v = env(name);
        if (v != nullptr && *v != '\0')
            return true;
    }
    return false;
}

qt_ui_host::qt_ui_host(int& argc, char** argv) {
    if (QApplication::instance() == nullptr) {
        m_app = std::make_unique<QApplication>(argc, argv);
        QApplication::setStyle(QStringLiteral("Fusion"));
        QApplication::setPalette(readable_palette(QApplication::style()->standardPalette()));
    }
    QApplication::setApplicationName(QStringLiteral("Tervane"));
    QApplication::setWindowIcon(app_icon());
    // The client lives on in the tray with no window open; only the run flag ends it.
    QApplication::setQuitOnLastWindowClosed(false);
}

qt_ui_host::~qt_ui_host() {
    m_window.reset();
    m_own_prompter.reset();
}

void qt_ui_host::show_starting(uint32_t text_id, bool show) {
    if (!show) {
        if (m_starting != nullptr)
            log_printf("ui: the starting window closes\n");
        m_starting.reset();
        return;
    }
    log_printf("ui: starting window (%u)\n", text_id);
    m_starting = std::make_unique<starting_window>(ui_text(text_id));
    m_starting->show();
    // Painted now: the start that follows keeps this thread busy.
    QApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

void qt_ui_host::start_splash() { show_starting(ids::IDS_STARTING_APP, true); }
void qt_ui_host::stop_splash() { show_starting(0, false); }
void qt_ui_host::show_service_wait(bool show) { show_starting(ids::IDS_STARTING_SVC, show); }

void qt_ui_host::pause(uint32_t ms) {
    // The starting window stays painted and the toolkit answers while the service starts.
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < qint64(ms)) {
        QApplication::processEvents(QEventLoop::ExcludeUserInputEvents, 50);
        sleep_ms(20);
    }
}

void qt_ui_host::show_message(const char* id, const std::string& text, bool error) {
    log_printf("ui: %s\n", id);
    std::fprintf(stderr, "tervane: %s%s\n", error ? "error: " : "", text.c_str());
    // The shell speaks the built-in English of the text it names; the language file's text takes
    // its place. A text the shell made up itself (with a reason in it) is shown as it came.
    QString shown = QString::fromStdString(text);
    if (const uint32_t n = id != nullptr ? find_id_name(id) : 0; n != 0 && shown == builtin_text(n))
        shown = ui_text(n);
    m_pending.push_back(message_request(shown, error ? mb_icon_error : mb_icon_information));
    if (m_pump == nullptr) {
        show_pending(); // plain start-up code: nothing of loop 0 runs around this call
        return;
    }
    QMetaObject::invokeMethod(
        &m_context, [this] { show_pending(); }, Qt::QueuedConnection);
}

void qt_ui_host::show_pending() {
    // A box opened inside a pass would run loop 0's handlers inside that pass's handler; one
    // opened inside another box would stack them. Both wait for the next chance.
    if (m_asking || (m_pump != nullptr && m_pump->in_pass()))
        return;
    prompter* p = m_prompter;
    if (p == nullptr) {
        if (!m_own_prompter)
            m_own_prompter = std::make_unique<dialog_prompter>(m_window.get());
        p = m_own_prompter.get();
    }
    while (!m_pending.empty()) {
        message_request r = std::move(m_pending.front());
        m_pending.pop_front();
        m_asking = true;
        p->ask(r);
        m_asking = false;
    }
}

bool qt_ui_host::load_ui_texts(const std::string& program_folder) {
    if (tv::load_ui_texts(program_folder))
        return true;
    // English is built in, so a language file is optional: only one that is there and cannot be
    // used is worth a box.
    struct stat st {};
    const std::string path = program_folder + "/tervane.lng";
    if (lstat(path.c_str(), &st) != 0) {
        log_printf("ui: no language file, the built-in English texts are used\n");
        return false;
    }
    const char* id = language_file_line() != 0 ? "IDS_E_LANG_INVALID" : "IDS_E_LANG_FILE";
    log_printf("ui: %s\n", id);
    m_pending.push_back(message_request(language_load_message(), mb_icon_information));
    if (m_pump == nullptr)
        show_pending();
    return false;
}

void qt_ui_host::run_main_window(ShellState& st) {
    Loop0Pump pump(st.run);
    QEventLoop loop;
    QObject::connect(&pump, &Loop0Pump::run_ended, &loop, &QEventLoop::quit);
    // A dialog's own loop (even an unseen one's) would hold the end of the run back.
    QObject::connect(&pump, &Loop0Pump::run_ended, &m_context, [] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* d = qobject_cast<QDialog*>(w))
                d->reject();
    });
    QObject::connect(&pump, &Loop0Pump::pass_done, &m_context, [this] { show_pending(); });
    m_pump = &pump;
    load_private_font(st.program_folder);
    if (m_factory) {
        m_window = m_factory(st);
        m_own_prompter.reset(); // boxes belong to the window from now on
    } else {
        log_printf("ui: no main window\n");
    }
    pump.start();
    loop.exec();
    m_window.reset();
    m_own_prompter.reset();
    m_pump = nullptr;
    // What the last passes asked to show still reaches the user.
    show_pending();
}

void qt_ui_host::restore_main_window() {
    log_printf("ui: restore the main window\n");
    if (m_window == nullptr)
        return;
    if (auto* w = qobject_cast<tv::main_window*>(m_window.get())) {
        w->unfold();
        return;
    }
    m_window->showNormal();
    m_window->raise();
    m_window->activateWindow();
}

bool qt_ui_host::take_join(const std::string& name, const std::string& password) {
    auto* w = qobject_cast<tv::main_window*>(m_window.get());
    if (w == nullptr)
        return false;
    // The window opens the join dialog (or says why not) once this call has returned.
    w->handle_join_request(name, password);
    return true;
}

void box_window_prompter::attach(QWidget* window) {
    setParent(window);
    m_plain = std::make_unique<plain_prompter>(window);
    if (m_boxes == nullptr) {
        m_own_boxes = std::make_unique<dialog_prompter>(window);
        m_boxes = m_own_boxes.get();
    }
}

void box_window_prompter::inform(const QString& text) {
    if (m_boxes != nullptr)
        m_boxes->ask(message_request(text, mb_ok | mb_icon_information));
}

bool box_window_prompter::ask(const QString& text) {
    return m_boxes != nullptr &&
           m_boxes->ask(message_request(text, mb_yes_no | mb_icon_question)) == id_yes;
}

bool box_window_prompter::confirm(const QString& text) {
    return m_boxes != nullptr &&
           m_boxes->ask(message_request(text, mb_ok_cancel | mb_icon_information)) == id_ok;
}

bool box_window_prompter::proxy_login() {
    auto* w = qobject_cast<main_window*>(parent());
    if (w == nullptr)
        return false;
    proxy_login_dialog d(w->cfg(), w);
    return d.exec() == QDialog::Accepted;
}

std::optional<std::string> box_window_prompter::custom_status(const std::string& current) {
    if (!m_plain)
        return std::nullopt;
    return m_plain->custom_status(current);
}

std::optional<std::string> box_window_prompter::enrol_nickname(const std::string& current) {
    if (!m_plain)
        return std::nullopt;
    return m_plain->enrol_nickname(current);
}

std::optional<std::string> box_window_prompter::peer_label(const std::string& current) {
    if (!m_plain)
        return std::nullopt;
    return m_plain->peer_label(current);
}

main_window_factory make_main_window_factory(qt_ui_host& host) {
    return [&host](ShellState& st) -> std::unique_ptr<QWidget> {
        if (st.api == nullptr || the_config_store == nullptr || the_ui_settings == nullptr) {
            log_printf("ui: no engine to show, no main window\n");
            return nullptr;
        }
        auto* boxes = new box_window_prompter(host.prompter_override());
        auto w = std::make_unique<main_window>(*st.api, *the_config_store, *the_ui_settings, boxes);
        boxes->attach(w.get());
        w->tray().set_prompter(boxes->boxes());
        // Boxes wait while a pass of loop 0 runs.
        w->questions().busy = [&host] { return host.pump() != nullptr && host.pump()->in_pass(); };
        if (auto* s = dynamic_cast<session*>(st.api))
            w->tap_address_ready = [s] {
                tap* t = s->current_tap();
                return t != nullptr && t->address_ready();
            };
        connect_network_dialogs(*w, host.prompter_override());
        connect_settings(*w, boxes, &st);
        // The pump sees the cleared flag at its next pass, which the wake brings at once, and
        // ends the event loop.
        QObject::connect(w.get(), &main_window::quit_requested, w.get(),
                         [&st] { st.stop_requested(); });
        // The update checker: its questions in the window's boxes, its work on the status line.
        main_window* win = w.get();
        update_checker::hooks uh;
        uh.busy = [win](bool on) { win->set_updater_busy(on); };
        uh.inform = [boxes](const QString& t) { boxes->inform(t); };
        uh.ask = [boxes](const QString& t) { return boxes->ask(t); };
        auto* updates = new update_checker(*the_ui_settings, std::move(uh), {}, win);
        QObject::connect(win, &main_window::update_check_requested, updates,
                         [updates] { updates->check(false); });
        QObject::connect(win, &main_window::auto_update_check_requested, updates,
                         [updates] { updates->check(true); });
        QObject::connect(win, &main_window::update_accepted, updates,
                         &update_checker::check_accepted);
        // The Quick Guide beside the window, shown with it while the person wants it.
        auto* guide = new GuideWindow(*the_ui_settings, win);
        QObject::connect(win, &main_window::guide_step, guide, &GuideWindow::set_last_reached);
        QObject::connect(win, &main_window::guide_step_undone, guide, &GuideWindow::step_undone);
        // The desktop session's end, and the system's sleep.
        QObject::connect(qApp, &QGuiApplication::commitDataRequest, w.get(),
                         [win = w.get()](QSessionManager&) { win->end_session(); });
        auto* sleep = new sleep_watch(w.get());
        QObject::connect(sleep, &sleep_watch::going_to_sleep, w.get(),
                         [win = w.get()] { win->suspend(); });
        w->start();
        log_printf("ui: main window\n");
        return w;
    };
}

std::unique_ptr<ui_host> make_qt_ui_host(int& argc, char** argv) {
    auto env = [](const char* n) -> const char* { return std::getenv(n); };
    if (!display_available(env))
        return nullptr;
    if (!display_reachable(env)) {
        // The toolkit would end the process on a display it cannot open.
        log_printf("ui: the display cannot be reached, running without windows\n");
        return nullptr;
    }
    auto host = std::make_unique<qt_ui_host>(argc, argv);
    host->set_main_window_factory(make_main_window_factory(*host));
    return host;
}

} // namespace tv
