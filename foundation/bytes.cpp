// Big-endian integers, 7-bit-group counts and blobs over byte strings.
#include "foundation/bytes.h"

namespace tv {

thread_local bool compact_counts = true;

std::string_view msg_reader::take(uint32_t n) {
    if (remaining() < n)
        throw parser::err{};
    auto v = m_buf.substr(m_pos, n);
    m_pos += n;
    return v;
}

bytes& put_u8(bytes& b, uint8_t v) {
    b.push_back(static_cast<char>(v));
    return b;
}

bytes& put_u16(bytes& b, uint16_t v) {
    char c[2];
    store_be16(c, v);
    b.append(c, 2);
    return b;
}

bytes& put_u32(bytes& b, uint32_t v) {
    char c[4];
    store_be32(c, v);
    b.append(c, 4);
    return b;
}

bytes& put_count(bytes& b, uint32_t v) {
    if (!compact_counts)
        return put_u16(b, static_cast<uint16_t>(v));
    do {
        uint8_t g = v & 0x7f;
        if (v > 127)
            g |= 0x80;
        b.push_back(static_cast<char>(g));
        v >>= 7;
    } while (v != 0);
    return b;
}

bytes& put_blob(bytes& b, std::string_view v) {
    put_count(b, static_cast<uint32_t>(v.size()));
    b.append(v);
    return b;
}

msg_reader& get_u8(msg_reader& r, uint8_t& v) {
    v = static_cast<uint8_t>(r.take(1)[0]);
    return r;
}

msg_reader& get_u16(msg_reader& r, uint16_t& v) {
    v = load_be16(r.take(2).data());
    return r;
}

msg_reader& get_u32(msg_reader& r, uint32_t& v) {
    v = load_be32(r.take(4).data());
    return r;
}

msg_reader& get_count(msg_reader& r, uint32_t& v) {
    if (!compact_counts) {
        uint16_t s;
        get_u16(r, s);
        v = s;
        return r;
    }
    // Groups are consumed until one without the continuation bit, as the writer made them; only the
    // first five are accumulated, so a hostile run of 0x80 bytes never shifts past 31 bits.
    uint32_t result = 0;
    unsigned groups = 0;
    uint8_t g;
    do {
        get_u8(r, g);
        if (groups < 5) {
            result |= uint32_t(g & 0x7f) << (7 * groups);
            ++groups;
        }
    } while ((g & 0x80) != 0);
    // At most four groups (28 bits) are valid; a longer count stays consumed.
    if (groups > 4)
        throw parser::err{};
    v = result;
    return r;
}

msg_reader& get_blob(msg_reader& r, bytes& v) {
    uint32_t n;
    get_count(r, n);
    auto s = r.take(n);
    v.assign(s.data(), s.size());
    return r;
}

} // namespace tv
