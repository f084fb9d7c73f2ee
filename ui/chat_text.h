// The chat windows' rules without widgets: how a line is cut into payloads, the payload bytes of
// each sending path, the time stamps of the history and of the log, the log file names, and the
// membership announcements of a network window. User-interface thread; no state of their own.
#pragma once

#include "foundation/bytes.h"

#include <QString>

#include <cstdint>
#include <ctime>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tv {

// Kinds of a chat line: the user's own, the peer's (or a member's), a network message, a note of
// the user interface (online, offline, joined, left).
enum class chat_kind { own = 1, peer = 2, network = 3, note = 4 };

// Text bytes in one queued chat payload.
constexpr size_t chat_piece_bytes = 1024;

// Cuts a text into UTF-8 pieces of at most max_bytes, each ending where a character does: a cut
// never splits a user-perceived character (a letter with its combining marks, an emoji sequence)
// unless that character alone is longer than max_bytes, and then it falls between code points.
// An empty text gives no piece.
std::vector<bytes> split_chat_text(const QString& text, size_t max_bytes = chat_piece_bytes);

// The payloads of one chat line to a peer, by path: the queued path (the peer takes queued
// messages: 01 02 text, one per piece), the reliable chat path (02 text, whole) and the server's
// relay (00 01 02 text, whole).
enum class chat_path { queued, reliable, server };
std::vector<bytes> peer_chat_payloads(chat_path path, const QString& text);
// The typing notice: 01 01 queued, else 01.
bytes typing_payload(bool queued);
// One network line to one member: 02, the name as a counted string, 02, then at most 1,024 bytes
// of text; one payload per piece.
std::vector<bytes> network_chat_payloads(const bytes& network, const QString& text);

// "[hh:mm:ss] \t" of the line's local time, as the history shows it.
QString screen_stamp(std::time_t t);
// "[MM/DD hh:mm:ss] " of the line's local time, as the log keeps it.
std::string log_stamp(std::time_t t);

// The log file of a peer: its dotted address and ".txt".
std::string peer_log_name(uint32_t peer_id);
// The log file of a network: "net - ", the name and ".txt", where / | \ ? " * : < > become "_".
// So that any name from the server makes one plain file name, bytes below 0x20 (NUL too) and 0x7F
// become "_" as well, and a long name is cut on a character boundary so that the whole file name
// stays within 255 bytes.
std::string network_log_name(std::string_view name);

// What a network window announces in one pass, in order: "you joined" (when its member mark was
// clear), members joined, members online, members offline, members left; ids ascending within each
// kind. The window keeps the sets and the mark the pass leaves.
struct member_sets {
    std::set<uint32_t> members, online;
    bool member_mark = true; // a new window starts as a member
};
struct announcement {
    enum kind_t { you_joined, you_left, joined, online, offline, left } kind;
    uint32_t id = 0;
    bool operator==(const announcement&) const = default;
};
// known_and_open: the network is known and not being closed. The own id is never announced.
std::vector<announcement> announce_members(member_sets& kept, bool logged_in, bool known_and_open,
                                           const std::set<uint32_t>& members,
                                           const std::set<uint32_t>& online, uint32_t own_id);

} // namespace tv
