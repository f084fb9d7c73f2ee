// A chat window (see chat_window.h).
#include "ui/chat_window.h"

#include "ui/balloon_tip.h"
#include "ui/chat_log.h"
#include "ui/pictures.h"
#include "ui/safe_url.h"
#include "ui/text_ids.h"
#include "ui/ui_texts.h"
#include "ui/ui_util.h"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QDateTime>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextCursor>
#include <QTextDocumentFragment>
#include <QTimer>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <cmath>

namespace tv {

namespace {

// Text ids of the windows, their controls and menus.
constexpr uint32_t idd_chat = 203, idd_chat_net = 223, idc_status = 1009, idc_secured = 1130;
constexpr uint32_t idm_chat_log = 32877, idm_chat_msg = 32878;
constexpr uint32_t id_chat_clear = 32874, id_chat_copy = 32876, id_chat_load_log = 32879,
                   id_chat_paste = 32875;
constexpr uint32_t ids_msg_network = 286;

// The timers' periods, milliseconds.
constexpr int secured_ms = 1000, typing_shown_ms = 5000, typing_throttle_ms = 2000,
              front_ms = 250;
// How much of a log's end is read back into the history: no more than the history keeps (a
// character takes at least a byte).
constexpr size_t load_max_bytes = chat_history_max_chars;

// Colours as 0x00BBGGRR: time stamps (headers) and texts by kind, and loaded log lines.
struct palette_entry {
    uint32_t time, text;
    // Holds for the message text only; append_block writes the stamp and the head without it.
    bool bold;
};
// Own and peer lines look the same in both modes; network messages and notes depend on the
// window's mode. In 0xF03B09 the red is 09, the green 3B and the blue F0, so own text is blue.
palette_entry colours(ChatWindow::mode m, chat_kind k) {
    switch (k) {
    case chat_kind::own:
        return {0xC0AC90, 0xF03B09, false};
    case chat_kind::peer:
        return {0x90C090, 0x0BC009, false};
    case chat_kind::network:
    case chat_kind::note:
        if (m == ChatWindow::mode::network)
            return {0xACACAC, 0x0B096F, true};
        return {0xACACAC, 0x909090, false};
    }
    return {0, 0, false};
}
constexpr uint32_t log_text_colour = 0x378793;

// The colour asked for is not always the one shown: readable_on_white darkens pale ones. The
// peer's stamp colour 0x90C090 has a contrast of only about 2.1 to white and comes out darker.
QTextCharFormat char_format(uint32_t colorref, bool bold = false) {
    QTextCharFormat f;
    f.setForeground(readable_on_white(colorref));
    if (bold)
        f.setFontWeight(QFont::Bold);
    return f;
}

std::time_t now_s() { return std::time_t(QDateTime::currentSecsSinceEpoch()); }

std::string utf8(const QString& s) { return s.toStdString(); }

// Web addresses in a text: scheme, host and what follows up to a blank or a quote, without
// trailing punctuation.
const QRegularExpression& link_pattern() {
    // Built once, on first use. The match itself still includes trailing punctuation;
    // insert_linked takes it off.
    static const QRegularExpression re(QStringLiteral("https?://[^\\s<>\"']+"),
                                       QRegularExpression::CaseInsensitiveOption);
    return re;
}

} // namespace

// The WCAG contrast ratio: each channel is made linear, weighted into a luminance, and the lighter
// one is divided by the darker, so the order of the arguments does not matter. It runs from 1 for
// equal colours to 1.05 / 0.05 = 21 for black and white.
double contrast_ratio(const QColor& a, const QColor& b) {
    auto lum = [](const QColor& c) {
        auto ch = [](double v) {
            v /= 255.0;
            return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * ch(c.red()) + 0.7152 * ch(c.green()) + 0.0722 * ch(c.blue());
    };
    double la = lum(a), lb = lum(b);
    if (la < lb)
        std::swap(la, lb);
    return (la + 0.05) / (lb + 0.05);
}

// Darkens by 5 percent a step until the contrast reaches 4.5, the WCAG minimum for normal text.
// The grey 0xACACAC goes from 172 over 163, 154, 146, 138, 131 and 124 to 117, where the ratio is
// about 4.6. Colours that already pass come back unchanged.
QColor readable_on_white(uint32_t colorref) {
    QColor c = colorref_to_qcolor(colorref);
    const QColor white(Qt::white);
    for (int i = 0; i < 100 && contrast_ratio(c, white) < 4.5; ++i)
        c = QColor(int(c.red() * 0.95), int(c.green() * 0.95), int(c.blue() * 0.95));
    return c;
}

// Takes ownership of the log, which may be null: add_line then writes nothing and load_log returns
// false. The widgets and timers are children of the window and go with it. The hooks may be empty
// too, so each one is tested before its call.
ChatWindow::ChatWindow(mode m, const QString& caption, hooks h, std::unique_ptr<chat_log> log,
                       QWidget* parent)
    : QWidget(parent, Qt::Window), m_mode(m), m_hooks(std::move(h)), m_log(std::move(log)) {
    const uint32_t section = m == mode::peer ? idd_chat : idd_chat_net;
    setWindowTitle(caption);
    setMinimumSize(300, 220);
    resize(390, 330);

    m_secured = new QLabel(this);
    m_secured->setTextFormat(Qt::PlainText);
    m_secured->setFont(bold_font(this));
    m_secured->setText(window_text(section, idc_secured) + QStringLiteral("AES-256"));
    m_secured->hide();
    m_typing = new QLabel(this);
    m_typing->setTextFormat(Qt::PlainText);
    m_typing->setAlignment(Qt::AlignRight | Qt::AlignVCenter);

    m_history = new QTextBrowser(this);
    m_history->setReadOnly(true);
    // The browser must not follow a link itself, which would replace the history with the link's
    // target; a click arrives only as anchorClicked.
    m_history->setOpenLinks(false);
    m_history->setOpenExternalLinks(false);
    // Otherwise each added line would be kept a second time for an undo that a read-only history
    // has no use for.
    m_history->setUndoRedoEnabled(false);
    m_history->setLineWrapMode(QTextEdit::WidgetWidth);
    m_history->setContextMenuPolicy(Qt::CustomContextMenu);
    // The text colours are chosen for contrast against white, so the background may not follow a
    // dark desktop theme.
    QPalette pal = m_history->palette();
    pal.setColor(QPalette::Base, Qt::white);
    pal.setColor(QPalette::Text, Qt::black);
    m_history->setPalette(pal);
    // Wheel events go to the viewport, not to the browser around it, so the filter for zooming has
    // to sit there.
    m_history->viewport()->installEventFilter(this);
    connect(m_history, &QTextBrowser::anchorClicked, this, [this](const QUrl& url) {
        // Only a web address opens; anything else that got into a link is refused.
        open_link(url.toString(), m_hooks.open_url);
    });
    connect(m_history, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        // exec returns when the menu closes, and the pointer then deletes it. As a child of the
        // window alone, each menu ever opened would stay until the window goes.
        std::unique_ptr<QMenu> menu(make_history_menu());
        menu->exec(m_history->viewport()->mapToGlobal(at));
    });

    m_input = new QPlainTextEdit(this);
    m_input->setTabChangesFocus(true);
    m_input->setContextMenuPolicy(Qt::CustomContextMenu);
    m_input->installEventFilter(this);
    // Room for three lines of text and 12 pixels for the frame and margins.
    m_input->setMaximumHeight(QFontMetrics(m_input->font()).lineSpacing() * 3 + 12);
    connect(m_input, &QPlainTextEdit::textChanged, this, [this] { input_changed(); });
    connect(m_input, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        std::unique_ptr<QMenu> menu(make_input_menu());
        menu->exec(m_input->viewport()->mapToGlobal(at));
    });

    auto* box = new QVBoxLayout(this);
    box->setContentsMargins(8, 6, 8, 8);
    box->setSpacing(5);
    if (m == mode::peer) {
        // The secured label on the left, the typing notice on the right.
        auto* top = new QHBoxLayout;
        top->addWidget(m_secured);
        top->addStretch(1);
        top->addWidget(m_typing);
        box->addLayout(top);
    } else {
        // In a network window neither label enters the layout. The secured label stays hidden as
        // well, since only the peer window's timer refreshes it.
        m_typing->hide();
    }
    box->addWidget(m_history, 1);
    box->addWidget(m_input);

    m_balloon = new BalloonTip(this);

    m_typing_timer = new QTimer(this);
    m_typing_timer->setSingleShot(true);
    connect(m_typing_timer, &QTimer::timeout, this, [this] { set_typing(false); });
    m_throttle_timer = new QTimer(this);
    m_throttle_timer->setSingleShot(true);
    connect(m_throttle_timer, &QTimer::timeout, this, [this] { allow_typing_notice(); });
    m_front_timer = new QTimer(this);
    m_front_timer->setSingleShot(true);
    connect(m_front_timer, &QTimer::timeout, this, [this] {
        // The window may have been hidden while the timer ran; it is not brought back then.
        if (isVisible()) {
            raise();
            activateWindow();
        }
    });
    if (m == mode::peer) {
        // Unlike the other timers this one repeats, asking once a second whether the secured label
        // should show.
        m_secured_timer = new QTimer(this);
        connect(m_secured_timer, &QTimer::timeout, this, [this] { refresh_secured(); });
        m_secured_timer->start(secured_ms);
    }
    zoom(0); // sets the tab stop for the history's font
    set_peer_active(false);
    m_input->setFocus();
}

ChatWindow::~ChatWindow() = default;

// Shows a line, then logs it, then asks for attention. A time of 0 means now. sender is used only
// for a member's line in a network window; a peer window takes the name from its title.
void ChatWindow::add_line(const QString& text, chat_kind kind, qint64 time, const QString& sender) {
    const std::time_t t = time ? std::time_t(time) : now_s();
    const QString stamp = screen_stamp(t);
    // head is what the log gets, shown_head what the screen gets. They differ for own lines in a
    // network window, whose name is only shown, and in a peer window, where the log takes the text
    // alone.
    QString head;
    if (m_mode == mode::network) {
        switch (kind) {
        case chat_kind::network:
            head = ui_text(ids_msg_network);
            break;
        case chat_kind::peer:
            head = sender;
            break;
        case chat_kind::note:
            // A note in a network window has no text under its header, so the note itself becomes
            // the header.
            head = text;
            break;
        case chat_kind::own:
            break;
        }
    }
    // Whose line it is shows in words, not only in its colour.
    QString speaker;
    if (kind == chat_kind::own)
        speaker = m_hooks.own_name ? m_hooks.own_name() : QString();
    else if (kind == chat_kind::peer && m_mode == mode::peer)
        speaker = windowTitle();
    if (kind == chat_kind::own && speaker.isEmpty())
        speaker = QStringLiteral("You");
    QString shown_head = head;
    if (m_mode == mode::network && kind == chat_kind::own)
        shown_head = "[" + speaker + "]";
    else if (m_mode == mode::peer && !speaker.isEmpty())
        shown_head = speaker + QStringLiteral(": ");
    append_block(stamp, shown_head, text, kind);
    // Asked for each line, so switching logging on or off takes effect from the next line on.
    if (m_log && m_hooks.log_chats && m_hooks.log_chats()) {
        if (m_mode == mode::peer)
            write_log(t, {utf8(text)});
        else if (kind == chat_kind::note)
            write_log(t, {utf8(head)});
        else
            write_log(t, {utf8(head), utf8(text)});
    }
    // Notes never ask for attention, and in a network window own lines do not either.
    const bool flashes = m_mode == mode::peer
                             ? kind != chat_kind::note
                             : kind == chat_kind::peer || kind == chat_kind::network;
    if (flashes && !isActiveWindow()) {
        // A duration of 0 keeps the alert up until the window becomes active.
        QApplication::alert(this, 0);
        emit alerted();
    }
    // The line the peer was typing has arrived, so the notice goes at once instead of after its
    // five seconds.
    if (kind == chat_kind::peer)
        set_typing(false);
}

void ChatWindow::append_block(const QString& stamp, const QString& head, const QString& text,
                              chat_kind kind) {
    QScrollBar* bar = m_history->verticalScrollBar();
    // Measured before the insertion moves the maximum. The view follows new lines only when it
    // already stood at the end, within 4 pixels, so a user reading further up is not pulled away.
    const bool at_end = bar->value() >= bar->maximum() - 4;
    const palette_entry c = colours(m_mode, kind);
    QTextDocument* doc = m_history->document();
    QTextCursor cur(doc);
    // One edit for the whole line: the block is laid out once, not once per piece of text (a
    // line with many links would otherwise be laid out again for each).
    cur.beginEditBlock();
    cur.movePosition(QTextCursor::End);
    QTextBlockFormat plain;
    // An empty document still has one block, which the first line uses; inserting another would
    // leave a blank line on top. The plain format is set each time because a new block would
    // otherwise inherit the indent of the text before it.
    if (doc->isEmpty())
        cur.setBlockFormat(plain);
    else
        cur.insertBlock(plain, QTextCharFormat());
    if (m_mode == mode::peer) {
        cur.insertText(stamp, char_format(c.time));
        cur.insertText(head, char_format(c.text));
        insert_linked(cur, text, char_format(c.text, c.bold));
    } else {
        cur.insertText(stamp, char_format(c.time));
        cur.insertText(head, char_format(c.time));
        if (kind != chat_kind::note) {
            // The text under its header, indented by 300 twips.
            QTextBlockFormat indented;
            // A twip is 1/1440 inch, so at 96 dpi this makes 20 pixels.
            indented.setLeftMargin(300.0 * logicalDpiX() / 1440.0);
            cur.insertBlock(indented, QTextCharFormat());
            insert_linked(cur, text, char_format(c.text, c.bold));
        }
    }
    cur.endEditBlock();
    // Trimming comes before the scroll, since it changes the maximum the bar is set to.
    trim_history();
    if (at_end)
        bar->setValue(bar->maximum());
}

void ChatWindow::trim_history() {
    QTextDocument* doc = m_history->document();
    int blocks = doc->blockCount();
    const int chars = doc->characterCount();
    if (blocks <= chat_history_max_blocks && chars <= chat_history_max_chars)
        return;
    // Over a bound, the history goes down to seven eighths of both in one edit: a removal at the
    // top lays the whole history out again, so it is paid once per many lines, never per line (a
    // peer sending line after line would otherwise hold the window at one layout per line).
    const int keep_blocks = chat_history_max_blocks / 8 * 7;
    const int keep_chars = chat_history_max_chars / 8 * 7;
    QTextCursor c(doc);
    c.beginEditBlock();
    // Whole lines from the top (the last block stays): the new first block is never the indented
    // text under a network line's header, since it takes the format of the block it replaces.
    QTextBlock b = doc->begin();
    int drop = 0;
    // Drops blocks while either count is over its target, and goes one further when the next block
    // is indented, so a header and its text leave together. The test of next() keeps the last
    // block even when it alone is too long.
    while (b.isValid() && b.next().isValid() &&
           (blocks > keep_blocks || chars - drop > keep_chars || b.blockFormat().leftMargin() > 0)) {
        // The length includes the block's separator, as the document's character count does.
        drop += b.length();
        --blocks;
        b = b.next();
    }
    c.setPosition(0);
    c.setPosition(b.position(), QTextCursor::KeepAnchor);
    // Read while the cursor still stands in the first block that stays, and put back afterwards,
    // because the removal merges that block into the top one.
    const QTextCharFormat first = c.blockCharFormat();
    c.removeSelectedText();
    c.setBlockCharFormat(first);
    c.endEditBlock();
}

void ChatWindow::insert_linked(QTextCursor& c, const QString& text, const QTextCharFormat& f) {
    // The text goes in as text, never as markup; only web addresses become links.
    qsizetype at = 0;
    auto it = link_pattern().globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        QString link = m.captured();
        // Punctuation after an address mostly belongs to the sentence: one followed by ")." loses
        // both characters, which are then written as plain text.
        while (!link.isEmpty() && QStringLiteral(".,;:!?)]}").contains(link.back()))
            link.chop(1);
        const QUrl url = openable_url(link);
        // Leaves at where it is, so the refused address goes in as plain text with the next piece
        // or with the rest.
        if (!url.isValid())
            continue;
        c.insertText(text.mid(at, m.capturedStart() - at), f);
        QTextCharFormat lf = f;
        lf.setAnchor(true);
        lf.setAnchorHref(QString::fromUtf8(url.toEncoded()));
        lf.setForeground(QColor(0x00, 0x00, 0xEE));
        lf.setFontUnderline(true);
        c.insertText(link, lf);
        // Counts the shortened link, not the match: with a match at 4 of 20 characters whose last
        // is a comma, at becomes 4 + 19 = 23 and the comma is written next.
        at = m.capturedStart() + link.size();
    }
    c.insertText(text.mid(at), f);
}

void ChatWindow::write_log(std::time_t t, const std::vector<std::string>& lines) {
    // The error comes back only when an outage begins, so the history gets one note however many
    // lines fail after it.
    const std::string err = m_log->append(t, lines);
    if (!err.empty())
        note_error(QStringLiteral("The chat log cannot be written (%1); its lines wait until it can.")
                       .arg(QString::fromStdString(err)));
}

// Goes straight to append_block and not through add_line, which would put the note about the log
// into the log as well. A network window shows only the header of a note, so the text is passed as
// the header there.
void ChatWindow::note_error(const QString& text) {
    const QString stamp = screen_stamp(now_s());
    append_block(stamp, m_mode == mode::network ? text : QString(), text, chat_kind::note);
}

void ChatWindow::set_typing(bool on) {
    if (m_mode != mode::peer)
        return;
    if (on) {
        m_typing->setText(window_text(idd_chat, idc_status));
        // Starting a running timer begins its five seconds anew, so notices that keep arriving
        // hold the text on screen and it disappears after the last one.
        m_typing_timer->start(typing_shown_ms);
    } else {
        m_typing->clear();
        m_typing_timer->stop();
    }
}

void ChatWindow::set_peer_active(bool active) {
    // The secured label depends on this as well, but follows only at the next tick of its timer,
    // up to a second later.
    m_active = active;
    setWindowIcon(tray_icon(active ? tray_state::online : tray_state::offline));
}

void ChatWindow::set_taskbar_button(bool on) {
    // Read before the flags change, because setWindowFlags hides a visible window and it has to be
    // shown again afterwards. A window that was hidden stays hidden.
    const bool shown = isVisible();
    if (shown)
        hide();
    // A tool window has no taskbar button (nor a minimise box) where the window manager follows
    // the window type.
    Qt::WindowFlags f = windowFlags() & ~Qt::WindowType_Mask;
    f |= on ? Qt::Window : Qt::Tool;
    f.setFlag(Qt::WindowMinimizeButtonHint, on);
    setWindowFlags(f);
    if (shown)
        show();
}

void ChatWindow::show_chat() {
    showNormal();
    raise();
    activateWindow();
}

void ChatWindow::activate_chat() {
    if (m_hooks.activated)
        m_hooks.activated();
    // The hook has run at once, but coming to the front waits 250 ms; a further call in that time
    // starts the wait again.
    m_front_timer->start(front_ms);
}

void ChatWindow::refresh_secured() {
    // A peer that is not active hides the label without the hook being asked.
    const bool on = m_active && m_hooks.secured && m_hooks.secured();
    m_secured->setVisible(on);
}

void ChatWindow::input_changed() {
    // At most one notice in two seconds: with keys at 0, 500 and 1,900 ms only the first sends
    // one, and the next goes with the first change after 2,000 ms. Emptying the input sends none.
    if (m_mode != mode::peer || m_typing_sent || m_input->toPlainText().isEmpty())
        return;
    // When the notice did not go out, the flag stays clear and the next change tries again.
    if (!m_hooks.typing || !m_hooks.typing())
        return;
    m_typing_sent = true;
    m_throttle_timer->start(typing_throttle_ms);
}

void ChatWindow::allow_typing_notice() {
    m_typing_sent = false;
    m_throttle_timer->stop();
}

void ChatWindow::send_input() {
    const QString text = m_input->toPlainText();
    if (text.isEmpty()) {
        m_input->setFocus();
        return;
    }
    // The hook returns 0 when the line was taken, else the id of a text saying why not. A refused
    // line stays in the input for another try and does not enter the history.
    const uint32_t refused = m_hooks.send ? m_hooks.send(text) : 0;
    if (refused) {
        m_balloon->show_text(m_input, refused);
        return;
    }
    add_line(text, chat_kind::own, 0);
    m_input->clear();
    m_input->setFocus();
    // Ends the wait early, so that the first key of the next line can send a notice at once.
    allow_typing_notice();
}

bool ChatWindow::load_log() {
    if (m_log_loaded || !m_log)
        return false;
    std::vector<std::string> lines;
    std::string err;
    // Returns before m_log_loaded is set, so a log that cannot be read, or does not exist yet, can
    // be loaded later.
    if (!m_log->load(lines, err, load_max_bytes))
        return false;
    m_log_loaded = true;
    // Keeps the newest lines; older ones would only be laid out to be trimmed again.
    if (lines.size() > size_t(chat_history_max_blocks))
        lines.erase(lines.begin(), lines.end() - chat_history_max_blocks);
    // A log with lines replaces the history instead of going under it; an empty log leaves what is
    // there.
    if (!lines.empty())
        m_history->clear();
    QTextDocument* doc = m_history->document();
    QTextCursor cur(doc);
    cur.movePosition(QTextCursor::End);
    cur.beginEditBlock(); // one layout for the whole log, not one per line
    const QTextCharFormat f = char_format(log_text_colour);
    bool first = true;
    for (const std::string& l : lines) {
        // The first line goes into the block that the cleared document still has.
        if (!first)
            cur.insertBlock(QTextBlockFormat(), QTextCharFormat());
        first = false;
        cur.insertText(QString::fromUtf8(l.data(), qsizetype(l.size())), f);
    }
    if (!doc->isEmpty())
        cur.insertBlock(QTextBlockFormat(), QTextCharFormat());
    // Marks where the loaded log ends and the lines added from now on begin.
    cur.insertText(QStringLiteral("----"), char_format(colours(mode::peer, chat_kind::note).text));
    cur.endEditBlock();
    trim_history();
    m_history->verticalScrollBar()->setValue(m_history->verticalScrollBar()->maximum());
    return true;
}

void ChatWindow::clear_history() {
    m_history->clear();
    // With the loaded lines gone, the menu offers loading the log again.
    m_log_loaded = false;
}

// The caller deletes the menu after use. The entries are enabled by the state at this moment, so a
// menu is made for each opening and not kept.
QMenu* ChatWindow::make_history_menu() {
    auto* menu = new QMenu(this);
    QAction* clear = menu->addAction(window_text(idm_chat_log, id_chat_clear));
    QAction* copy = menu->addAction(window_text(idm_chat_log, id_chat_copy));
    QAction* load = menu->addAction(window_text(idm_chat_log, id_chat_load_log));
    clear->setEnabled(!m_history->document()->isEmpty());
    copy->setEnabled(m_history->textCursor().hasSelection());
    load->setEnabled(!m_log_loaded && m_log != nullptr);
    connect(clear, &QAction::triggered, this, [this] { clear_history(); });
    connect(copy, &QAction::triggered, this, [this] {
        QApplication::clipboard()->setText(m_history->textCursor().selection().toPlainText());
    });
    connect(load, &QAction::triggered, this, [this] { load_log(); });
    return menu;
}

QMenu* ChatWindow::make_input_menu() {
    auto* menu = new QMenu(this);
    QAction* clear = menu->addAction(window_text(idm_chat_msg, id_chat_clear));
    QAction* paste = menu->addAction(window_text(idm_chat_msg, id_chat_paste));
    paste->setEnabled(!QApplication::clipboard()->text().isEmpty());
    connect(clear, &QAction::triggered, this, [this] { m_input->clear(); });
    connect(paste, &QAction::triggered, this,
            [this] { m_input->insertPlainText(QApplication::clipboard()->text()); });
    return menu;
}

// Changes the size by a percentage of the current one, or returns to the first size for 0. Ten up
// and ten down do not cancel out: 9 becomes 9.9 and then 8.91, so only 0 leads back exactly.
void ChatWindow::zoom(int percent) {
    QFont f = m_history->font();
    // Taken once, at the constructor's zoom(0), before anything has changed the font. A font sized
    // in pixels reports no point size, and 9 stands in for it.
    if (m_initial_font <= 0)
        m_initial_font = f.pointSizeF() > 0 ? f.pointSizeF() : 9;
    if (percent == 0) {
        f.setPointSizeF(m_initial_font);
    } else {
        const qreal next = (100 + percent) * f.pointSizeF() / 100;
        // A step beyond the range is refused, not shortened: from 70 points, ten percent more
        // would be 77, so the size stays at 70.
        if (next < 4 || next > 72)
            return;
        f.setPointSizeF(next);
    }
    m_history->setFont(f);
    m_history->document()->setDefaultFont(f);
    m_input->setFont(f);
    // Text after the time stamp lines up at the width of the widest stamp (with a blank more in
    // a network window, so that a stamp as wide as the stop does not push its header to the next).
    const QString widest = m_mode == mode::peer ? QStringLiteral("[24:99:99] << ")
                                                : QStringLiteral("[24:99:99]  ");
    // The stamp ends in a tab, so the stop has to be measured again whenever the font changes, or
    // the texts would no longer line up.
    QTextOption o = m_history->document()->defaultTextOption();
    o.setTabStopDistance(QFontMetricsF(f).horizontalAdvance(widest));
    m_history->document()->setDefaultTextOption(o);
}

// Sees the input's keys and the history's wheel before those widgets do; returning true keeps the
// event from them.
bool ChatWindow::eventFilter(QObject* o, QEvent* e) {
    if (o == m_input && e->type() == QEvent::KeyPress) {
        auto* k = static_cast<QKeyEvent*>(e);
        const bool ctrl = k->modifiers() & Qt::ControlModifier;
        // With Shift held the key passes on to the input, which starts a new line.
        if ((k->key() == Qt::Key_Return || k->key() == Qt::Key_Enter) &&
            !(k->modifiers() & Qt::ShiftModifier)) {
            send_input();
            return true;
        }
        if (ctrl && (k->key() == Qt::Key_BracketRight || k->key() == Qt::Key_BracketLeft ||
                     k->key() == Qt::Key_0)) {
            // A held key zooms once; its repeats are swallowed without effect.
            if (!k->isAutoRepeat())
                zoom(k->key() == Qt::Key_BracketRight ? 10 : k->key() == Qt::Key_BracketLeft ? -10 : 0);
            return true;
        }
        if (k->key() == Qt::Key_Escape) {
            hide();
            return true;
        }
    }
    if (o == m_history->viewport() && e->type() == QEvent::Wheel) {
        auto* w = static_cast<QWheelEvent*>(e);
        if (w->modifiers() & Qt::ControlModifier) {
            // Qt counts 120 units to a wheel notch: 240 zooms in by two steps of 5 percent, -120
            // out by one.
            const int notches = w->angleDelta().y() / 120;
            for (int i = 0; i < std::abs(notches); ++i)
                zoom(notches > 0 ? 5 : -5);
            return true;
        }
    }
    return QWidget::eventFilter(o, e);
}

void ChatWindow::closeEvent(QCloseEvent* e) {
    // Closing only hides: the conversation stays for the next time.
    e->ignore();
    hide();
}

// Serves Escape when the focus is outside the input, whose own keys eventFilter takes first.
void ChatWindow::keyPressEvent(QKeyEvent* e) {
    if (e->key() == Qt::Key_Escape) {
        hide();
        return;
    }
    QWidget::keyPressEvent(e);
}

void ChatWindow::changeEvent(QEvent* e) {
    QWidget::changeEvent(e);
    // Activation changes are reported both ways; the hook runs only when the window has become the
    // active one.
    if (e->type() == QEvent::ActivationChange && isActiveWindow() && m_hooks.activated)
        m_hooks.activated();
    // A window that comes back from being minimised shows its newest line.
    if (e->type() == QEvent::WindowStateChange && !(windowState() & Qt::WindowMinimized))
        m_history->verticalScrollBar()->setValue(m_history->verticalScrollBar()->maximum());
}

void ChatWindow::moveEvent(QMoveEvent* e) {
    QWidget::moveEvent(e);
    report_placement();
}

void ChatWindow::resizeEvent(QResizeEvent* e) {
    QWidget::resizeEvent(e);
    report_placement();
}

// Runs on each move and resize but reports only a peer window the user can see, so the geometry of
// a hidden or minimised window never replaces the last useful one.
void ChatWindow::report_placement() {
    if (m_mode == mode::peer && m_hooks.placed && isVisible() &&
        !(windowState() & Qt::WindowMinimized))
        m_hooks.placed(QRect(frameGeometry().topLeft(), size())); // as move() and resize() take them
}

} // namespace tv
