// Field encodings of the service link and the two walkers that read and write a message from its
// one field list. Each message describes its fields once, in wire order, as a function
//     template <class S, class F> static void fields(S& m, F&& f) { f(m.id, enc::u32); ... }
// that the writer walks over a const message and the reader over a fresh one, so the two directions
// cannot disagree.
#pragma once

#include "foundation/bytes.h"
#include "foundation/peer_info.h"
#include "foundation/version.h"

#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tv::rpc {

// How one field travels. Encodings of strings and lists may carry a bound: the longest value, or
// the most elements, that a receiver takes (0: only the frame bounds it). A value is measured as
// this program holds it: text held as UTF-8 in bytes, text held as UTF-16 in units. What a reader
// does with a value over its bound is its over_bound rule; name says which field a log line means.
namespace enc {
struct u8_t {};          // one byte; wider values are cut to their low byte
struct u16_t {};         // big-endian
struct u32_t {};         // big-endian
struct u32_set_t {};     // count, then each element, ascending
struct u32_map_t {};     // count, then key and value per entry, ascending keys
struct version_t {};     // four u32: major, minor, build, revision
struct public_key_t {};  // kind 0, n, e; an empty record travels as two empty numbers
struct private_key_t {}; // kind 1 and seven numbers, of which only n ever leaves this process
struct rest_t {};        // the raw bytes to the end of the message
struct peer_keys_t {};   // address and public key record, repeated to the end of the message
struct blob {            // count of bytes, then the bytes
    uint32_t max = 0;    // bytes
    const char* name = nullptr;
};
struct wide {         // count of UTF-16 units, then the units, least significant byte first
    uint32_t max = 0; // bytes of the UTF-8 it is held as
    const char* name = nullptr;
};
struct blob_set {     // count, then each element as a blob, ascending
    uint32_t max = 0; // bytes of each element
    const char* name = nullptr;
};
struct wide_set {           // count, then each element as a wide string, in set order
    uint32_t max = 0;       // units of each element
    uint32_t max_count = 0; // elements
    const char* name = nullptr;
};
struct peer_info_t {               // text, label type, label format, blocked, four u32
    uint32_t max_label_format = 0; // bytes
    const char* name = nullptr;
};
struct peer_infos_t {              // count, then per entry the address and its record, ascending
    uint32_t max_entries = 0;      // a longer map is not taken at all
    uint32_t max_label_format = 0; // bytes; an entry over it is left out
    const char* name = nullptr;
};
inline constexpr u8_t u8;
inline constexpr u16_t u16;
inline constexpr u32_t u32;
inline constexpr u32_set_t u32_set;
inline constexpr u32_map_t u32_map;
inline constexpr version_t version;
inline constexpr peer_info_t peer_info{};
inline constexpr peer_infos_t peer_infos{};
inline constexpr public_key_t public_key;
inline constexpr private_key_t private_key;
inline constexpr rest_t rest;
inline constexpr peer_keys_t peer_keys;
} // namespace enc

using key_list = std::vector<std::pair<uint32_t, bytes>>; // peer address, public key record

// Field codecs beyond the byte-buffer ones (counts are always the 7-bit form on the link).
bytes& put_wide(bytes& b, std::string_view utf8); // count of UTF-16 units, units little-endian
std::string get_wide(msg_reader& r, uint32_t max_units = 0); // as UTF-8
bytes get_bounded_blob(msg_reader& r, uint32_t max_bytes);   // max_bytes 0: no bound

// Writes the fields it is handed to the end of a byte string.
class field_writer {
public:
    explicit field_writer(bytes& out) : m_out(out) {}
    template <class T> void operator()(const T& v, enc::u8_t) const {
        put_u8(m_out, static_cast<uint8_t>(v));
    }
    template <class T> void operator()(const T& v, enc::u16_t) const {
        put_u16(m_out, static_cast<uint16_t>(v));
    }
    template <class T> void operator()(const T& v, enc::u32_t) const {
        put_u32(m_out, static_cast<uint32_t>(v));
    }
    void operator()(const bytes& v, enc::blob) const;
    void operator()(const std::string& v, enc::wide) const;
    void operator()(const std::set<bytes>& v, enc::blob_set) const;
    void operator()(const std::set<std::u16string>& v, enc::wide_set) const;
    void operator()(const std::set<uint32_t>& v, enc::u32_set_t) const;
    void operator()(const std::map<uint32_t, uint32_t>& v, enc::u32_map_t) const;
    void operator()(const version_num& v, enc::version_t) const;
    void operator()(const tv::peer_info& v, enc::peer_info_t) const;
    void operator()(const std::map<uint32_t, tv::peer_info>& v, enc::peer_infos_t) const;
    void operator()(const bytes& record, enc::public_key_t) const;
    void operator()(const bytes& record, enc::private_key_t) const;
    void operator()(const bytes& v, enc::rest_t) const;
    void operator()(const key_list& v, enc::peer_keys_t) const;

private:
    bytes& m_out;
};

// What a reader does with a string or list over the bound its encoding names.
enum class over_bound {
    refuse,    // the message is malformed: parser::err, before anything is allocated for the value
    keep,      // the field is read past and keeps the value it had, with a (throttled) log line; a
               // per-peer map leaves out only the entries over their bound
    unchecked, // taken whatever its size (a first pass that only checks that a record reads)
};

struct read_rules {
    over_bound bounds = over_bound::refuse;
    // A private key record of kind 1 with n and d only, as older services write it inside a
    // configuration record.
    bool short_private_key = false;
};

// Reads the fields it is handed, in the order it is handed them; throws parser::err on a field that
// runs past the end, a count beyond the bytes present, or a set or map out of order.
class field_reader {
public:
    explicit field_reader(msg_reader& in, read_rules rules = {}) : m_in(in), m_rules(rules) {}
    template <class T> void operator()(T& v, enc::u8_t) const { v = static_cast<T>(get_u8(m_in)); }
    template <class T> void operator()(T& v, enc::u16_t) const {
        v = static_cast<T>(get_u16(m_in));
    }
    template <class T> void operator()(T& v, enc::u32_t) const {
        v = static_cast<T>(get_u32(m_in));
    }
    void operator()(bytes& v, enc::blob e) const;
    void operator()(std::string& v, enc::wide e) const;
    void operator()(std::set<bytes>& v, enc::blob_set e) const;
    void operator()(std::set<std::u16string>& v, enc::wide_set e) const;
    void operator()(std::set<uint32_t>& v, enc::u32_set_t) const;
    void operator()(std::map<uint32_t, uint32_t>& v, enc::u32_map_t) const;
    void operator()(version_num& v, enc::version_t) const;
    void operator()(tv::peer_info& v, enc::peer_info_t e) const;
    void operator()(std::map<uint32_t, tv::peer_info>& v, enc::peer_infos_t e) const;
    void operator()(bytes& record, enc::public_key_t) const;
    void operator()(bytes& record, enc::private_key_t) const;
    void operator()(bytes& v, enc::rest_t) const;
    void operator()(key_list& v, enc::peer_keys_t) const;

private:
    // False when a value measured n is over the bound max (0: none): refused by a throw, or, when
    // kept, false with a log line naming the field.
    bool within(size_t n, uint32_t max, const char* name) const;

    msg_reader& m_in;
    read_rules m_rules;
};

// Puts the length word in front of an opcode and its fields.
bytes frame(std::string_view body);
// Checks a whole message (length word included) and returns a reader behind the opcode.
// Throws parser::err for a message shorter than 5 bytes or whose length word disagrees.
uint8_t open_message(std::string_view msg, msg_reader& fields);

// A message type: its opcode and its field list. One that sets admits_more = true is read without
// looking at what follows its last field; every other one must end there.
template <class M>
concept link_message = requires(M& m, const M& c, msg_reader& r, bytes& b) {
    { M::opcode } -> std::convertible_to<uint8_t>;
    M::fields(m, field_reader(r));
    M::fields(c, field_writer(b));
};

template <link_message M> constexpr bool admits_more() {
    if constexpr (requires { M::admits_more; })
        return M::admits_more;
    else
        return false;
}

// The whole message, length word included.
template <link_message M> bytes encode(const M& m) {
    bytes b;
    put_u8(b, M::opcode);
    M::fields(m, field_writer(b));
    return frame(b);
}

// Reads a whole message that must carry M's opcode.
template <link_message M> M decode(std::string_view msg) {
    msg_reader r{{}};
    if (open_message(msg, r) != M::opcode)
        throw parser::err{};
    M m{};
    M::fields(m, field_reader(r));
    if constexpr (!admits_more<M>())
        if (!r.at_end())
            throw parser::err{};
    return m;
}

// A family of messages that travel the same way and are told apart by their opcodes.
template <link_message... M> struct one_of {
    using value = std::variant<M...>;
    static constexpr bool has(uint8_t opcode) { return ((M::opcode == opcode) || ...); }
    static value decode(std::string_view msg) {
        msg_reader r{{}};
        uint8_t opcode = open_message(msg, r);
        std::optional<value> out;
        bool known = ((M::opcode == opcode && (out.emplace(rpc::decode<M>(msg)), true)) || ...);
        if (!known)
            throw parser::err{};
        return std::move(*out);
    }
    static bytes encode(const value& v) {
        return std::visit([](const auto& m) { return rpc::encode(m); }, v);
    }
};

} // namespace tv::rpc
