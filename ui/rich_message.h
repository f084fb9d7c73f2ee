// The client's one message box: a small bracket mark-up for bold, colour, links and paragraph
// spacing, sized to its text, with its buttons, icon and answers taken from the flags.
#pragma once

#include "ui/safe_url.h"

#include <QColor>
#include <QRect>
#include <QDialog>
#include <QSize>
#include <QString>

#include <cstdint>
#include <vector>

class QLabel;
class QPushButton;
class QTextBrowser;
class QTextDocument;

namespace tv {

// Flags: buttons in bits 0-3, icon in 4-7, default button in 8-11, plus the mark-up bit.
constexpr uint32_t mb_ok = 0x0, mb_ok_cancel = 0x1, mb_yes_no = 0x4;
constexpr uint32_t mb_icon_error = 0x10, mb_icon_question = 0x20, mb_icon_warning = 0x30,
                   mb_icon_information = 0x40;
constexpr uint32_t mb_default_button2 = 0x100;
constexpr uint32_t mb_markup = 0x80000000u;

// Answers.
constexpr int id_ok = 1, id_cancel = 2, id_yes = 6, id_no = 7;
constexpr int id_not_shown = -2; // a service without a main window shows nothing

// One token of the mark-up: a tag ("[b]": kind 'b', content "b") or a text run (kind 'x').
struct markup_token {
    QChar kind;
    QString content;
    bool operator==(const markup_token&) const = default;
};
std::vector<markup_token> tokenize_markup(const QString& text);

// A colour in the 0x00BBGGRR order the texts use.
QColor colorref_color(uint32_t bbggrr);

// Fills the document with the text: with the mark-up interpreted when markup is set, else as it
// stands. Every text run goes in as plain text (nothing in it is ever read as HTML). Web
// addresses in the text become links too. dpi_y turns the paragraph spacing into pixels.
void fill_message_body(QTextDocument& doc, const QString& text, bool markup, qreal dpi_y = 96);

// The body's size for its text: as wide as its longest line, but never wider than max_width (then
// the text wraps and the body grows taller).
QSize fit_body(QTextDocument& doc, int max_width);

// What a box looks like, from its request.
struct message_request {
    message_request() = default;
    message_request(QString t, uint32_t f = 0, QString c = {}, QString b1 = {}, QString b2 = {})
        : text(std::move(t)), flags(f), caption(std::move(c)), button1(std::move(b1)),
          button2(std::move(b2)) {}
    QString text;
    uint32_t flags = 0;
    QString caption; // empty: the product name
    QString button1; // empty: the button set's own text
    QString button2; // empty: the button set's own text, or no second button (one-button set)
};
struct message_face {
    QString caption, button1, button2; // an empty button2 is hidden
    int default_button = 1;            // 1 or 2
    uint32_t icon = 0;                 // the flags' icon field
};
message_face face_for(const message_request& r);
// The answer for the button that ended the box (1, or 2 also for Escape and the close box).
int message_answer(uint32_t flags, int button);

// Asks the user; every message box of the interface goes through one, so that the rules that
// decide what to ask can be tested with a recording one.
class prompter {
public:
    virtual ~prompter() = default;
    virtual int ask(const message_request& r) = 0;
};

// A box with all its options; a box with the text and flags; a box by text id. In the service's
// process with no main window the box by id shows nothing and answers id_not_shown.
int show_message_box(prompter& p, const QString& text, uint32_t flags, const QString& caption = {},
                     const QString& button1 = {}, const QString& button2 = {});
int show_message_text(prompter& p, const QString& text, uint32_t flags);
int show_message_id(prompter& p, uint32_t text_id, uint32_t flags, bool service_without_window);

// The box itself: made, shown modally and destroyed by whoever asks (a dialog_prompter), on the
// user-interface thread.
class RichMessageBox : public QDialog {
    Q_OBJECT
public:
    explicit RichMessageBox(const message_request& r, QWidget* parent = nullptr,
                            url_opener opener = {});
    // The answer once the box has ended (1/2, or 6/7 for Yes/No).
    int answer() const { return message_answer(m_flags, result()); }

    QTextBrowser* body() const { return m_body; }
    QPushButton* button1() const { return m_button1; }
    QPushButton* button2() const { return m_button2; }
    QLabel* icon() const { return m_icon; }

    void reject() override { done(2); }

protected:
    void showEvent(QShowEvent* e) override;

private:
    // Centred on the work area.
    void centre();

    QRect m_work;
    uint32_t m_flags;
    url_opener m_opener;
    QTextBrowser* m_body;
    QLabel* m_icon;
    QPushButton* m_button1;
    QPushButton* m_button2;
};

// Asks with a modal RichMessageBox.
class dialog_prompter final : public prompter {
public:
    explicit dialog_prompter(QWidget* parent = nullptr) : m_parent(parent) {}
    int ask(const message_request& r) override;

private:
    QWidget* m_parent;
};

} // namespace tv
