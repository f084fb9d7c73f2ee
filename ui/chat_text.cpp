// The chat windows' rules without widgets (see chat_text.h).
#include "ui/chat_text.h"

#include "foundation/text.h"
#include "foundation/utf8.h"

#include <QDateTime>
#include <QTextBoundaryFinder>

namespace tv {

namespace {

// Turns chat text into payload bytes, stamps and file names, and compares a network's membership
// with what a window last saw. On the queued and network paths the text is first cut by
// split_chat_text, and each piece then gets its own prefix; the other paths send it whole. Nothing
// is kept here between calls: the only state is the member_sets the caller passes to
// announce_members, which compares it and then overwrites it.
constexpr size_t max_file_name_bytes = 255;

// Appends one unit (a whole character, or a code point of one too long for a piece) to the pieces.
void add_unit(std::vector<bytes>& out, const QByteArray& unit, size_t max_bytes) {
    // A piece may be filled exactly: with a limit of 1,024, a piece of 1,022 bytes still takes a
    // unit of 2, but one of 3 starts the next piece.
    if (out.empty() || out.back().size() + size_t(unit.size()) > max_bytes)
        out.emplace_back();
    out.back().append(unit.constData(), size_t(unit.size()));
}

bytes with_prefix(std::string_view prefix, const bytes& text) {
    bytes p(prefix);
    p += text;
    return p;
}

QString stamp(std::time_t t, const char* format) {
    return QDateTime::fromSecsSinceEpoch(qint64(t)).toString(QString::fromLatin1(format));
}

} // namespace

std::vector<bytes> split_chat_text(const QString& text, size_t max_bytes) {
    std::vector<bytes> out;
    if (max_bytes < 4)
        max_bytes = 4; // room for any one code point
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, text);
    qsizetype from = 0;
    for (qsizetype to = graphemes.toNextBoundary(); to != -1 && from < text.size();
         to = graphemes.toNextBoundary()) {
        const QString cluster = text.mid(from, to - from);
        from = to;
        const QByteArray unit = cluster.toUtf8();
        if (size_t(unit.size()) <= max_bytes) {
            add_unit(out, unit, max_bytes);
            continue;
        }
        // One character longer than a piece (a letter with hundreds of marks): by code points.
        for (qsizetype i = 0; i < cluster.size();) {
            // A surrogate pair is one code point and must be converted together; its halves apart
            // would not give its UTF-8 bytes.
            const qsizetype n =
                cluster[i].isHighSurrogate() && i + 1 < cluster.size() ? 2 : 1;
            add_unit(out, cluster.mid(i, n).toUtf8(), max_bytes);
            i += n;
        }
    }
    return out;
}

std::vector<bytes> peer_chat_payloads(chat_path path, const QString& text) {
    if (path == chat_path::queued) {
        // An empty text gives no payload on this path, while the two below would return one that
        // holds the prefix alone.
        std::vector<bytes> out;
        for (const bytes& piece : split_chat_text(text))
            out.push_back(with_prefix(std::string_view("\x01\x02", 2), piece));
        return out;
    }
    const QByteArray u = text.toUtf8();
    const bytes whole(u.constData(), size_t(u.size()));
    if (path == chat_path::reliable)
        return {with_prefix(std::string_view("\x02", 1), whole)};
    // The length is given because the prefix begins with a NUL, at which a plain C string would
    // end.
    return {with_prefix(std::string_view("\x00\x01\x02", 3), whole)};
}

bytes typing_payload(bool queued) { return queued ? bytes("\x01\x01", 2) : bytes("\x01", 1); }

std::vector<bytes> network_chat_payloads(const bytes& network, const QString& text) {
    // The prefix is the same for each piece and comes on top of the piece's 1,024 bytes, so a
    // payload is longer than that by the prefix.
    bytes prefix(1, '\x02');
    put_blob(prefix, network);
    prefix.push_back('\x02');
    std::vector<bytes> out;
    for (const bytes& piece : split_chat_text(text))
        out.push_back(with_prefix(prefix, piece));
    return out;
}

QString screen_stamp(std::time_t t) { return stamp(t, "[hh:mm:ss] \t"); }

std::string log_stamp(std::time_t t) { return stamp(t, "[MM/dd hh:mm:ss] ").toStdString(); }

std::string peer_log_name(uint32_t peer_id) { return ip_to_str(peer_id) + ".txt"; }

std::string network_log_name(std::string_view name) {
    const std::string head = "net - ", tail = ".txt";
    std::string safe;
    for (char c : name) {
        // char may be signed; without the conversion the bytes of a multi-byte character would
        // count as below 0x20 and turn into "_".
        const unsigned char u = static_cast<unsigned char>(c);
        const bool reserved = std::string_view("/|\\?\"*:<>").find(c) != std::string_view::npos;
        safe.push_back(reserved || u < 0x20 || u == 0x7F ? '_' : c);
    }
    // 255 less 6 for the head and 4 for the tail leaves 245 bytes for the name.
    const size_t room = max_file_name_bytes - head.size() - tail.size();
    safe.resize(utf8_cut(safe, room));
    return head + safe + tail;
}

std::vector<announcement> announce_members(member_sets& kept, bool logged_in, bool known_and_open,
                                           const std::set<uint32_t>& members,
                                           const std::set<uint32_t>& online, uint32_t own_id) {
    std::vector<announcement> out;
    // The kept sets stay as they are while logged out, so the first pass after the login announces
    // what changed in between.
    if (!logged_in)
        return out;
    if (!known_and_open) {
        if (kept.member_mark) {
            out.push_back({announcement::you_left, 0});
            // Clearing the mark makes this a single line however often the pass runs. The sets
            // stay, so after a return only the differences are announced.
            kept.member_mark = false;
        }
        return out;
    }
    if (!kept.member_mark) {
        out.push_back({announcement::you_joined, 0});
        kept.member_mark = true;
    }
    // Compares old and new sets both ways. With members {5, 7} and online {7} kept, and now
    // members {5, 9} and online {5}, the lines are: 9 joined, 5 online, 7 offline, 7 left.
    std::set<uint32_t> m = members, on = online;
    m.erase(own_id);
    on.erase(own_id);
    for (uint32_t id : m)
        if (!kept.members.count(id))
            out.push_back({announcement::joined, id});
    for (uint32_t id : on)
        if (!kept.online.count(id))
            out.push_back({announcement::online, id});
    for (uint32_t id : kept.online)
        if (!on.count(id))
            out.push_back({announcement::offline, id});
    for (uint32_t id : kept.members)
        if (!m.count(id))
            out.push_back({announcement::left, id});
    kept.members = std::move(m);
    kept.online = std::move(on);
    return out;
}

} // namespace tv
