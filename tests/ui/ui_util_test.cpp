// Peer labels, byte counts, colours, the bold font and the link filter.
#include "ui/ui_util.h"
#include "ui/safe_url.h"

#include "foundation/config.h"

#include <QApplication>
#include <QDesktopServices>
#include <QLabel>
#include <QUrl>
#include <gtest/gtest.h>

namespace tv {
namespace {

constexpr uint32_t peer = 0x0A010203; // 10.1.2.3

peer_info rec(uint8_t type, const char* format, const char* nick) {
    peer_info p;
    p.label_type = type;
    p.label_format = format;
    p.text = nick;
    return p;
}

TEST(peer_label, formats) {
    struct row {
        const char* what;
        peer_info info;
        peer_info defaults;
        const char* label;
    } rows[] = {
        {"address", rec(1, "$NICK", "bob"), rec(3, "$ADDR - $NICK", ""), "10.1.2.3"},
        {"nickname", rec(2, "$ADDR", "bob"), rec(3, "$ADDR - $NICK", ""), "bob"},
        {"empty nickname", rec(2, "", ""), rec(3, "$ADDR - $NICK", ""), "..."},
        {"own format", rec(3, "$NICK ($ADDR)", "bob"), rec(1, "", ""), "bob (10.1.2.3)"},
        {"type above 3 uses the own format", rec(7, "<$NICK>", "bob"), rec(1, "", ""), "<bob>"},
        {"default record's format", rec(0, "$NICK", "bob"), rec(3, "$ADDR - $NICK", "x"),
         "10.1.2.3 - bob"},
        {"default record's type", rec(0, "$NICK", "bob"), rec(1, "$NICK", "x"), "10.1.2.3"},
        {"default record, empty nickname", rec(0, "", ""), rec(3, "[$NICK]", "x"), "[...]"},
        {"every place-holder", rec(3, "$ADDR $ADDR $NICK$NICK", "b"), rec(1, "", ""),
         "10.1.2.3 10.1.2.3 bb"},
        {"nickname holding $NICK is inserted once", rec(3, "$NICK!", "$NICK$ADDR"), rec(1, "", ""),
         "$NICK$ADDR!"},
        {"no place-holder", rec(3, "plain", "bob"), rec(1, "", ""), "plain"},
        {"empty format", rec(3, "", "bob"), rec(1, "", ""), ""},
        {"place-holder made by an insertion is not one", rec(3, "$$NICKADDR", "bob"),
         rec(1, "", ""), "$bobADDR"},
        {"lower case is no place-holder", rec(3, "$nick", "bob"), rec(1, "", ""), "$nick"},
    };
    for (const row& r : rows)
        EXPECT_EQ(format_peer_label(peer, r.info, r.defaults), r.label) << r.what;
}

TEST(peer_label, from_the_configuration) {
    config cfg;
    cfg.default_peer_info = rec(3, "$NICK @ $ADDR", "");
    // No record yet: the default record, and no nickname.
    EXPECT_EQ(format_peer_label(cfg, peer), "... @ 10.1.2.3");
    cfg.peer_infos[peer] = rec(2, "", "alice");
    EXPECT_EQ(format_peer_label(cfg, peer), "alice");
    cfg.peer_infos[peer] = rec(0, "", "alice");
    EXPECT_EQ(format_peer_label(cfg, peer), "alice @ 10.1.2.3");
    // Read through the configuration, type 4 falls back to the default record, so the "$ADDR"
    // format here is ignored. The nickname is still used.
    cfg.peer_infos[peer] = rec(4, "$ADDR", "carol"); // not filled in yet
    EXPECT_EQ(format_peer_label(cfg, peer), "carol @ 10.1.2.3");
    // Asking for a label must not create a record; the one entry comes from the assignments above,
    // which share a key.
    EXPECT_EQ(cfg.peer_infos.size(), 1u);
}

// A unit is kept until the value reaches 16 of the next one: 16383 stays in bytes, 16384 becomes
// 16.00 KB, and 16 * 1024 * 1024 = 16777216 becomes 16.00 MB. Just below a limit, rounding shows
// 16384.00 of the smaller unit. Negative numbers stay in bytes whatever their size, and long_unit
// only chooses between "bytes" and "B".
TEST(format_bytes, boundaries) {
    struct row {
        int64_t n;
        bool long_unit;
        const char* text;
    } rows[] = {
        {0, true, "0 bytes"},
        {0, false, "0 B"},
        {16383, true, "16383 bytes"},
        {16383, false, "16383 B"},
        {16384, true, "16.00 KB"},
        {16384, false, "16.00 KB"},
        {16777215, true, "16384.00 KB"},
        {16777216, true, "16.00 MB"},
        {17179869183, true, "16384.00 MB"},
        {17179869184, true, "16.00 GB"},
        {1536, true, "1536 bytes"},
        {25165824, false, "24.00 MB"},
        {-1, true, "-1 bytes"},
        {-20000, false, "-20000 B"},
        {INT64_MIN, true, "-9223372036854775808 bytes"},
        {INT64_MAX, true, "8589934592.00 GB"},
    };
    for (const row& r : rows)
        EXPECT_EQ(format_bytes(r.n, r.long_unit), r.text) << r.n;
}

// Red is in the lowest byte: 0x123456 is red 0x56, green 0x34, blue 0x12. Each row is converted
// both ways, so a swap made in both functions is still caught by the QColor written out here.
TEST(colours, colorref_is_blue_green_red_from_the_top) {
    struct row {
        uint32_t colorref;
        QColor colour;
    } rows[] = {
        {0x0000F0, QColor(0xF0, 0, 0)}, {0x00FF00, QColor(0, 0xFF, 0)},
        {0xFF0000, QColor(0, 0, 0xFF)}, {0x123456, QColor(0x56, 0x34, 0x12)},
        {0x000000, QColor(0, 0, 0)},    {0xFFFFFF, QColor(0xFF, 0xFF, 0xFF)},
    };
    for (const row& r : rows) {
        EXPECT_EQ(colorref_to_qcolor(r.colorref), r.colour) << std::hex << r.colorref;
        EXPECT_EQ(qcolor_to_colorref(r.colour), r.colorref) << std::hex << r.colorref;
    }
    // The top byte is not part of the colour.
    EXPECT_EQ(colorref_to_qcolor(0xAB0000F0), QColor(0xF0, 0, 0));
    // A colour held as HSV has to be turned into RGB before its parts are packed.
    EXPECT_EQ(qcolor_to_colorref(QColor(Qt::red).toHsv()), 0x0000FFu);
}

TEST(bold_font, made_once_and_bold) {
    QLabel a, b;
    QFont big = b.font();
    big.setPointSize(big.pointSize() + 10);
    // The second label gets a larger font, so the size check below shows that the font came from
    // the first label and was not made again.
    b.setFont(big);
    // Held by reference, since the addresses are compared; a copy would always differ.
    const QFont& first = bold_font(&a);
    EXPECT_TRUE(first.bold());
    const QFont& second = bold_font(&b);
    EXPECT_EQ(&first, &second);
    EXPECT_EQ(second.pointSize(), a.font().pointSize());
}

// Link texts come from the server and from peers: only web pages may be opened.
TEST(links, only_http_and_https_with_a_host) {
    struct row {
        const char* text;
        bool ok;
    } rows[] = {
        {"http://example.com/help/limit.html", true},
        {"https://example.com", true},
        {"HTTPS://Example.COM/x?y=1#z", true},
        {"  http://example.com  ", true},
        {"file:///etc/passwd", false},
        {"/usr/bin/xterm", false},
        {"mailto:someone@example.com", false},
        {"javascript:alert(1)", false},
        {"ftp://example.com/", false},
        {"http:/no-host", false},
        {"http://", false},
        {"example.com", false},
        {"", false},
        {"smb://server/share", false},
    };
    // A refused link comes back as an invalid QUrl. Upper-case schemes and blanks around the text
    // are accepted, but a web scheme without a host is not.
    for (const row& r : rows)
        EXPECT_EQ(openable_url(QString::fromUtf8(r.text)).isValid(), r.ok) << r.text;
}

// A receiver in place of the desktop's browser: what open_link hands on.
class url_sink : public QObject {
    Q_OBJECT
public:
    QList<QUrl> opened;
public slots:
    // Must be a slot, because QDesktopServices calls it by the name "open" through Qt's
    // meta-object system.
    void open(const QUrl& url) { opened.push_back(url); }
};

TEST(links, open_link_hands_on_web_links_only) {
    url_sink sink;
    // file and mailto are caught too, so a link passed on by mistake would land in the sink and be
    // counted instead of opening a program.
    for (const char* scheme : {"http", "https", "file", "mailto"})
        QDesktopServices::setUrlHandler(scheme, &sink, "open");
    EXPECT_FALSE(open_link("file:///etc/passwd"));
    EXPECT_FALSE(open_link("mailto:a@example.com"));
    EXPECT_TRUE(open_link("https://example.com/x"));
    // The handlers are registered for the whole process and must go before the local sink does.
    for (const char* scheme : {"http", "https", "file", "mailto"})
        QDesktopServices::unsetUrlHandler(scheme);
    ASSERT_EQ(sink.opened.size(), 1);
    EXPECT_EQ(sink.opened[0], QUrl("https://example.com/x"));
}

TEST(spawn, reports_whether_the_program_started) {
    EXPECT_FALSE(spawn_process("/nonexistent/tervane-no-such-program --x"));
    EXPECT_FALSE(spawn_process(""));
    EXPECT_TRUE(spawn_process("/bin/true"));
}

TEST(narrow, utf8_of_wide_text) {
    // The last character takes two units in a QString but one four-byte sequence in UTF-8, so
    // converting unit by unit would fail here.
    EXPECT_EQ(to_narrow(QString::fromUtf8("\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80")),
              "\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80");
}

} // namespace
} // namespace tv

#include "ui_util_test.moc"
