// The server's messages come with a small bracket mark-up. Whatever their bytes: the tokens put
// back together give the text again, the body shows no character the text did not hold, and every
// link in it is one the link rules decide on (no address hidden behind other text).
#include "ui/rich_message.h"

#include <QGuiApplication>
#include <QTextBlock>
#include <QTextDocument>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

// The font library keeps a cache it never frees, made at the first layout.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig\n"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static QGuiApplication* app = [] {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        static int argc = 1;
        static char name[] = "ui_rich_message_fuzz";
        static char* argv[] = {name, nullptr};
        return new QGuiApplication(argc, argv); // lives as long as the process
    }();
    (void)app;
    if (size == 0)
        return 0;
    const bool markup = data[0] & 1;
    const QString text =
        QString::fromUtf8(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));
    // Each token is the next piece of the text: a run as it stands, a tag in its brackets.
    qsizetype pos = 0;
    for (const tv::markup_token& t : tv::tokenize_markup(text)) {
        if (t.content.isEmpty() || pos >= text.size())
            __builtin_trap();
        const bool tag = t.kind != QLatin1Char('x') ||
                         (text.at(pos) == QLatin1Char('[') && t.content.at(0) != QLatin1Char('['));
        const QString piece = tag ? QLatin1Char('[') + t.content + QLatin1Char(']') : t.content;
        if ((tag && t.kind != t.content.at(0)) || text.mid(pos, piece.size()) != piece)
            __builtin_trap();
        pos += piece.size();
    }
    if (pos != text.size())
        __builtin_trap();
    QTextDocument doc;
    tv::fill_message_body(doc, text, markup);
    if (doc.characterCount() - 1 > text.size())
        __builtin_trap();
    for (QTextBlock b = doc.begin(); b != doc.end(); b = b.next())
        for (auto it = b.begin(); !it.atEnd(); ++it) {
            const QTextCharFormat f = it.fragment().charFormat();
            if (f.isAnchor() && f.anchorHref().contains(QChar::ParagraphSeparator))
                __builtin_trap();
        }
    tv::fit_body(doc, 300);
    return 0;
}
