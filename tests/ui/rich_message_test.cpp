// The message box: its mark-up, its face for each set of flags, its answers, its size and its
// links.
#include "ui/rich_message.h"

#include "ui/ui_texts.h"

#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextDocument>
#include <QTextFragment>
#include <gtest/gtest.h>

#include <ostream>

namespace tv {

// Readable failures for the tables.
inline void PrintTo(const markup_token& t, std::ostream* os) {
    *os << "{" << QString(t.kind).toStdString() << ", \"" << t.content.toStdString() << "\"}";
}

namespace {

// Builds the expected token for a tag. The kind is the first character of what stands between the
// brackets, so "c 0000F0" has kind c and "/b" has kind /. The content must not be empty.
markup_token tag(const char* content) {
    return {QLatin1Char(content[0]), QString::fromUtf8(content)};
}
// A text run has kind x and carries its text whole. A tag whose content starts with x gives the
// same token, which is why "[xyz]" shows up as plain text in a body.
markup_token run(const char* text) { return {QLatin1Char('x'), QString::fromUtf8(text)}; }

// The cutter keeps broken mark-up as text and drops nothing. A run ends at each opening bracket,
// even one that starts no tag, so "a[]b" gives two runs, "a" and "[]b", and not one.
TEST(markup_tokens, cut_into_tags_and_text_runs) {
    struct row {
        const char* text;
        std::vector<markup_token> want;
    } rows[] = {
        {"", {}},
        {"plain", {run("plain")}},
        {"a[b]bold[/]c", {run("a"), tag("b"), run("bold"), tag("/"), run("c")}},
        {"[]", {run("[]")}},              // an empty pair is text
        {"a[]b", {run("a"), run("[]b")}}, // ... also inside a text
        {"end[", {run("end"), run("[")}}, // a last bracket is text
        {"x[never closed", {run("x"), run("[never closed")}},
        {"[c 0000F0]red", {tag("c 0000F0"), run("red")}},
        {"[a[b]c", {tag("a[b"), run("c")}}, // the first "]" closes
        {"[/b][/]", {tag("/b"), tag("/")}},
        {"[B]x]y", {tag("B"), run("x]y")}}, // a lone "]" is text
    };
    for (const row& r : rows)
        EXPECT_EQ(tokenize_markup(QString::fromUtf8(r.text)), r.want) << r.text;
}

// What a person sees of a body: its runs of text with their look.
struct look {
    // Needed because the constructor below suppresses the implicit one, and looks() starts from an
    // empty value.
    look() = default;
    // Left implicit with defaults so that a table row can say {"a "} for plain text and add only
    // the properties that differ.
    look(const char* t, bool b = false, const char* c = "", const char* l = "")
        : text(QString::fromUtf8(t)), bold(b), colour(QString::fromUtf8(c)),
          link(QString::fromUtf8(l)) {}
    QString text;
    bool bold = false;
    QString colour; // "" = automatic
    QString link;   // "" = none
    // Compares all four members, so an unexpected colour or link fails a row just as wrong text
    // does.
    bool operator==(const look&) const = default;
};
// googletest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// look.
void PrintTo(const look& l, std::ostream* os) {
    *os << "{\"" << l.text.toStdString() << "\" bold=" << l.bold
        << " colour=" << l.colour.toStdString() << " link=" << l.link.toStdString() << "}";
}

// Walks the paragraphs and their fragments and reduces each to text, weight, colour and link.
// Paragraph breaks are not recorded: neighbouring paragraphs with one look come out as a single
// run.
std::vector<look> looks(const QTextDocument& doc) {
    std::vector<look> out;
    for (QTextBlock b = doc.begin(); b.isValid(); b = b.next()) {
        for (auto it = b.begin(); !it.atEnd(); ++it) {
            const QTextFragment f = it.fragment();
            const QTextCharFormat cf = f.charFormat();
            look l;
            l.text = f.text();
            // Any weight from bold upwards counts as bold.
            l.bold = cf.fontWeight() >= QFont::Bold;
            l.link = cf.isAnchor() ? cf.anchorHref() : QString();
            // Links carry the link colour of their own.
            if (cf.hasProperty(QTextFormat::ForegroundBrush) && !cf.isAnchor())
                l.colour = cf.foreground().color().name();
            // The document may split text of one look into several fragments. Joining equal
            // neighbours makes the result depend on what is seen and not on how it was inserted:
            // "[b]1[q]2[/]3" reads as one bold "123".
            if (!out.empty() && out.back().bold == l.bold && out.back().colour == l.colour &&
                out.back().link == l.link)
                out.back().text += l.text;
            else
                out.push_back(l);
        }
    }
    return out;
}

// Tags nest like a stack and a close removes the latest. In "[b]1[q]2[/]3[/]4" the unknown q is
// opened too, so the first close ends q and leaves 3 bold; the second ends b, and 4 is plain.
TEST(markup_body, tags_give_bold_colour_and_links_to_exactly_their_runs) {
    struct row {
        const char* text;
        std::vector<look> want;
    } rows[] = {
        {"a [b]word[/] b", {{"a "}, {"word", true}, {" b"}}},
        {"[c 0000F0]red[/]x", {{"red", false, "#f00000"}, {"x"}}}, // BBGGRR: 0xF0 is the red byte
        {"[c FF0000]blue", {{"blue", false, "#0000ff"}}},
        {"[c]r", {{"r", false, "#ff0000"}}}, // no digits read as red
        {"[c zz]r", {{"r", false, "#ff0000"}}},
        {"[b]x[/][/]y", {{"x", true}, {"y"}}}, // a close with nothing open
        {"[/]y", {{"y"}}},
        {"[b][c 00FF00]g[/]b[/]n", {{"g", true, "#00ff00"}, {"b", true}, {"n"}}},
        {"[b]1[q]2[/]3[/]4", {{"123", true}, {"4"}}}, // a close ends the last tag opened
        {"[b]1[/b]2", {{"1", true}, {"2"}}},
        {"[xyz]", {{"xyz"}}}, // x tags insert their content
        {"a[]b[", {{"a[]b["}}},
        {"[l]https://example.org/a[/] x",
         {{"https://example.org/a", false, "", "https://example.org/a"}, {" x"}}},
        {"[l]http://a.example", {{"http://a.example", false, "", "http://a.example"}}},
        // Text from a server or a peer never turns into HTML.
        {"<b>no</b> &amp; <a href=\"file:///x\">y</a>",
         {{"<b>no</b> &amp; <a href=\"file:///x\">y</a>"}}},
        {"see https://example.org/x.",
         {{"see "}, {"https://example.org/x", false, "", "https://example.org/x"}, {"."}}},
    };
    for (const row& r : rows) {
        // A new document for each row, so no formatting is inherited from the row before.
        QTextDocument doc;
        fill_message_body(doc, QString::fromUtf8(r.text), true);
        EXPECT_EQ(looks(doc), r.want) << r.text;
    }
}

// With the flag off neither the bracket tags nor the HTML is interpreted; everything lands in one
// plain run.
TEST(markup_body, without_the_markup_flag_the_text_stands_as_written) {
    QTextDocument doc;
    fill_message_body(doc, QStringLiteral("[b]x[/] <i>y</i>"), false);
    EXPECT_EQ(looks(doc), (std::vector<look>{{"[b]x[/] <i>y</i>"}}));
}

// B sets the space before a paragraph and A the space after it. The margins are read back for each
// paragraph as a pair of top and bottom.
TEST(markup_body, paragraph_spacing_applies_to_the_paragraph_of_the_tag) {
    QTextDocument doc;
    // 80 twips at 96 dots per inch.
    fill_message_body(doc, QStringLiteral("one\n[B]two[/]\nthree[A]\nfour"), true, 96);
    std::vector<std::pair<qreal, qreal>> got;
    for (QTextBlock b = doc.begin(); b.isValid(); b = b.next())
        got.push_back({b.blockFormat().topMargin(), b.blockFormat().bottomMargin()});
    // A twip is 1/1440 inch, so this is 80 × 96 / 1440, about 5.33 pixels.
    const qreal s = 80.0 * 96 / 1440;
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0], std::make_pair(0.0, 0.0));
    EXPECT_EQ(got[1],
              std::make_pair(0.0, 0.0)); // "[/]" ended the space before in the same paragraph
    EXPECT_EQ(got[2], std::make_pair(0.0, s));
    EXPECT_EQ(got[3], std::make_pair(0.0, s)); // a new paragraph keeps the open spacing
    // Without a closing tag the space before stays, even on the first paragraph of a document.
    QTextDocument first;
    fill_message_body(first, QStringLiteral("[B]top"), true, 96);
    EXPECT_DOUBLE_EQ(first.begin().blockFormat().topMargin(), s);
}

// A caption or button text given in the request wins over the default. Empty ones are filled from
// the button set, and a set other than those known here leaves them empty.
TEST(message_face, flags_choose_buttons_default_icon_and_caption) {
    // The first group of strings goes into the request, the want_ group is what the face must
    // show.
    struct row {
        uint32_t flags;
        const char *b1, *b2, *caption;
        const char *want_b1, *want_b2, *want_caption;
        int want_default;
    } rows[] = {
        {mb_ok, "", "", "", "OK", "", "Tervane", 1},
        {mb_ok, "", "Later", "Hello", "OK", "Later", "Hello", 1},
        {mb_ok_cancel, "", "", "", "OK", "Cancel", "Tervane", 1},
        {mb_yes_no, "", "", "", "Yes", "No", "Tervane", 1},
        {mb_yes_no | mb_default_button2, "", "", "", "Yes", "No", "Tervane", 2},
        {mb_yes_no | mb_markup, "Join", "Leave", "", "Join", "Leave", "Tervane", 1},
        {0x7, "", "", "", "", "", "Tervane", 1}, // other sets take only what is given
        {0x7, "Go", "", "", "Go", "", "Tervane", 1},
        {mb_ok | 0x200, "", "", "", "OK", "", "Tervane", 1}, // only 0x100 moves the default
    };
    for (const row& r : rows) {
        // The request takes text, flags, caption and then the two button texts, which is not the
        // order of the row's columns.
        const message_face f = face_for({QStringLiteral("t"), r.flags, QString::fromUtf8(r.caption),
                                         QString::fromUtf8(r.b1), QString::fromUtf8(r.b2)});
        EXPECT_EQ(f.button1, QString::fromUtf8(r.want_b1)) << std::hex << r.flags;
        EXPECT_EQ(f.button2, QString::fromUtf8(r.want_b2)) << std::hex << r.flags;
        EXPECT_EQ(f.caption, QString::fromUtf8(r.want_caption)) << std::hex << r.flags;
        EXPECT_EQ(f.default_button, r.want_default) << std::hex << r.flags;
    }
    // The icon is taken out of the combined flags on its own; the button set in the same word must
    // not leak into it.
    EXPECT_EQ(face_for({{}, mb_icon_question | mb_yes_no}).icon, mb_icon_question);
}

// The box on screen, answered by keys and clicks.
struct box_case {
    // Button set and default button together, as passed to the box.
    uint32_t flags;
    int key;    // 0: click a button instead
    int button; // the button clicked
    // The id that answer() must return once the box has closed.
    int want;
};

// Shows the box without a modal loop, sends one key or click and reads the answer. The event is
// handled synchronously, so the box must already be hidden when the helper checks it.
int answer_of(const box_case& c) {
    RichMessageBox box({QStringLiteral("Question?"), c.flags});
    box.show();
    if (c.key != 0)
        QTest::keyClick(&box, Qt::Key(c.key));
    else
        QTest::mouseClick(c.button == 1 ? box.button1() : box.button2(), Qt::LeftButton);
    EXPECT_FALSE(box.isVisible());
    return box.answer();
}

// Return follows the default button, Escape does not: a Yes/No box gives No whichever button is
// the default.
TEST(rich_message_box, keys_and_buttons_give_the_answers) {
    const box_case rows[] = {
        {mb_yes_no | mb_default_button2, Qt::Key_Return, 0, id_no}, // Enter takes the default, "No"
        {mb_yes_no, Qt::Key_Return, 0, id_yes},
        {mb_yes_no, Qt::Key_Escape, 0, id_no},
        {mb_yes_no | mb_default_button2, Qt::Key_Escape, 0, id_no},
        {mb_yes_no, 0, 1, id_yes},
        {mb_yes_no, 0, 2, id_no},
        {mb_ok_cancel, Qt::Key_Return, 0, id_ok},
        {mb_ok_cancel, Qt::Key_Escape, 0, id_cancel},
        {mb_ok_cancel | mb_default_button2, Qt::Key_Return, 0, id_cancel},
        {mb_ok, Qt::Key_Escape, 0, id_cancel}, // Escape ends even a one-button box with 2
        {mb_ok, Qt::Key_Return, 0, id_ok},
    };
    for (const box_case& c : rows)
        EXPECT_EQ(answer_of(c), c.want)
            << std::hex << c.flags << " key " << c.key << " button " << c.button;
}

TEST(rich_message_box, one_button_is_centred_two_are_shown) {
    // The long text makes the box much wider than its button, so a button left at one side would
    // miss the centre clearly.
    RichMessageBox one({QStringLiteral("A fairly long line of text to make the box wide."), mb_ok});
    one.show();
    EXPECT_FALSE(one.button2()->isVisible());
    const int centre = one.button1()->geometry().center().x();
    // One pixel of slack, since centres are integers and odd widths round.
    EXPECT_LE(std::abs(centre - one.width() / 2), 1) << centre << " in " << one.width();

    RichMessageBox two({QStringLiteral("Two buttons"), mb_yes_no});
    two.show();
    EXPECT_TRUE(two.button1()->isVisible());
    EXPECT_TRUE(two.button2()->isVisible());
    EXPECT_EQ(two.button1()->text(), QStringLiteral("Yes"));
    EXPECT_EQ(two.button2()->text(), QStringLiteral("No"));
    // The pair sits in the middle as well.
    const int mid = (two.button1()->geometry().left() + two.button2()->geometry().right()) / 2;
    EXPECT_LE(std::abs(mid - two.width() / 2), 1);
}

// Three boxes are compared: one short line, three short lines, and one paragraph of fifteen
// sentences, about 600 characters, that has to wrap.
TEST(rich_message_box, sizes_itself_to_its_text_and_sits_in_the_middle_of_the_work_area) {
    const QRect work = QGuiApplication::primaryScreen()->availableGeometry();
    RichMessageBox small({QStringLiteral("Short."), mb_ok});
    RichMessageBox lines({QStringLiteral("Short.\nTwo.\nThree."), mb_ok});
    QString long_text;
    for (int i = 0; i < 15; ++i)
        long_text += QStringLiteral("This sentence is part of a long message. ");
    RichMessageBox big({long_text, mb_ok});
    for (RichMessageBox* b : {&small, &lines, &big}) {
        // Size and position are read only after showing. The checks behind the loop rely on this
        // too, as all three boxes stay open.
        b->show();
        const QTextDocument* doc = b->body()->document();
        // The whole text is in view: nothing to scroll either way.
        EXPECT_EQ(b->body()->verticalScrollBar()->maximum(), 0);
        // The ideal width is what the text needs after wrapping; if it exceeded the viewport, part
        // of a line would be cut off or need sideways scrolling.
        EXPECT_LE(doc->idealWidth(), b->body()->viewport()->width());
        const QPoint c = b->frameGeometry().center();
        EXPECT_LE(std::abs(c.x() - work.center().x()), 1);
        EXPECT_LE(std::abs(c.y() - work.center().y()), 1);
    }
    // A short text keeps to one line; more lines make the box taller, not wider.
    EXPECT_EQ(small.body()->document()->begin().layout()->lineCount(), 1);
    EXPECT_LT(small.body()->width(), work.width() / 3);
    EXPECT_GT(lines.body()->height(), small.body()->height());
    // A long text wraps inside a box that stays well within the screen.
    EXPECT_LE(big.width(), work.width());
    // The whole text is one block, so more than three lines here can come only from wrapping.
    EXPECT_GT(big.body()->document()->begin().layout()->lineCount(), 3);
}

// Two hundred lines are meant to exceed any usual screen. The height is then held to the work area
// and the rest is reached by the vertical scroll bar, while the width still fits without sideways
// scrolling.
TEST(rich_message_box, a_text_taller_than_the_screen_scrolls_inside_it) {
    const QRect work = QGuiApplication::primaryScreen()->availableGeometry();
    QString text;
    for (int i = 0; i < 200; ++i)
        text += QStringLiteral("Line %1\n").arg(i);
    RichMessageBox box({text, mb_ok});
    box.show();
    EXPECT_LE(box.height(), work.height());
    EXPECT_GT(box.body()->verticalScrollBar()->maximum(), 0);
    EXPECT_LE(box.body()->document()->idealWidth(), box.body()->viewport()->width());
}

// Only http and https addresses reach the opener. The other rows still become links in the text,
// so the refusal happens at the click and not when the body is built.
TEST(rich_message_box, a_click_on_a_link_opens_only_web_addresses) {
    struct row {
        const char* text;
        bool opened;
    } rows[] = {
        {"Go to [l]https://example.org/help[/] now", true},
        {"Go to http://example.org/x now", true},
        {"Run [l]file:///bin/sh[/] now", false},
        {"Run [l]/usr/bin/xterm[/] now", false},
        {"Mail [l]mailto:a@example.org[/] now", false},
    };
    for (const row& r : rows) {
        std::vector<QUrl> opened;
        // The last argument replaces the opener: it records the address and reports success, so no
        // browser starts. The mark-up flag is needed for the [l] tags to be read.
        RichMessageBox box({QString::fromUtf8(r.text), mb_ok | mb_markup}, nullptr,
                           [&](const QUrl& u) {
                               opened.push_back(u);
                               return true;
                           });
        box.show();
        // Click in the middle of the link's text.
        QTextDocument* doc = box.body()->document();
        // Stays -1 unless a link is found. Otherwise it is the link's start plus half its length:
        // in the first row the link starts at 6 and has 24 characters, so 18.
        int pos = -1;
        for (auto it = doc->begin().begin(); !it.atEnd(); ++it)
            if (it.fragment().charFormat().isAnchor())
                pos = it.fragment().position() + it.fragment().length() / 2;
        // Without a link the click would land on plain text, and the rows that expect nothing to
        // open would pass without testing anything.
        ASSERT_GE(pos, 0) << r.text;
        QTextCursor c(doc);
        c.setPosition(pos);
        // cursorRect() gives viewport coordinates, which is why the click goes to the viewport and
        // not to the browser widget.
        const QPoint at = box.body()->cursorRect(c).center();
        QTest::mouseClick(box.body()->viewport(), Qt::LeftButton, {}, at);
        EXPECT_EQ(opened.size(), r.opened ? 1u : 0u) << r.text;
    }
}

// Records what it was asked.
struct recording_prompter final : prompter {
    // In the order asked; its size also tells whether a request arrived at all.
    std::vector<message_request> asked;
    int answer = id_ok;
    int ask(const message_request& r) override {
        asked.push_back(r);
        return answer;
    }
};

// The last argument says that a service without a window is asking. Then the prompter must not be
// called at all, and the caller gets id_not_shown instead of an answer.
TEST(message_entry_points, by_id_shows_the_text_unless_a_service_has_no_window) {
    recording_prompter p;
    p.answer = id_yes;
    // The prompter's answer comes back unchanged; Yes is set above because it differs from the
    // recorder's default of OK.
    EXPECT_EQ(show_message_id(p, 221, mb_yes_no, false), id_yes);
    ASSERT_EQ(p.asked.size(), 1u);
    EXPECT_EQ(p.asked[0].text, ui_text(221));
    EXPECT_EQ(p.asked[0].flags, mb_yes_no);
    EXPECT_TRUE(p.asked[0].caption.isEmpty());
    EXPECT_EQ(show_message_id(p, 221, mb_yes_no, true), id_not_shown);
    // The count is still one from the first call, so the second never reached the prompter.
    EXPECT_EQ(p.asked.size(), 1u);
}

} // namespace
} // namespace tv
