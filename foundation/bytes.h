// Byte strings and the one family of big-endian encoders every message, record and key uses.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tv {

// A growable byte string; the same type holds UTF-8 text.
using bytes = std::string;

// Thrown by every decoder when the bytes run out or a count is malformed.
struct parser {
    struct err {};
};

// Count form: true = 7-bit groups (the normal form), false = two big-endian bytes of the low 16
// bits. Per thread, so that the rare old-form decodes (server key file, migration, key fingerprint)
// never change the form of messages that another thread encodes meanwhile. Changed only through
// count_form_scope.
extern thread_local bool compact_counts;

// Clears (or sets) compact_counts for its lifetime and restores the previous value on every exit,
// including a decoder throwing.
class count_form_scope {
public:
    explicit count_form_scope(bool compact) : m_saved(compact_counts) { compact_counts = compact; }
    ~count_form_scope() { compact_counts = m_saved; }
    count_form_scope(const count_form_scope&) = delete;
    count_form_scope& operator=(const count_form_scope&) = delete;

private:
    bool m_saved;
};

// A read cursor over a borrowed buffer; the buffer must outlive the reader.
class msg_reader {
public:
    explicit msg_reader(std::string_view buf) : m_buf(buf) {}
    uint32_t pos() const { return m_pos; }
    uint32_t remaining() const { return static_cast<uint32_t>(m_buf.size()) - m_pos; }
    bool at_end() const { return m_pos == m_buf.size(); }
    std::string_view buffer() const { return m_buf; }
    // Consumes n raw bytes; throws parser::err (position unchanged) when fewer remain.
    std::string_view take(uint32_t n);
    void skip(uint32_t n) { take(n); }

private:
    std::string_view m_buf;
    uint32_t m_pos = 0;
};

bytes& put_u8(bytes& b, uint8_t v);
bytes& put_u16(bytes& b, uint16_t v);
bytes& put_u32(bytes& b, uint32_t v);
bytes& put_count(bytes& b, uint32_t v);
bytes& put_blob(bytes& b, std::string_view v);
template <class List> bytes& put_str_list(bytes& b, const List& l) {
    put_count(b, static_cast<uint32_t>(l.size()));
    for (const auto& s : l)
        put_blob(b, s);
    return b;
}

msg_reader& get_u8(msg_reader& r, uint8_t& v);
msg_reader& get_u16(msg_reader& r, uint16_t& v);
msg_reader& get_u32(msg_reader& r, uint32_t& v);
msg_reader& get_count(msg_reader& r, uint32_t& v);
msg_reader& get_blob(msg_reader& r, bytes& v);

// Value-returning forms for callers that read field by field.
inline uint8_t get_u8(msg_reader& r) {
    uint8_t v;
    get_u8(r, v);
    return v;
}
inline uint16_t get_u16(msg_reader& r) {
    uint16_t v;
    get_u16(r, v);
    return v;
}
inline uint32_t get_u32(msg_reader& r) {
    uint32_t v;
    get_u32(r, v);
    return v;
}
inline uint32_t get_count(msg_reader& r) {
    uint32_t v;
    get_count(r, v);
    return v;
}
inline bytes get_blob(msg_reader& r) {
    bytes v;
    get_blob(r, v);
    return v;
}

// Big-endian loads and stores on raw memory (no bounds check: callers have checked the length).
inline uint16_t load_be16(const void* p) {
    auto* c = static_cast<const uint8_t*>(p);
    return static_cast<uint16_t>(c[0] << 8 | c[1]);
}
inline uint32_t load_be32(const void* p) {
    auto* c = static_cast<const uint8_t*>(p);
    return uint32_t(c[0]) << 24 | uint32_t(c[1]) << 16 | uint32_t(c[2]) << 8 | c[3];
}
inline void store_be16(void* p, uint16_t v) {
    auto* c = static_cast<uint8_t*>(p);
    c[0] = uint8_t(v >> 8);
    c[1] = uint8_t(v);
}
inline void store_be32(void* p, uint32_t v) {
    auto* c = static_cast<uint8_t*>(p);
    c[0] = uint8_t(v >> 24);
    c[1] = uint8_t(v >> 16);
    c[2] = uint8_t(v >> 8);
    c[3] = uint8_t(v);
}

} // namespace tv
