// The client's one message box.
#include "ui/rich_message.h"

#include "ui/pictures.h"
#include "ui/ui_texts.h"

#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QScreen>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextCursor>
#include <QTextDocument>

#include <cmath>
#include <memory>

namespace tv {

namespace {

// Text ids of the box's own words.
constexpr uint32_t ids_btn_yes = 221, ids_btn_no = 222, ids_btn_ok = 224, ids_btn_cancel = 225;

// Paragraph spacing of the B and A tags, in twips (1/1440 inch).
constexpr int spacing_twips = 80;

// How the body shows a link: the link colour, underlined, and the text as the address.
void mark_link(QTextCursor& cur, int from, int to) {
    if (to <= from)
        return;
    QTextCursor sel(cur.document());
    sel.setPosition(from);
    sel.setPosition(to, QTextCursor::KeepAnchor);
    // The address is the text the person sees; paragraph breaks inside it are no part of it.
    QString href = sel.selectedText();
    href.replace(QChar::ParagraphSeparator, QString());
    QTextCharFormat f;
    f.setAnchor(true);
    f.setAnchorHref(href);
    f.setFontUnderline(true);
    f.setForeground(QColor(0x00, 0x00, 0xEE));
    sel.mergeCharFormat(f);
}

// Web addresses written into a text are links as well.
void mark_addresses(QTextDocument& doc) {
    static const QRegularExpression address(QStringLiteral("https?://[^\\s<>\"]+"),
                                            QRegularExpression::CaseInsensitiveOption);
    const QString plain = doc.toPlainText();
    QTextCursor cur(&doc);
    auto it = address.globalMatch(plain);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        int from = int(m.capturedStart()), to = int(m.capturedEnd());
        // Punctuation that ends a sentence is not part of the address.
        while (to > from && QStringLiteral(".,;:!?)]}'").contains(plain.at(to - 1)))
            --to;
        QTextCursor probe(&doc);
        probe.setPosition(from + 1);
        if (probe.charFormat().isAnchor())
            continue; // a link of the mark-up already
        mark_link(cur, from, to);
    }
}

int hex_digit(QChar c) {
    const char16_t u = c.unicode();
    if (u >= u'0' && u <= u'9')
        return u - u'0';
    if (u >= u'a' && u <= u'f')
        return u - u'a' + 10;
    if (u >= u'A' && u <= u'F')
        return u - u'A' + 10;
    return -1;
}

} // namespace

std::vector<markup_token> tokenize_markup(const QString& text) {
    std::vector<markup_token> out;
    const qsizetype n = text.size();
    qsizetype pos = 0;
    while (pos < n) {
        if (text.at(pos) == QLatin1Char('[') && pos + 1 < n) {
            const qsizetype close = text.indexOf(QLatin1Char(']'), pos + 1);
            if (close > pos + 1) {
                const QString content = text.mid(pos + 1, close - pos - 1);
                out.push_back({content.at(0), content});
                pos = close + 1;
                continue;
            }
            if (close < 0) { // an opening bracket that is never closed: the rest is text
                out.push_back({QLatin1Char('x'), text.mid(pos)});
                break;
            }
        }
        // A text run up to the next bracket; a bracket at the start of the run ("[]", a last "[")
        // is part of it.
        qsizetype next = text.indexOf(QLatin1Char('['), pos + 1);
        if (next < 0)
            next = n;
        out.push_back({QLatin1Char('x'), text.mid(pos, next - pos)});
        pos = next;
    }
    return out;
}

QColor colorref_color(uint32_t v) { return QColor(v & 0xFF, (v >> 8) & 0xFF, (v >> 16) & 0xFF); }

void fill_message_body(QTextDocument& doc, const QString& text, bool markup, qreal dpi_y) {
    doc.clear();
    doc.setDocumentMargin(0);
    QTextCursor cur(&doc);
    if (!markup) {
        cur.insertText(text);
        mark_addresses(doc);
        return;
    }
    bool bold = false;
    QColor colour; // invalid: the automatic colour
    qreal before = 0, after = 0;
    std::vector<QChar> open;
    std::vector<int> link_starts;
    const qreal spacing = spacing_twips * dpi_y / 1440.0;

    auto char_format = [&] {
        QTextCharFormat f;
        f.setFontWeight(bold ? QFont::Bold : QFont::Normal);
        if (colour.isValid())
            f.setForeground(colour);
        return f;
    };
    for (const markup_token& t : tokenize_markup(text)) {
        const char16_t kind = t.kind.unicode();
        if (kind == u'x') { // a text run, or a tag that inserts its content as text
            cur.insertText(t.content, char_format());
            continue;
        }
        if (kind == u'/') {
            if (!open.empty()) {
                switch (open.back().unicode()) {
                case u'b':
                    bold = false;
                    break;
                case u'l':
                    mark_link(cur, link_starts.back(), cur.position());
                    link_starts.pop_back();
                    break;
                case u'c':
                    colour = QColor();
                    break;
                case u'B':
                    before = 0;
                    break;
                case u'A':
                    after = 0;
                    break;
                default:
                    break;
                }
                open.pop_back();
            }
        } else {
            switch (kind) {
            case u'b':
                bold = true;
                break;
            case u'l':
                link_starts.push_back(cur.position());
                break;
            case u'c': {
                // Six hex digits after the kind and one blank; none at all reads as red.
                uint32_t v = 0;
                int digits = 0;
                qsizetype i = 2;
                while (i < t.content.size() && t.content.at(i).isSpace())
                    ++i;
                for (; i < t.content.size() && digits < 6; ++i, ++digits) {
                    const int d = hex_digit(t.content.at(i));
                    if (d < 0)
                        break;
                    v = v * 16 + uint32_t(d);
                }
                colour = colorref_color(digits > 0 ? v : 0x0000FF);
                break;
            }
            case u'B':
                before = spacing;
                break;
            case u'A':
                after = spacing;
                break;
            default:
                break;
            }
            open.push_back(t.kind);
        }
        QTextBlockFormat bf = cur.blockFormat();
        bf.setTopMargin(before);
        bf.setBottomMargin(after);
        cur.setBlockFormat(bf);
    }
    // A link left open runs to the end of the text.
    while (!link_starts.empty()) {
        mark_link(cur, link_starts.back(), cur.position());
        link_starts.pop_back();
    }
    mark_addresses(doc);
}

QSize fit_body(QTextDocument& doc, int max_width) {
    doc.setTextWidth(max_width);
    doc.size(); // lays the text out; the ideal width is read from that layout
    const int ideal = int(std::ceil(doc.idealWidth())) + 1;
    const int width = std::min(ideal, max_width);
    doc.setTextWidth(width);
    return QSize(width, int(std::ceil(doc.size().height())));
}

message_face face_for(const message_request& r) {
    message_face f;
    f.caption =
        r.caption.isEmpty() ? QStringLiteral("Tervane") : r.caption; // the name is not translated
    auto or_text = [](const QString& given, uint32_t id) {
        return given.isEmpty() ? ui_text(id) : given;
    };
    switch (r.flags & 0xF) {
    case mb_ok:
        f.button1 = or_text(r.button1, ids_btn_ok);
        f.button2 = r.button2;
        break;
    case mb_ok_cancel:
        f.button1 = or_text(r.button1, ids_btn_ok);
        f.button2 = or_text(r.button2, ids_btn_cancel);
        break;
    case mb_yes_no:
        f.button1 = or_text(r.button1, ids_btn_yes);
        f.button2 = or_text(r.button2, ids_btn_no);
        break;
    default:
        f.button1 = r.button1;
        f.button2 = r.button2;
        break;
    }
    f.default_button = (r.flags & 0xF00) == mb_default_button2 ? 2 : 1;
    f.icon = r.flags & 0xF0;
    return f;
}

int message_answer(uint32_t flags, int button) {
    if ((flags & 0xF) == mb_yes_no) {
        if (button == 1)
            return id_yes;
        if (button == 2)
            return id_no;
    }
    return button;
}

int show_message_box(prompter& p, const QString& text, uint32_t flags, const QString& caption,
                     const QString& button1, const QString& button2) {
    return p.ask({text, flags, caption, button1, button2});
}

int show_message_text(prompter& p, const QString& text, uint32_t flags) {
    return show_message_box(p, text, flags);
}

int show_message_id(prompter& p, uint32_t text_id, uint32_t flags, bool service_without_window) {
    if (service_without_window)
        return id_not_shown;
    return show_message_text(p, ui_text(text_id), flags);
}

RichMessageBox::RichMessageBox(const message_request& r, QWidget* parent, url_opener opener)
    : QDialog(parent), m_flags(r.flags), m_opener(std::move(opener)) {
    const message_face f = face_for(r);
    setWindowTitle(f.caption);
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint);

    m_icon = new QLabel(this);
    m_icon->setPixmap(message_picture(f.icon, 32));
    m_icon->setAlignment(Qt::AlignTop | Qt::AlignHCenter);

    // The body reads as static text on the dialog's own colour; links go to the safe opener.
    m_body = new QTextBrowser(this);
    m_body->setFrameShape(QFrame::NoFrame);
    m_body->setOpenLinks(false);
    m_body->setOpenExternalLinks(false);
    m_body->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_body->setFocusPolicy(Qt::NoFocus);
    QPalette pal = m_body->palette();
    pal.setColor(QPalette::Base, pal.color(QPalette::Window));
    m_body->setPalette(pal);
    QScreen* screen = parent != nullptr ? parent->screen() : QGuiApplication::primaryScreen();
    const qreal dpi = screen != nullptr ? screen->logicalDotsPerInchY() : 96;
    m_body->document()->setDefaultFont(font());
    fill_message_body(*m_body->document(), r.text, (r.flags & mb_markup) != 0, dpi);
    const QRect work = screen != nullptr ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
    // Wider than this the text wraps: a long text must not make a box wider than the screen.
    const int max_width = std::max(200, work.width() * 3 / 5);
    // Measured on a copy: the browser lays its own document out for its current size.
    std::unique_ptr<QTextDocument> probe(m_body->document()->clone());
    QSize need = fit_body(*probe, max_width);
    const int max_height = std::max(100, work.height() * 3 / 4);
    if (need.height() > max_height) { // taller than the screen: it scrolls
        need = QSize(need.width() + m_body->verticalScrollBar()->sizeHint().width(), max_height);
        m_body->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    } else {
        // A scroll bar that came and went during the first layout would take the text's width.
        m_body->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    }
    m_body->setFixedSize(need);
    connect(m_body, &QTextBrowser::anchorClicked, this,
            [this](const QUrl& url) { open_link(url.toString(), m_opener); });

    m_button1 = new QPushButton(f.button1, this);
    m_button2 = new QPushButton(f.button2, this);
    connect(m_button1, &QPushButton::clicked, this, [this] { done(1); });
    connect(m_button2, &QPushButton::clicked, this, [this] { done(2); });
    m_button2->setVisible(!f.button2.isEmpty());
    QPushButton* def = f.default_button == 2 && !f.button2.isEmpty() ? m_button2 : m_button1;
    def->setDefault(true);
    def->setFocus();

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(m_button1);
    buttons->addWidget(m_button2);
    buttons->addStretch(1);
    auto* grid = new QGridLayout(this);
    grid->setSizeConstraint(QLayout::SetFixedSize);
    grid->setHorizontalSpacing(14);
    grid->setVerticalSpacing(14);
    grid->addWidget(m_icon, 0, 0, Qt::AlignTop);
    grid->addWidget(m_body, 0, 1);
    grid->addLayout(buttons, 1, 0, 1, 2);

    m_work = work;
    grid->activate();
    adjustSize();
    centre();
}

void RichMessageBox::centre() {
    const QSize outer = frameGeometry().size(); // with the title bar and frame once known
    move(m_work.center() - QPoint(outer.width() / 2, outer.height() / 2));
}

void RichMessageBox::showEvent(QShowEvent* e) {
    // The style's last polish may still change the size: centred as it is shown.
    QDialog::showEvent(e);
    adjustSize();
    centre();
}

int dialog_prompter::ask(const message_request& r) {
    RichMessageBox box(r, m_parent);
    box.exec();
    return box.answer();
}

} // namespace tv
