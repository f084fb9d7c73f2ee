// The service link's field encodings, written and read.
#include "shell/rpc_fields.h"

#include "foundation/log_throttle.h"
#include "foundation/clock.h"
#include "foundation/log.h"
#include "foundation/text.h"

#include <algorithm>

namespace tv::rpc {

namespace {

// The count is in UTF-16 units, not bytes or characters: a surrogate pair counts as two. Units go
// low byte first, so U+20AC is sent as AC 20.
void put_units(bytes& b, std::u16string_view w) {
    put_count(b, static_cast<uint32_t>(w.size()));
    for (char16_t u : w) {
        b.push_back(static_cast<char>(u & 0xff));
        b.push_back(static_cast<char>(u >> 8));
    }
}

std::u16string get_units(msg_reader& r, uint32_t max_units) {
    uint32_t n = get_count(r);
    // Dividing the remaining bytes instead of doubling n keeps a huge count from wrapping, and the
    // test comes before the string is allocated. With 7 bytes left, 3 units pass and 4 are
    // refused. A max_units of 0 means no bound.
    if (n > r.remaining() / 2 || (max_units != 0 && n > max_units))
        throw parser::err{};
    std::string_view raw = r.take(n * 2);
    std::u16string w(n, u'\0');
    for (uint32_t i = 0; i < n; ++i)
        w[i] = static_cast<char16_t>(uint8_t(raw[2 * i]) | uint8_t(raw[2 * i + 1]) << 8);
    return w;
}

// A key record read off the stream whole: the kind byte, then `numbers` counted numbers.
bytes get_key(msg_reader& r, uint8_t kind, int numbers) {
    // Taken before the kind byte, so the returned record includes it and can be written out again
    // as it stands.
    uint32_t start = r.pos();
    if (get_u8(r) != kind)
        throw parser::err{};
    // The numbers are read only to find where the record ends, as it has no length of its own;
    // their values are dropped here.
    for (int i = 0; i < numbers; ++i)
        get_blob(r);
    return bytes(r.buffer().substr(start, r.pos() - start));
}

} // namespace

bytes& put_wide(bytes& b, std::string_view utf8) {
    put_units(b, utf8_to_wide(utf8));
    return b;
}

// The bound counts UTF-16 units on the wire, not bytes of the UTF-8 result, which can be longer.
std::string get_wide(msg_reader& r, uint32_t max_units) {
    return wide_to_utf8(get_units(r, max_units));
}

// The count is checked before any payload is taken; a max_bytes of 0 means no bound.
bytes get_bounded_blob(msg_reader& r, uint32_t max_bytes) {
    uint32_t n = get_count(r);
    if (max_bytes != 0 && n > max_bytes)
        throw parser::err{};
    return bytes(r.take(n));
}

// ---- Writing ----

void field_writer::operator()(const bytes& v, enc::blob) const { put_blob(m_out, v); }

void field_writer::operator()(const std::string& v, enc::wide) const { put_wide(m_out, v); }

void field_writer::operator()(const std::set<bytes>& v, enc::blob_set) const {
    put_str_list(m_out, v);
}

void field_writer::operator()(const std::set<std::u16string>& v, enc::wide_set) const {
    put_count(m_out, static_cast<uint32_t>(v.size()));
    for (const auto& w : v)
        put_units(m_out, w);
}

// The set's ascending order is part of the format: the reader refuses a value that is not greater
// than the one before it.
void field_writer::operator()(const std::set<uint32_t>& v, enc::u32_set_t) const {
    put_count(m_out, static_cast<uint32_t>(v.size()));
    for (uint32_t e : v)
        put_u32(m_out, e);
}

void field_writer::operator()(const std::map<uint32_t, uint32_t>& v, enc::u32_map_t) const {
    put_count(m_out, static_cast<uint32_t>(v.size()));
    for (auto& [k, e] : v) {
        put_u32(m_out, k);
        put_u32(m_out, e);
    }
}

void field_writer::operator()(const version_num& v, enc::version_t) const { put_version(m_out, v); }

void field_writer::operator()(const tv::peer_info& v, enc::peer_info_t) const {
    put_peer_info(m_out, v);
}

void field_writer::operator()(const std::map<uint32_t, tv::peer_info>& v, enc::peer_infos_t) const {
    put_count(m_out, static_cast<uint32_t>(v.size()));
    for (auto& [addr, p] : v) {
        put_u32(m_out, addr);
        put_peer_info(m_out, p);
    }
}

// A configuration without a key still sends a record of the right layout (two empty numbers); it
// reads back as no key.
void field_writer::operator()(const bytes& record, enc::public_key_t) const {
    // A stored record already holds its kind byte and counts, so it is appended without a length
    // in front.
    if (record.empty()) {
        put_u8(m_out, 0);
        put_blob(m_out, {});
        put_blob(m_out, {});
    } else {
        m_out += record;
    }
}

// The private numbers stay in the process that holds them: the modulus, then d, p, q, dmp1, dmq1
// and iqmp all empty, so that a reader that takes all seven numbers stays in step.
void field_writer::operator()(const bytes& record, enc::private_key_t) const {
    // Stays empty when the record is empty, malformed or of another kind; the field is still
    // written in full, so the fields after it keep their places.
    bytes n;
    try {
        msg_reader r(record);
        if (get_u8(r) == 1)
            n = get_blob(r);
    } catch (const parser::err&) {
    }
    put_u8(m_out, 1);
    put_blob(m_out, n);
    for (int i = 0; i < 6; ++i)
        put_blob(m_out, {});
}

// No length is written and the reader takes all that is left, so this can only be the last field
// of a message.
void field_writer::operator()(const bytes& v, enc::rest_t) const { m_out += v; }

// There is no count: the reader goes on until the message ends, so nothing may follow this list.
void field_writer::operator()(const key_list& v, enc::peer_keys_t) const {
    for (auto& [addr, key] : v) {
        put_u32(m_out, addr);
        (*this)(key, enc::public_key);
    }
}

// ---- Reading ----

namespace {
log_throttle g_log_over_bound{4};
} // namespace

// True means the caller may store the value. False means it must leave its target as it was,
// having already read the field past. Under the refuse rule an excess throws instead. The limit
// itself is allowed: with max 64, 64 passes and 65 does not.
bool field_reader::within(size_t n, uint32_t max, const char* name) const {
    if (max == 0 || n <= max || m_rules.bounds == over_bound::unchecked)
        return true;
    if (m_rules.bounds == over_bound::refuse)
        throw parser::err{};
    // The throttle decides only whether a line is logged; the value is dropped either way.
    if (auto v = g_log_over_bound.allow(clock_ms())) {
        log_printf("rpc: %s of %zu not taken: over its limit of %u\n", name ? name : "a field", n,
                   max);
        log_held("rpc: ", v.held);
    }
    return false;
}

void field_reader::operator()(bytes& v, enc::blob e) const {
    // Under the refuse rule the bound is tested before the payload is taken. Otherwise the payload
    // is consumed first, so that dropping an oversized value still leaves the reader at the next
    // field.
    uint32_t n = get_count(m_in);
    if (m_rules.bounds == over_bound::refuse)
        within(n, e.max, e.name);
    std::string_view raw = m_in.take(n);
    if (within(n, e.max, e.name))
        v.assign(raw.data(), raw.size());
}

void field_reader::operator()(std::string& v, enc::wide e) const {
    // Every unit is at least one byte of UTF-8: more units than the bound is over it.
    std::u16string w = get_units(m_in, m_rules.bounds == over_bound::refuse ? e.max : 0);
    // The bound applies to UTF-8 bytes, so the unit count alone cannot settle it: with a bound of
    // 4, three euro signs are 3 units but 9 bytes.
    std::string text = wide_to_utf8(w);
    if (within(text.size(), e.max, e.name))
        v = std::move(text);
}

void field_reader::operator()(std::set<bytes>& v, enc::blob_set e) const {
    uint32_t n = get_count(m_in);
    // An element takes at least one byte for its own count, so a larger n cannot be true and is
    // refused before the loop.
    if (n > m_in.remaining())
        throw parser::err{};
    std::set<bytes> s;
    size_t longest = 0;
    for (uint32_t i = 0; i < n; ++i) {
        bytes one = get_bounded_blob(m_in, m_rules.bounds == over_bound::refuse ? e.max : 0);
        // The writer walks an ordered set: anything else is a repeated or misplaced element.
        if (!s.empty() && one <= *s.rbegin())
            throw parser::err{};
        longest = std::max(longest, one.size());
        s.insert(s.end(), std::move(one));
    }
    // One element over the bound drops the whole set, not just that element, and v keeps its
    // former contents.
    if (within(longest, e.max, e.name))
        v = std::move(s);
}

// Unlike the other sets, order is not checked and repeated elements merge. The element bound is in
// UTF-16 units here, not UTF-8 bytes.
void field_reader::operator()(std::set<std::u16string>& v, enc::wide_set e) const {
    uint32_t n = get_count(m_in);
    if (n > m_in.remaining())
        throw parser::err{};
    if (m_rules.bounds == over_bound::refuse)
        within(n, e.max_count, e.name);
    std::set<std::u16string> s;
    size_t longest = 0;
    for (uint32_t i = 0; i < n; ++i) {
        std::u16string one = get_units(m_in, m_rules.bounds == over_bound::refuse ? e.max : 0);
        longest = std::max(longest, one.size());
        s.insert(std::move(one));
    }
    // The count tested is the one sent, which can exceed s.size() when elements repeat.
    if (within(n, e.max_count, e.name) && within(longest, e.max, e.name))
        v = std::move(s);
}

void field_reader::operator()(std::set<uint32_t>& v, enc::u32_set_t) const {
    uint32_t n = get_count(m_in);
    // Elements are four bytes wide: with 10 bytes left, at most 2 can follow.
    if (n > m_in.remaining() / 4)
        throw parser::err{};
    std::set<uint32_t> s;
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t e = get_u32(m_in);
        if (!s.empty() && e <= *s.rbegin())
            throw parser::err{};
        s.insert(s.end(), e);
    }
    v = std::move(s);
}

void field_reader::operator()(std::map<uint32_t, uint32_t>& v, enc::u32_map_t) const {
    uint32_t n = get_count(m_in);
    if (n > m_in.remaining() / 8)
        throw parser::err{};
    std::map<uint32_t, uint32_t> m;
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t k = get_u32(m_in);
        uint32_t e = get_u32(m_in);
        // Keys must strictly ascend, which rules out duplicates and makes the insertion hint at
        // the end correct.
        if (!m.empty() && k <= m.rbegin()->first)
            throw parser::err{};
        m.emplace_hint(m.end(), k, e);
    }
    v = std::move(m);
}

void field_reader::operator()(version_num& v, enc::version_t) const { get_version(m_in, v); }

void field_reader::operator()(tv::peer_info& v, enc::peer_info_t e) const {
    tv::peer_info p = get_peer_info(m_in);
    // A label format over its limit rejects the whole record, so v is never a mix of old and new
    // fields.
    if (within(p.label_format.size(), e.max_label_format, e.name))
        v = std::move(p);
}

void field_reader::operator()(std::map<uint32_t, tv::peer_info>& v, enc::peer_infos_t e) const {
    uint32_t n = get_count(m_in);
    // A loose lower bound: the address alone takes four bytes, and the peer record comes on top.
    if (n > m_in.remaining() / 4)
        throw parser::err{};
    if (m_rules.bounds == over_bound::refuse)
        within(n, e.max_entries, e.name);
    std::map<uint32_t, tv::peer_info> m;
    // Kept apart from the map because entries with an oversized label format are not inserted. If
    // address 5 is dropped that way, a second 5 must still be refused.
    uint32_t last = 0;
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t addr = get_u32(m_in);
        tv::peer_info p = get_peer_info(m_in);
        if (i != 0 && addr <= last)
            throw parser::err{};
        last = addr;
        // Only the offending entry is left out here; the rest of the map is still taken.
        if (within(p.label_format.size(), e.max_label_format, e.name))
            m.emplace_hint(m.end(), addr, std::move(p));
    }
    if (within(n, e.max_entries, e.name))
        v = std::move(m);
}

void field_reader::operator()(bytes& record, enc::public_key_t) const {
    record = get_key(m_in, 0, 2);
    // Three bytes are the kind byte and one count byte for each empty number.
    if (record.size() == 3) // two empty numbers: no key
        record.clear();
}

void field_reader::operator()(bytes& record, enc::private_key_t) const {
    // The short form has two numbers after the kind byte, the full form seven. The rule must match
    // the sender, or the following fields are read from the wrong place.
    record = get_key(m_in, 1, m_rules.short_private_key ? 2 : 7);
}

void field_reader::operator()(bytes& v, enc::rest_t) const {
    v = bytes(m_in.take(m_in.remaining()));
}

void field_reader::operator()(key_list& v, enc::peer_keys_t) const {
    // Built aside, so that an error partway through leaves v untouched.
    key_list out;
    while (!m_in.at_end()) {
        uint32_t addr = get_u32(m_in);
        out.emplace_back(addr, get_key(m_in, 0, 2));
    }
    v = std::move(out);
}

// ---- Framing ----

bytes frame(std::string_view body) {
    // The length word does not count itself: a 10-byte body gives a 14-byte frame.
    bytes out;
    put_u32(out, static_cast<uint32_t>(body.size()));
    out += body;
    return out;
}

uint8_t open_message(std::string_view msg, msg_reader& fields) {
    // The smallest message is four length bytes and an opcode. The size test comes first so that
    // the length word is not read past the end. The message must be exactly one frame: 12 bytes
    // must announce 8.
    if (msg.size() < 5 || load_be32(msg.data()) != msg.size() - 4)
        throw parser::err{};
    // The reader covers the whole message, so its positions count from the length word; skipping 5
    // puts it on the first field.
    fields = msg_reader(msg);
    fields.skip(5);
    return static_cast<uint8_t>(msg[4]);
}

} // namespace tv::rpc
