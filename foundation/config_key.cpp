// Text forms of the configuration keys, by kind.
#include "foundation/config_key.h"

#include "foundation/config.h"

#include <charconv>
#include <cstdio>

namespace tv {

namespace {

// Turns configuration values into text and back by switching on a key's kind and casting the
// untyped field pointer to the type which that kind implies, so the kind and the field behind the
// pointer must agree. Reading checks the text before it stores a number; for a 32-bit key it also
// records in the flags which form matched, and writing later picks its format from those flags.
// Keys without a field go through the setter and getter callbacks instead.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
    std::string o;
    size_t i = 0;
    // The search resumes after the match in s, so inserted text is never scanned again. The
    // searched text must not be empty, or i would stop advancing.
    for (size_t p; (p = s.find(from, i)) != std::string::npos; i = p + from.size())
        o.append(s, i, p - i).append(to);
    o.append(s, i);
    s = std::move(o);
}

// The base comes from the registered forms, and there is no decimal fallback as in the 32-bit
// case: with key_hex, "10" is 16.
bool read_unsigned(key_desc& k, std::string_view v, uint64_t max, uint32_t& out) {
    return parse_key_number((k.forms & key_hex) ? 16 : 10, v, max, out);
}

} // namespace

bool parse_key_number(int base, std::string_view s, uint64_t max, uint32_t& out) {
    // A bare "0x" is too short to be stripped, so its x is refused by the digit check below.
    if (base == 16 && s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X'))
        s.remove_prefix(2);
    if (s.empty())
        return false;
    for (char c : s) {
        bool digit = c >= '0' && c <= '9';
        bool hex_letter = (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!digit && !(base == 16 && hex_letter))
            return false;
    }
    uint64_t v = 0;
    // Parsing into 64 bits lets a value just above the limit be seen and refused instead of
    // wrapping: "256" with max 0xFF fails and leaves out untouched.
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
    if (ec != std::errc() || p != s.data() + s.size() || v > max)
        return false;
    out = static_cast<uint32_t>(v);
    return true;
}

std::string utf8_clean(std::string_view s) { return wide_to_utf8(utf8_to_wide(s)); }

std::string unescape_crlf(std::string_view s) {
    std::string o(s);
    // A CR put in by the first pass stands between its neighbours, so it cannot create a new \n
    // pair for the second.
    replace_all(o, "\\r", "\r");
    replace_all(o, "\\n", "\n");
    return o;
}

bool key_read_value(key_desc& k, std::string_view v) {
    switch (k.kind) {
    case kind_bool:
        if (v != "0" && v != "1")
            return false;
        *static_cast<bool*>(k.field) = v == "1";
        return true;
    case kind_u8: {
        uint32_t x;
        if (!read_unsigned(k, v, 0xFF, x))
            return false;
        *static_cast<uint8_t*>(k.field) = static_cast<uint8_t>(x);
        return true;
    }
    case kind_u16: {
        uint32_t x;
        if (!read_unsigned(k, v, 0xFFFF, x))
            return false;
        *static_cast<uint16_t*>(k.field) = static_cast<uint16_t>(x);
        return true;
    }
    case kind_u32: {
        uint32_t x;
        uint32_t form;
        // The order decides ambiguous text: on a key_hex key "100" is 256. Decimal is reached
        // there only when hex fails, as with "4294967295", whose ten digits overflow 32 bits as
        // hex.
        if ((k.forms & key_dotted) && str_to_ip(v, x))
            form = key_dotted;
        else if ((k.forms & key_hex) && parse_key_number(16, v, 0xFFFFFFFFu, x))
            form = key_hex;
        else if (parse_key_number(10, v, 0xFFFFFFFFu, x))
            form = 0;
        else
            return false;
        *static_cast<uint32_t*>(k.field) = x;
        // The assignment keeps only the form and key_seen, so a key_no_save key is left out, as it
        // would lose that flag.
        if (!(k.flags & key_no_save))
            k.flags = form | (k.flags & key_seen);
        return true;
    }
    case kind_status:
    case kind_text:
        *static_cast<std::string*>(k.field) = std::string(v);
        return true;
    case kind_wide:
        // Without a field the setter gets the cleaned text and decides the result, whereas a
        // callback key below gets the text as it was read.
        if (k.field == nullptr)
            return k.setter != nullptr && k.setter(*k.context, utf8_clean(v));
        *static_cast<std::string*>(k.field) = utf8_clean(v);
        return true;
    case kind_version:
        return ver_parse(v, *static_cast<version_num*>(k.field));
    case kind_callback:
        return k.setter != nullptr && k.setter(*k.context, v);
    }
    return false;
}

std::string key_value_text(const key_desc& k) {
    char buf[32];
    switch (k.kind) {
    case kind_bool:
        return *static_cast<const bool*>(k.field) ? "1" : "0";
    case kind_u8:
        // Reading goes by forms but this goes by flags, which reading leaves alone for this kind.
        // Both need key_hex for the text to read back as the same value.
        std::snprintf(buf, sizeof buf, (k.flags & key_hex) ? "%02x" : "%u",
                      *static_cast<const uint8_t*>(k.field));
        return buf;
    case kind_u16:
        std::snprintf(buf, sizeof buf, (k.flags & key_hex) ? "%04x" : "%u",
                      *static_cast<const uint16_t*>(k.field));
        return buf;
    case kind_u32: {
        uint32_t x = *static_cast<const uint32_t*>(k.field);
        if (k.flags & key_hex) {
            std::snprintf(buf, sizeof buf, "%08x", x);
            return buf;
        }
        if (k.flags & key_dotted)
            return ip_to_str(x);
        std::snprintf(buf, sizeof buf, "%u", x);
        return buf;
    }
    case kind_status:
    case kind_text:
        return escape_crlf(*static_cast<const std::string*>(k.field));
    case kind_wide: {
        // A key without a field is asked for index 0 only, and the getter's result is ignored;
        // with no getter the text is empty.
        if (k.field != nullptr)
            return escape_crlf(*static_cast<const std::string*>(k.field));
        std::string out;
        if (k.getter != nullptr)
            k.getter(*k.context, 0, out);
        return escape_crlf(out);
    }
    case kind_version:
        return ver_format(*static_cast<const version_num*>(k.field));
    }
    return {};
}

} // namespace tv
