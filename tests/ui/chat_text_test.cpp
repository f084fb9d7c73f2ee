// The chat rules without windows: pieces cut on character boundaries, the payload bytes of each
// path, time stamps, log file names and the network window's announcements.
#include "ui/chat_text.h"

#include <QDateTime>
#include <QTextBoundaryFinder>
#include <gtest/gtest.h>

namespace tv {
namespace {

QString join(const std::vector<bytes>& pieces) {
    bytes all;
    for (const bytes& p : pieces)
        all += p;
    return QString::fromUtf8(all.data(), qsizetype(all.size()));
}

// Every piece is whole UTF-8, and no cut falls inside a user-perceived character.
void expect_cut_on_characters(const QString& text, const std::vector<bytes>& pieces, size_t max) {
    std::set<qsizetype> boundaries;
    QTextBoundaryFinder f(QTextBoundaryFinder::Grapheme, text);
    for (qsizetype at = 0; at != -1; at = f.toNextBoundary())
        boundaries.insert(at);
    qsizetype at = 0;
    for (const bytes& p : pieces) {
        ASSERT_LE(p.size(), max);
        ASSERT_FALSE(p.empty());
        const QString piece = QString::fromUtf8(p.data(), qsizetype(p.size()));
        ASSERT_EQ(piece.toUtf8(), QByteArray(p.data(), qsizetype(p.size()))) << "not whole UTF-8";
        at += piece.size();
        EXPECT_TRUE(boundaries.count(at)) << "cut inside a character at " << at;
    }
    EXPECT_EQ(join(pieces), text);
}

TEST(chat_text, ascii_goes_in_pieces_of_1024_bytes) {
    const QString text(2500, QChar('x'));
    const auto pieces = split_chat_text(text);
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(pieces[0].size(), 1024u);
    EXPECT_EQ(pieces[1].size(), 1024u);
    EXPECT_EQ(pieces[2].size(), 452u);
    EXPECT_TRUE(split_chat_text(QString()).empty());
}

TEST(chat_text, multibyte_text_is_cut_only_between_characters) {
    const QString cjk = QString::fromUtf8("\xe6\xbc\xa2\xe5\xad\x97"); // two 3-byte characters
    const QString family = QString::fromUtf8(
        "\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7"); // ZWJ, 18 bytes
    const QString flag = QString::fromUtf8("\xf0\x9f\x87\xab\xf0\x9f\x87\xb7");     // two regional
    const QString accented = QString::fromUtf8("e\xcc\x81\xcc\xa3");                 // e + 2 marks
    const struct {
        const char* name;
        QString text;
    } rows[] = {
        {"cjk", cjk.repeated(700)},
        {"emoji sequences", (family + flag + "a").repeated(90)},
        {"combining marks", (accented + cjk).repeated(200)},
        {"odd offset", "ab" + (family + cjk).repeated(100)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto pieces = split_chat_text(row.text);
        EXPECT_GT(pieces.size(), 1u);
        expect_cut_on_characters(row.text, pieces, 1024);
    }
}

TEST(chat_text, a_character_longer_than_a_piece_is_cut_between_code_points) {
    // One letter with 700 combining marks (2 bytes each): no boundary fits, so code points.
    const QString huge = "a" + QString(700, QChar(0x0301));
    const auto pieces = split_chat_text(huge);
    ASSERT_EQ(pieces.size(), 2u);
    for (const bytes& p : pieces)
        EXPECT_EQ(QString::fromUtf8(p.data(), qsizetype(p.size())).toUtf8(),
                  QByteArray(p.data(), qsizetype(p.size())));
    EXPECT_EQ(join(pieces), huge);
}

TEST(chat_text, payload_bytes_by_path) {
    const QString text = QString::fromUtf8("h\xc3\xa9");
    EXPECT_EQ(peer_chat_payloads(chat_path::queued, text),
              std::vector<bytes>{bytes("\x01\x02h\xc3\xa9", 5)});
    EXPECT_EQ(peer_chat_payloads(chat_path::reliable, text),
              std::vector<bytes>{bytes("\x02h\xc3\xa9", 4)});
    EXPECT_EQ(peer_chat_payloads(chat_path::server, text),
              std::vector<bytes>{bytes("\x00\x01\x02h\xc3\xa9", 6)});
    // The reliable and the server path carry a long text whole; the engine cuts it.
    EXPECT_EQ(peer_chat_payloads(chat_path::reliable, QString(3000, 'y')).size(), 1u);
    EXPECT_EQ(peer_chat_payloads(chat_path::queued, QString(3000, 'y')).size(), 3u);
    EXPECT_EQ(typing_payload(true), bytes("\x01\x01", 2));
    EXPECT_EQ(typing_payload(false), bytes("\x01", 1));
    const auto net = network_chat_payloads("lab", QString(1500, 'z'));
    ASSERT_EQ(net.size(), 2u);
    const bytes prefix("\x02\x03lab\x02", 6); // the name with its one-byte count
    EXPECT_EQ(net[0].substr(0, prefix.size()), prefix);
    EXPECT_EQ(net[1], prefix + bytes(476, 'z'));
}

TEST(chat_text, stamps_of_history_and_log) {
    const std::time_t t =
        std::time_t(QDateTime(QDate(2026, 3, 9), QTime(14, 5, 7)).toSecsSinceEpoch());
    EXPECT_EQ(log_stamp(t), "[03/09 14:05:07] ");
    EXPECT_EQ(screen_stamp(t), QString("[14:05:07] \t"));
    EXPECT_EQ(screen_stamp(t).size(), 12);
}

TEST(chat_text, log_file_names_are_plain_names_within_255_bytes) {
    EXPECT_EQ(peer_log_name(0x0A000002), "10.0.0.2.txt");
    const struct {
        std::string name, file;
    } rows[] = {
        {"lab/one:two", "net - lab_one_two.txt"},
        {"a|b\\c?d\"e*f<g>h", "net - a_b_c_d_e_f_g_h.txt"},
        {"..", "net - ...txt"},
        {"../../etc/passwd", "net - .._.._etc_passwd.txt"},
        {std::string("nul\0in\x01", 7), "net - nul_in_.txt"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(network_log_name(row.name), row.file) << row.name;
    // A long name of 3-byte characters: cut on a character, the whole name at most 255 bytes.
    std::string longname;
    for (int i = 0; i < 120; ++i)
        longname += "\xe6\xbc\xa2";
    const std::string f = network_log_name(longname);
    EXPECT_LE(f.size(), 255u);
    EXPECT_GE(f.size(), 252u);
    EXPECT_EQ(f.substr(f.size() - 4), ".txt");
    const std::string middle = f.substr(6, f.size() - 10);
    EXPECT_EQ(middle.size() % 3, 0u);
    EXPECT_EQ(QString::fromUtf8(middle.data(), qsizetype(middle.size())).toStdString(), middle);
}

TEST(chat_text, a_network_window_announces_each_change_once_in_order) {
    using a = announcement;
    member_sets kept;
    const uint32_t own = 1;
    // First pass: every member joined, the online ones online; the own id never.
    EXPECT_EQ(announce_members(kept, true, true, {1, 5, 3}, {1, 5}, own),
              (std::vector<a>{{a::joined, 3}, {a::joined, 5}, {a::online, 5}}));
    EXPECT_TRUE(announce_members(kept, true, true, {1, 5, 3}, {1, 5}, own).empty());
    EXPECT_EQ(announce_members(kept, true, true, {1, 3, 7}, {1, 3}, own),
              (std::vector<a>{{a::joined, 7}, {a::online, 3}, {a::offline, 5}, {a::left, 5}}));
    // Logged out: nothing at all.
    EXPECT_TRUE(announce_members(kept, false, false, {}, {}, own).empty());
    // The network goes: "you left" once, and "you joined" when it comes back.
    EXPECT_EQ(announce_members(kept, true, false, {}, {}, own), (std::vector<a>{{a::you_left, 0}}));
    EXPECT_TRUE(announce_members(kept, true, false, {}, {}, own).empty());
    EXPECT_EQ(announce_members(kept, true, true, {1, 3, 7}, {1}, own),
              (std::vector<a>{{a::you_joined, 0}, {a::offline, 3}}));
}

} // namespace
} // namespace tv
