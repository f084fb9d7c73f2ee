// Loop 0 inside Qt's event loop.
#include "ui/loop0_pump.h"

#include "foundation/fdl.h"

#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>

namespace tv {

Loop0Pump::Loop0Pump(std::atomic<bool>& run, pass_fn pass, int descriptor, int tick_ms,
                     QObject* parent)
    : QObject(parent), m_run(run), m_pass(std::move(pass)), m_tick_ms(tick_ms) {
    if (!m_pass) {
        m_pass = [] { fdl_gui_round(0); };
        m_loop0_pass = true;
    }
    if (descriptor == loop0_descriptor)
        descriptor = fdl_descriptor(0);
    if (descriptor >= 0) {
        m_notifier = new QSocketNotifier(descriptor, QSocketNotifier::Read, this);
        m_notifier->setEnabled(false);
        connect(m_notifier, &QSocketNotifier::activated, this, &Loop0Pump::pump);
    }
    if (tick_ms > 0) {
        m_timer = new QTimer(this);
        m_timer->setTimerType(Qt::PreciseTimer);
        m_timer->setInterval(tick_ms);
        connect(m_timer, &QTimer::timeout, this, &Loop0Pump::pump);
    }
}

Loop0Pump::~Loop0Pump() = default;

int Loop0Pump::interval_ms() const { return m_timer != nullptr ? m_timer->interval() : 0; }

void Loop0Pump::start() {
    m_running = true;
    if (m_notifier != nullptr)
        m_notifier->setEnabled(true);
    if (m_timer != nullptr)
        m_timer->start();
    // The first pass comes from the event loop, so whoever starts the pump runs its loop first.
    QTimer::singleShot(0, this, &Loop0Pump::pump);
}

void Loop0Pump::pump() {
    if (!m_running)
        return;
    ++m_asks;
    // A pass that waits inside itself (a dialog's event loop) lets the notifier and the timer fire
    // again; loop 0's handlers must never run inside one another's pass.
    if (m_in_pass) {
        ++m_refused;
        return;
    }
    if (!m_run.load()) {
        stop();
        return;
    }
    m_in_pass = true;
    m_pass();
    m_in_pass = false;
    if (!m_run.load()) {
        stop();
        return;
    }
    // Work that comes later wakes the descriptor; the timer is for loop 0's timers alone. Setting
    // the interval starts the timer again from now.
    if (m_loop0_pass && m_timer != nullptr)
        m_timer->setInterval(std::max(m_tick_ms, fdl_round_wait_ms(fdl_longest_wait_ms, 0)));
    emit pass_done();
}

void Loop0Pump::stop() {
    if (!m_running)
        return;
    m_running = false;
    if (m_notifier != nullptr)
        m_notifier->setEnabled(false);
    if (m_timer != nullptr)
        m_timer->stop();
    emit run_ended();
}

} // namespace tv
