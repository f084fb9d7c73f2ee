// The setup's wizard: a frame window that shows one page at a time with Back, Next and Cancel, and
// runs a page's long action on a worker thread while its buttons are off. The worker touches no
// widget: its progress, its errors and its result are posted to the pages on the GUI thread.
#pragma once

#include "setup/installer_state.h"

#include <QDialog>
#include <QPointF>
#include <QRect>
#include <QString>
#include <QWidget>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class QFrame;
class QLabel;
class QPainter;
class QPushButton;

namespace tv {

class wizard_frame;

// How a page is left.
enum class leave_dir { next = 0, back = 1, finish = 2, cancel = 3 };

// Button mask bits.
constexpr uint8_t btn_next = 1, btn_back = 2, btn_cancel = 4, btn_all = 255;

enum class msg_icon { error, warning, question, information };

// Message boxes, replaceable so that tests answer them.
class setup_prompts {
public:
    // Shows text; with yes_no asks, true for Yes. Without, true once dismissed.
    virtual bool message(QWidget* parent, const QString& text, msg_icon icon, bool yes_no) = 0;

protected:
    ~setup_prompts() = default;
};

// The setup's own picture: its night-blue backdrop (top to bottom, or corner to corner) and its
// mark, three linked nodes.
void paint_setup_backdrop(QPainter& p, const QRect& r, bool diagonal);
void paint_setup_mark(QPainter& p, QPointF a, QPointF b, QPointF c, double node);

// The message boxes a person sees (the setup's caption, the given icon).
setup_prompts& real_prompts();

// The work behind the pages. Each runs on a worker thread (except launch, reboot and open_link,
// which the GUI thread calls).
struct setup_actions {
    std::function<bool(InstallerState&)> check_package;
    std::function<bool(InstallerState&)> init_installer;
    std::function<bool(InstallerState&)> new_install;
    std::function<bool(InstallerState&)> update;
    // Starts the installed client for the person who started the setup.
    std::function<bool(const InstallerState&)> launch_client;
    std::function<bool()> reboot;
    std::function<void(const QString& url)> open_link;
};

// One page. The frame owns it (as a child widget).
class wizard_page : public QWidget, public setup_page_sink {
    Q_OBJECT
public:
    using worker_fn = std::function<bool(InstallerState&)>;

    wizard_page(wizard_frame& frame, uint32_t section, uint8_t mask);
    ~wizard_page() override;

    uint32_t section() const { return m_section; }
    uint8_t mask() const { return m_mask; }

    // Before the page is shown, after it is shown and focused; when it is left (false keeps it);
    // after it was hidden; when its worker has returned (GUI thread). Every override of
    // on_worker_done calls end_worker() first.
    virtual void on_set_active() {}
    virtual void on_shown() {}
    virtual bool on_leave(leave_dir) { return true; }
    virtual void on_hidden() {}
    // The last page: Enter finishes wherever the focus is, unless on Back or Cancel.
    virtual bool enter_finishes() const { return false; }
    virtual void on_worker_done(bool ok) { end_worker(); (void)ok; }
    // A worker's progress and errors, on the GUI thread.
    virtual void on_progress(int step, int sub_step) { (void)step, (void)sub_step; }
    virtual void on_error(int index) { (void)index; }

    // Without a worker function only sets the buttons by the mask; with one, turns all buttons
    // off and runs it on a new thread, then on_worker_done with its result on the GUI thread.
    void start_worker();
    void end_worker();
    bool worker_running() const { return m_running; }
    // Waits for the worker thread, if one ran.
    void join();

    // setup_page_sink, called by the worker: posted to the GUI thread.
    void progress(int step, int sub_step) override;
    void error(int index) override;

protected:
    wizard_frame& frame() { return m_frame; }
    InstallerState& state();
    void set_mask(uint8_t mask) { m_mask = mask; }
    void set_worker(worker_fn fn) { m_worker = std::move(fn); }
    // The page's title in the shared bold font.
    void make_title(QLabel* title);

private:

    wizard_frame& m_frame;
    uint32_t m_section;
    uint8_t m_mask;
    worker_fn m_worker;
    std::thread m_thread;
    bool m_running = false;
    // What the worker hands to the GUI thread, in order. The queue's own lock orders each hand-over
    // (the event that wakes the GUI thread carries no data).
    std::mutex m_posted_mutex;
    std::deque<std::function<void()>> m_posted;
    void post(std::function<void()> fn);
    Q_INVOKABLE void run_posted();
};

// The frame. Its run ends by done(Rejected): after the last page, after an update, after an error
// or when the person cancels; what the run leaves behind is then decided by the undo (armed or
// not).
class wizard_frame : public QDialog {
    Q_OBJECT
public:
    wizard_frame(InstallerState& state, setup_actions actions, setup_prompts& prompts);
    ~wizard_frame() override;

    InstallerState& state() { return m_state; }
    const setup_actions& actions() const { return m_actions; }
    setup_prompts& prompts() { return m_prompts; }

    void add_page(wizard_page* page);
    int page_count() const { return static_cast<int>(m_pages.size()); }
    int current_index() const { return m_index; }
    wizard_page* current_page() const;
    wizard_page* page(int index) const;
    int index_of(const wizard_page* page) const;

    // Starts at page 0 (the window is shown by the caller: show() or exec()).
    void start();
    void activate();
    void deactivate();
    void next();
    void back();
    void cancel();
    void go_to(int index);
    void remove_page(int index);
    void set_buttons(uint8_t mask);
    // which: 1 Next, 2 Back, 4 Cancel.
    void set_button_text(int which, const QString& text);
    void set_step(int n, int total);
    // With fill the frame shows only the current page, sized to it; with borderless the page is
    // shown alone, as a small window without a title bar, while the frame stays hidden.
    void set_layout(bool fill, bool borderless);
    // Shows the run: the frame, or the borderless page alone.
    void open() override;
    // Whether the run is shown (the frame or the borderless page).
    bool opened() const { return m_opened; }
    void apply_texts();
    // Queued: the frame acts on it when the current event is done.
    void post_next();
    void post_cancel();
    bool ended() const { return m_ended; }
    bool fill_layout() const { return m_fill; }

    QPushButton* next_button() const { return m_next; }
    QPushButton* back_button() const { return m_back; }
    QPushButton* cancel_button() const { return m_cancel; }
    QLabel* step_label() const { return m_step; }

    // Escape and the window's close button: Cancel, while Cancel can be used.
    void reject() override;

    // A bold version of the frame's font, made once.
    const QFont& bold_font();

protected:
    void keyPressEvent(QKeyEvent* e) override;
    void closeEvent(QCloseEvent* e) override;

private:
    InstallerState& m_state;
    setup_actions m_actions;
    setup_prompts& m_prompts;
    std::vector<wizard_page*> m_pages;
    int m_index = 0;
    bool m_ended = false;
    bool m_fill = false;
    bool m_opened = false;
    // The page shown alone while borderless, out of the page area.
    wizard_page* m_alone = nullptr;
    QWidget* m_banner = nullptr;
    QWidget* m_page_area = nullptr;
    QFrame* m_rule = nullptr;
    QWidget* m_button_row = nullptr;
    QLabel* m_step = nullptr;
    QPushButton* m_back = nullptr;
    QPushButton* m_next = nullptr;
    QPushButton* m_cancel = nullptr;
    std::unique_ptr<QFont> m_bold;
};

} // namespace tv
