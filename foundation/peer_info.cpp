// Record and file forms of the per-peer settings record.
#include "foundation/peer_info.h"

#include "foundation/config_key.h"
#include "foundation/text.h"

#include <cstdio>

namespace tv {

namespace {

// The casts make 0x80000000 and above count as negative. Zero passes for the third and fourth
// value, while 299 and 119 are refused.
bool values_refused_in_file(const uint32_t v[4]) {
    return static_cast<int32_t>(v[0]) < 0 || static_cast<int32_t>(v[1]) < 0 ||
           (v[2] != 0 && v[2] < 300) || (v[3] != 0 && v[3] < 120);
}

// Adds the upper limit of 4096 that the file check does not have: a width of 5000 loads from a
// file but is refused here.
bool values_refused_in_record(const uint32_t v[4]) {
    return static_cast<int32_t>(v[0]) < 0 || static_cast<int32_t>(v[1]) < 0 ||
           (v[2] != 0 && (v[2] < 300 || v[2] > 4096)) || (v[3] != 0 && (v[3] < 120 || v[3] > 4096));
}

} // namespace

bool fill_peer_info(peer_info& p, const peer_info& defaults) {
    // The label type is the only mark of an unfilled record. It becomes 0 below, so a second call
    // changes nothing.
    if (p.label_type != label_unfilled)
        return false;
    p.text = defaults.text;
    p.label_format = defaults.label_format;
    p.blocked = defaults.blocked;
    for (int i = 0; i < 4; ++i)
        p.values[i] = defaults.values[i];
    p.label_type = 0;
    return true;
}

// The field order must match get_peer_info. The file form puts blocked before the label type, so
// neither reader can take the other's bytes. The temporary flag is not carried.
void put_peer_info(bytes& b, const peer_info& p) {
    put_blob(b, p.text);
    put_u8(b, p.label_type);
    put_blob(b, p.label_format);
    put_u8(b, p.blocked ? 1 : 0);
    for (uint32_t v : p.values)
        put_u32(b, v);
}

peer_info get_peer_info(msg_reader& r) {
    peer_info p;
    get_blob(r, p.text);
    get_u8(r, p.label_type);
    get_blob(r, p.label_format);
    p.blocked = get_u8(r) != 0;
    for (uint32_t& v : p.values)
        get_u32(r, v);
    // label_unfilled (4) is kept, so the receiver can still hand the record to fill_peer_info.
    if (p.label_type > 4)
        p.label_type = 0;
    // One refused value clears all four, so a position is never kept with a size that was dropped.
    if (values_refused_in_record(p.values))
        p.values[0] = p.values[1] = p.values[2] = p.values[3] = 0;
    return p;
}

bytes peer_info_file_record(const peer_info& p) {
    // Must be open before the first put_blob; the parser opens the same scope, so both sides agree
    // on how counts are written.
    count_form_scope form(true);
    bytes b;
    put_blob(b, p.text);
    put_u8(b, p.blocked ? 1 : 0);
    put_u8(b, p.label_type);
    put_blob(b, p.label_format);
    for (uint32_t v : p.values)
        put_u32(b, v);
    return b;
}

bool parse_peer_info_file_record(std::string_view rec, peer_info& out) {
    count_form_scope form(true);
    // Parsing goes into a local record, so out stays untouched on every false return.
    peer_info p;
    try {
        msg_reader r(rec);
        get_blob(r, p.text);
        p.blocked = get_u8(r) != 0;
        get_u8(r, p.label_type);
        get_blob(r, p.label_format);
        for (uint32_t& v : p.values)
            get_u32(r, v);
        if (!r.at_end())
            return false;
    } catch (const parser::err&) {
        return false;
    }
    if (values_refused_in_file(p.values))
        return false;
    // Unlike the link form, 4 also becomes 0 here: a record saved unfilled comes back following
    // the default label.
    if (p.label_type > 3)
        p.label_type = 0;
    p.temporary = false;
    out = std::move(p);
    return true;
}

bytes peer_info_line(uint32_t addr, const peer_info& p) {
    char head[16];
    // Eight digits, the space and the terminator take 10 of the 16 bytes; 0x0a000001 gives
    // "0a000001 ".
    std::snprintf(head, sizeof head, "%08x ", addr);
    return head + hex_str(peer_info_file_record(p)) + "\n";
}

bool parse_peer_info_line(std::string_view line, uint32_t& addr, peer_info& out) {
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
        line.remove_prefix(1);
    if (line.empty() || line.front() == '#')
        return false;
    size_t sp = line.find_first_of(" \t");
    if (sp == std::string_view::npos)
        return false;
    std::string_view key = line.substr(0, sp);
    std::string_view value = line.substr(line.find_first_not_of(" \t", sp) == std::string_view::npos
                                             ? line.size()
                                             : line.find_first_not_of(" \t", sp));
    uint32_t a;
    bytes rec;
    if (value.empty() || !parse_key_number(16, key, 0xFFFFFFFFu, a) || !hex_decode(value, rec))
        return false;
    if (!parse_peer_info_file_record(rec, out))
        return false;
    // Set last, so a skipped line changes neither addr nor out.
    addr = a;
    return true;
}

} // namespace tv
