// The per-peer settings record: how a peer's label is built, whether it is blocked, four more
// values.
#pragma once

#include "foundation/bytes.h"

#include <cstdint>
#include <string_view>

namespace tv {

// The label type of a record not filled yet.
constexpr uint8_t label_unfilled = 4;

// One record per peer address, owned by the configuration's map; the engine and the user interface
// look records up on loop 0. The four values are the peer chat window's left, top, width, height.
struct peer_info {
    bytes text; // the name put in place of "$NICK"
    // 0 default record, 1 address, 2 nickname, 3 own format, label_unfilled: not filled yet
    uint8_t label_type = label_unfilled;
    bytes label_format; // with "$ADDR" and "$NICK" place-holders
    bool blocked = false;
    uint32_t values[4] = {0, 0, 0, 0};
    bool temporary = false; // never saved

    bool operator==(const peer_info&) const = default;
};

// Fills a record not filled yet from the default record (text, label format, blocked, the four
// values) and gives it label type 0, so that it follows the default label. False, and nothing
// changed, for a filled record.
bool fill_peer_info(peer_info& p, const peer_info& defaults);

// Record form (service <-> user interface link): text, label type, label format, blocked, four
// values.
void put_peer_info(bytes& b, const peer_info& p);
// Throws parser::err when the bytes run short. A label type above 4 becomes 0; values out of range
// (first or second negative, third non-zero outside 300..4096, fourth non-zero outside 120..4096)
// make all four 0.
peer_info get_peer_info(msg_reader& r);

// File form (one line of "peers.ini"): text, blocked, label type, label format, four values; counts
// in the compact form.
bytes peer_info_file_record(const peer_info& p);
// False when the record is short, has bytes left over, or its values are refused (first or second
// negative, third non-zero below 300, fourth non-zero below 120). A label type above 3 becomes 0.
bool parse_peer_info_file_record(std::string_view rec, peer_info& out);

// The "peers.ini" line of one record: "%08x %s\n" with the record as lower-case hexadecimal.
bytes peer_info_line(uint32_t addr, const peer_info& p);
// Parses one line without its line end; false when it is to be skipped.
bool parse_peer_info_line(std::string_view line, uint32_t& addr, peer_info& out);

} // namespace tv
