// The user interface the tervane program runs in application mode when a display is there: Qt's
// event loop with loop 0 inside it, message boxes that never open inside a loop-0 pass, and the
// main window from a factory.
#pragma once

#include "shell/ui_host.h"
#include "ui/main_window.h"
#include "ui/rich_message.h"

#include <QObject>

#include <deque>
#include <functional>
#include <memory>

class QApplication;
class QWidget;

namespace tv {

class Loop0Pump;

// Whether a display can be asked for: DISPLAY, WAYLAND_DISPLAY or QT_QPA_PLATFORM is set.
bool display_available(const std::function<const char*(const char*)>& env);

// Makes the main window once loop 0 runs (it may show itself or stay in the tray).
using main_window_factory = std::function<std::unique_ptr<QWidget>(ShellState&)>;

// Made by the tervane program in application mode and owned by its start-up; every call comes on
// the main thread, which runs Qt's event loop and loop 0.
class qt_ui_host final : public ui_host {
public:
    // Makes the QApplication unless one exists (argc must outlive the host).
    qt_ui_host(int& argc, char** argv);
    ~qt_ui_host() override;

    void set_main_window_factory(main_window_factory f) { m_factory = std::move(f); }
    // Who asks the user (a modal rich message box over the main window by default).
    void set_prompter(prompter* p) { m_prompter = p; }
    prompter* prompter_override() const { return m_prompter; }
    // Loop 0's pump while run_main_window runs, else null.
    Loop0Pump* pump() const { return m_pump; }
    QWidget* main_window() const { return m_window.get(); }

    void start_splash() override;
    void stop_splash() override;
    void show_service_wait(bool show) override;
    void pause(uint32_t ms) override;
    // The starting window with that text (show), or none.
    void show_starting(uint32_t text_id, bool show);
    QWidget* starting() const { return m_starting.get(); }
    // Logged at once; the box opens at once outside loop 0's passes, else right after the pass.
    void show_message(const char* id, const std::string& text, bool error) override;
    bool load_ui_texts(const std::string& program_folder) override;
    void run_main_window(ShellState& st) override;
    void restore_main_window() override;
    bool take_join(const std::string& name, const std::string& password) override;

private:
    void show_pending();

    std::unique_ptr<QApplication> m_app;
    QObject m_context; // queued calls to the host
    main_window_factory m_factory;
    std::unique_ptr<QWidget> m_window;
    Loop0Pump* m_pump = nullptr;
    prompter* m_prompter = nullptr;
    std::unique_ptr<prompter> m_own_prompter;
    std::deque<message_request> m_pending;
    bool m_asking = false;
    std::unique_ptr<QWidget> m_starting;
};

// The window's questions as rich message boxes (asked through boxes, or a box over the window
// when none is given); the text-entry dialogs stay the plain ones.
class box_window_prompter final : public QObject, public window_prompter {
public:
    explicit box_window_prompter(prompter* boxes) : m_boxes(boxes) {}
    // The window the boxes open over; it owns this object from now on.
    void attach(QWidget* window);
    void inform(const QString& text) override;
    bool ask(const QString& text) override;
    bool confirm(const QString& text) override;
    // The proxy login dialog over the window's configuration.
    bool proxy_login() override;
    std::optional<std::string> custom_status(const std::string& current) override;
    std::optional<std::string> enrol_nickname(const std::string& current) override;
    std::optional<std::string> peer_label(const std::string& current) override;
    prompter* boxes() const { return m_boxes; }

private:
    prompter* m_boxes;
    std::unique_ptr<prompter> m_own_boxes;
    std::unique_ptr<plain_prompter> m_plain;
};

// The main window of both modes: the engine (st.api), the configuration and the user-interface
// settings the process has set up (the engine's own in application mode, the service link in
// user-interface mode). Exit and the engine's close request clear the run flag.
main_window_factory make_main_window_factory(qt_ui_host& host);

// The Qt user interface when a display is available, else null (the headless one stays).
std::unique_ptr<ui_host> make_qt_ui_host(int& argc, char** argv);

} // namespace tv
