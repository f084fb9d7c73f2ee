// A balloon that points at an input control and tells what is wrong with it (or gives a hint); it
// goes away when the control changes or loses focus, when its window moves or is left, when it is
// clicked, or after its timeout.
#pragma once

#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QWidget>

#include <cstdint>
#include <optional>

class QLabel;
class QTimer;

namespace tv {

// Where the tail points for a control's rectangle: a quarter of the way in from its left edge, at
// its vertical middle.
QPoint balloon_anchor(const QRect& control);

// What kind of control a balloon may point at: line and text edits, combo boxes and trees; any
// other control gets no balloon.
enum class balloon_target { none, edit, combo, tree };
balloon_target balloon_target_of(const QWidget* control);

// Owned by the window whose controls it points at (one balloon per window), user-interface thread.
class BalloonTip : public QWidget {
    Q_OBJECT
public:
    enum class icon { information, warning };

    // owner: the window whose controls the balloon points at.
    explicit BalloonTip(QWidget* owner);
    ~BalloonTip() override;

    // Shows the balloon at the control (hiding any other first) and gives the control the focus.
    // False, and nothing shown, for a control that takes no balloon.
    bool show_at(QWidget* control, const QString& text, const QString& title, icon ic,
                 std::optional<QPoint> point = {});
    // The balloon of a text id: the error title and the warning icon.
    bool show_text(QWidget* control, uint32_t text_id);
    void hide_tip();
    // 0: until something hides it. 5000 ms unless set.
    void set_timeout(int ms) { m_timeout_ms = ms; }

    QWidget* control() const { return m_control; }
    bool shown() const { return m_control != nullptr; }
    // Where the tail's tip is, in global coordinates.
    QPoint tip() const { return m_tip; }
    bool timer_running() const;

Q_SIGNALS:
    // The user clicked the balloon (it is hidden by then); a help link may follow.
    void clicked();

protected:
    bool eventFilter(QObject* watched, QEvent* e) override;
    void paintEvent(QPaintEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;

private:
    void watch(QWidget* control, bool on);

    QWidget* m_owner;
    QPointer<QWidget> m_control;
    balloon_target m_kind = balloon_target::none;
    QLabel* m_picture;
    QLabel* m_title;
    QLabel* m_text;
    QTimer* m_timer;
    int m_timeout_ms = 5000;
    QPoint m_tip;
    QList<QMetaObject::Connection> m_links;
};

} // namespace tv
