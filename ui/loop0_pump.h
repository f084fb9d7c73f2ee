// Loop 0 inside Qt's event loop: passes start when loop 0's descriptor is readable and on a 10 ms
// tick, never inside one another, until the run flag is cleared.
#pragma once

#include <QObject>

#include <atomic>
#include <functional>

class QSocketNotifier;
class QTimer;

namespace tv {

// Owned by whoever runs the user interface (qt_ui_host while its main window runs); it lives on
// the user-interface thread, which is loop 0's thread in application mode.
class Loop0Pump : public QObject {
    Q_OBJECT
public:
    // One pass of loop 0 that does not block (the default: a round of fdl_gui_round with no wait,
    // which also makes the configuration's deferred save).
    using pass_fn = std::function<void()>;

    static constexpr int loop0_descriptor = -2;
    // descriptor: readable whenever loop 0 has work (loop0_descriptor: fdl_descriptor(0); -1 =
    // none). tick_ms: the timer that serves periodic entries and anything the descriptor does not
    // show (0 = no timer, for tests that show the descriptor alone); with loop 0's own pass it is
    // the shortest interval, and an idle loop 0 is served as seldom as its entries allow.
    Loop0Pump(std::atomic<bool>& run, pass_fn pass = {}, int descriptor = loop0_descriptor,
              int tick_ms = 10, QObject* parent = nullptr);
    ~Loop0Pump() override;

    // Starts serving; run_ended() follows once the run flag is seen clear.
    void start();
    bool running() const { return m_running; }
    // True while a pass runs (a modal wait opened from inside a pass sees it).
    bool in_pass() const { return m_in_pass; }
    // How often a pass was asked for, and how many of those asks were refused because a pass
    // was already running (a nested event loop inside a pass).
    uint64_t asks() const { return m_asks; }
    uint64_t refused() const { return m_refused; }
    // The timer's current interval (0: no timer).
    int interval_ms() const;

    // Runs one pass now unless one is running or the pump has ended.
    void pump();

signals:
    // The run flag was cleared: no pass runs any more.
    void run_ended();
    // A pass ended (the flag is clear again); queued work that must not run inside a pass
    // (message boxes) goes after it.
    void pass_done();

private:
    void stop();

    std::atomic<bool>& m_run;
    pass_fn m_pass;
    QSocketNotifier* m_notifier = nullptr;
    QTimer* m_timer = nullptr;
    int m_tick_ms = 0;
    // The pass is loop 0's own: after each one the timer waits as long as loop 0's periodic
    // entries allow (fdl_round_wait_ms), never less than the tick.
    bool m_loop0_pass = false;
    bool m_running = false;
    bool m_in_pass = false;
    uint64_t m_asks = 0;
    uint64_t m_refused = 0;
};

} // namespace tv
