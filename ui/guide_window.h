// The Quick Guide: a small window beside the main window that walks a new user through nine
// steps. The main window tells it the step reached (set_last_reached); the person pages with Prev
// and Next, which goes no further than that step; when a step is reached while its page shows, an
// arrow beside Next blinks three times. The page shown and the step reached stay in the settings
// across restarts. Made by the composition root beside the main window, which it follows (shown
// and hidden with it while GuideShow is on); user-interface thread.
#pragma once

#include <QWidget>

#include <cstdint>

class QLabel;
class QPushButton;
class QTimer;

namespace tv {

class ui_settings;

// Where the guide's frame goes beside the owner's frame on a screen's free area: left of the
// owner with a 20 pixel gap, tops level; when that leaves the screen, right of it with the same
// gap; when neither fits, the side where the guide, pulled onto the screen, covers the least of
// the owner. The top is kept on the screen too.
QPoint guide_position(const QRect& owner, const QSize& guide, const QRect& screen);

class GuideWindow final : public QWidget {
    Q_OBJECT
public:
    static constexpr uint32_t pages = 9;
    static constexpr uint32_t completed = 9; // the step that lets Next close the last page

    GuideWindow(ui_settings& ui, QWidget* owner);

    void show_page(uint32_t page);
    // A step the person reached; only a step further than the last one counts.
    void set_last_reached(uint32_t step);
    // The person no longer has what the steps after this one need (a network): the guide goes
    // back to it, unless it had gone past every such step.
    void step_undone(uint32_t step);
    static constexpr uint32_t last_network_step = 7; // changing a member's label
    // Beside the owner, on its screen (guide_position).
    void place();
    // One tick of the arrow's blinking (the 500 ms timer runs it).
    void blink_tick();

    uint32_t current() const { return m_current; }
    uint32_t last_reached() const { return m_last; }
    bool arrow_shown() const;
    bool blinking() const;
    QPushButton* next_button() const { return m_next; }
    QPushButton* prev_button() const { return m_prev; }
    QLabel* heading() const { return m_head; }
    QLabel* info() const { return m_info; }
    QLabel* todo() const { return m_todo; }

protected:
    // Shows the guide without a taskbar button of its own.
    void show_beside();
    void closeEvent(QCloseEvent* e) override;
    bool eventFilter(QObject* o, QEvent* e) override;

private:
    void next();
    void prev();
    void refresh_buttons();
    void stop_blinking();
    // Hidden for good: GuideShow off.
    void close_guide();
    QPoint wanted_position() const;

    ui_settings& m_ui;
    QWidget* m_owner;
    uint32_t m_current = 0;
    uint32_t m_last = 0;
    uint32_t m_blink_ticks = 0;
    bool m_persist = false;
    QLabel *m_head, *m_info, *m_todo;
    QWidget* m_arrow;
    QPushButton *m_prev, *m_next;
    QTimer* m_timer;
};

} // namespace tv
