// A chat window: the conversation with one peer, or the group chat of one network. The history
// shows each line with its time stamp in the colours of its kind (a network line as a header with
// the sender and the text indented below it); text from others is always plain text, and only
// web addresses in it become links. Enter sends through the owner's send function. Made and kept
// by the chat hub (one per peer or network); closing only hides it. User-interface thread.
#pragma once

#include "ui/chat_text.h"

#include <QString>
#include <QWidget>

#include <functional>
#include <memory>

class QLabel;
class QMenu;
class QPlainTextEdit;
class QTextBrowser;
class QTextCharFormat;
class QTextCursor;
class QTimer;

namespace tv {

class BalloonTip;
class chat_log;

// What the history keeps: the oldest lines go beyond either bound, so a peer that talks without
// end, or in long lines, cannot make the window grow without end (the log keeps every line, and
// loading it shows the latest within the same bounds). A peer line is one block, a network line
// two. The characters bound is what holds for long lines: the laid-out text costs about 10 bytes
// a character.
constexpr int chat_history_max_blocks = 2000;
constexpr int chat_history_max_chars = 256 * 1024;

class ChatWindow final : public QWidget {
    Q_OBJECT
public:
    enum class mode { peer, network };

    // What the window asks of its owner.
    struct hooks {
        // Sends the user's line: 0 when it went, else the text id of the balloon to show instead
        // (the text stays in the input box).
        std::function<uint32_t(const QString& text)> send;
        // The user is typing: false when no notice may go now (the throttle does not start).
        std::function<bool()> typing;
        // Peer windows: whether the tunnel is secured (polled every second).
        std::function<bool()> secured;
        // The window was activated: the unread mark goes.
        std::function<void()> activated;
        // Whether lines go to the log (read at every line).
        std::function<bool()> log_chats;
        // Peer windows: the window moved or was resized while shown (left and top of its frame,
        // width and height inside it).
        std::function<void(const QRect&)> placed;
        // The link opener (tests put in their own).
        std::function<bool(const QUrl&)> open_url;
        // The user's own name, which heads the user's own lines (none: "You").
        std::function<QString()> own_name;
    };

    ChatWindow(mode m, const QString& caption, hooks h, std::unique_ptr<chat_log> log,
               QWidget* parent = nullptr);
    ~ChatWindow() override;

    // Adds a line; time 0 = now, else calendar seconds. sender: the header's sender part of a
    // network line of a member ("[label]"; empty when unknown).
    void add_line(const QString& text, chat_kind kind, qint64 time, const QString& sender = {});
    // The typing notice: shown for 5 seconds, or until the peer's line comes.
    void set_typing(bool on);
    // The peer's state (peer windows): the window's icon.
    void set_peer_active(bool active);
    bool peer_active() const { return m_active; }
    // Whether the window has a taskbar button of its own.
    void set_taskbar_button(bool on);
    // Shows the window normally and brings it forward.
    void show_chat();
    // Stops the flashing and clears the unread mark; brings the window forward in 250 ms.
    void activate_chat();

    // Loads the log into the history (refused once loaded, until the history is cleared).
    bool load_log();
    void clear_history();
    // The end of the typing throttle (the 2-second timer calls it).
    void allow_typing_notice();
    // Zoom of history and input: steps in percent (+10, -10, 0 = back to the first size).
    void zoom(int percent);

    // Read by tests and the demo.
    QTextBrowser* history() const { return m_history; }
    QPlainTextEdit* input() const { return m_input; }
    QLabel* typing_label() const { return m_typing; }
    QLabel* secured_label() const { return m_secured; }
    BalloonTip* balloon() const { return m_balloon; }
    chat_log* log() const { return m_log.get(); }
    bool log_loaded() const { return m_log_loaded; }
    bool typing_sent() const { return m_typing_sent; }
    // The history's menu (built as it would show; the caller owns it).
    QMenu* make_history_menu();
    QMenu* make_input_menu();
    // Refreshes the secured label (the 1-second timer calls it).
    void refresh_secured();
    // Sends what the input box holds (Enter).
    void send_input();

signals:
    // A line arrived while the window was not active: it asks for attention.
    void alerted();

protected:
    bool eventFilter(QObject* o, QEvent* e) override;
    void closeEvent(QCloseEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;
    void changeEvent(QEvent* e) override;
    void moveEvent(QMoveEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;

private:
    void append_block(const QString& stamp, const QString& head, const QString& text,
                      chat_kind kind);
    // Drops the oldest lines once the history holds more than chat_history_max_blocks blocks or
    // chat_history_max_chars characters.
    void trim_history();
    void insert_linked(QTextCursor& c, const QString& text, const QTextCharFormat& f);
    void write_log(std::time_t t, const std::vector<std::string>& lines);
    void note_error(const QString& text);
    void input_changed();
    void report_placement();

    mode m_mode;
    hooks m_hooks;
    std::unique_ptr<chat_log> m_log;
    QLabel* m_secured = nullptr;
    QLabel* m_typing = nullptr;
    QTextBrowser* m_history = nullptr;
    QPlainTextEdit* m_input = nullptr;
    BalloonTip* m_balloon = nullptr;
    QTimer* m_secured_timer = nullptr;
    QTimer* m_typing_timer = nullptr;
    QTimer* m_throttle_timer = nullptr;
    QTimer* m_front_timer = nullptr;
    bool m_active = false;
    bool m_typing_sent = false;
    bool m_log_loaded = false;
    qreal m_initial_font = 0;
};

// The colours of the history, made readable on its white background: a colour with less contrast
// than 4.5:1 is darkened (hue kept) until it has that much.
QColor readable_on_white(uint32_t colorref);
// Contrast ratio of two colours (1 to 21).
double contrast_ratio(const QColor& a, const QColor& b);

} // namespace tv
