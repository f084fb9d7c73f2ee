// A picture button that cross-fades between its state images: a strip of five equal images side
// by side (normal, hover, pushed, disabled, highlighted). A tool button underneath, so it keeps
// the keyboard focus, shortcut and tooltip behaviour of the window's other buttons.
#pragma once

#include <QToolButton>
#include <QPixmap>

class QTimer;

namespace tv {

// The strip's images, by their position in it.
enum class fade_state { normal = 0, hover = 1, pushed = 2, disabled = 3, highlight = 4 };

// Which image a button shows: disabled before pushed before hover before highlight.
fade_state fade_state_for(bool enabled, bool down, bool hover, int highlight);
// Steps of a fade into the state: 7 into pushed, 12 into any other.
int fade_length(fade_state to);

// A child control of its window; its fade runs on a 5 ms timer of the user-interface thread.
class FadeButton : public QToolButton {
    Q_OBJECT
public:
    explicit FadeButton(QWidget* parent = nullptr);

    // The strip; the button takes the size of one image.
    void set_picture(const QPixmap& strip);
    void set_background(const QColor& c);
    // Only points inside it are part of the button (empty: the whole button).
    void set_hot_rect(const QRect& r) { m_hot = r; }
    void set_highlight(int value);

    fade_state state() const { return m_current; }
    fade_state previous() const { return m_previous; }
    int step() const { return m_step; }
    int length() const { return m_length; }
    bool fading() const { return m_step < m_length; }
    // One step of the fade (the 5 ms timer's tick).
    void tick();

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* e) override;
    void enterEvent(QEnterEvent* e) override;
    void leaveEvent(QEvent* e) override;
    void changeEvent(QEvent* e) override;
    void focusInEvent(QFocusEvent* e) override;
    void focusOutEvent(QFocusEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;
    bool hitButton(const QPoint& pos) const override;

private:
    void update_state();
    QRect source(fade_state s) const;

    QPixmap m_strip;
    QSize m_image;
    QColor m_background;
    QRect m_hot;
    bool m_hover = false;
    int m_highlight = 0;
    fade_state m_current = fade_state::normal;
    fade_state m_previous = fade_state::normal;
    int m_step = 0, m_length = 0;
    QTimer* m_timer;
};

} // namespace tv
