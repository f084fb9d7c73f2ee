// Text forms of the configuration keys, by kind.
#include "foundation/config_key.h"

#include "foundation/config.h"
#include "foundation/config_text.h"

#include <cstdio>

namespace tv {

namespace {

void replace_all(std::string& s, std::string_view from, std::string_view to) {
    std::string o;
    size_t i = 0;
    for (size_t p; (p = s.find(from, i)) != std::string::npos; i = p + from.size())
        o.append(s, i, p - i).append(to);
    o.append(s, i);
    s = std::move(o);
}

bool read_unsigned(key_desc& k, std::string_view v, uint64_t max, uint32_t& out) {
    if (k.forms & key_hex)
        return cfgtxt::parse_hex(v, max, out);
    return cfgtxt::parse_dec(v, max, out);
}

} // namespace

std::string unescape_crlf(std::string_view s) {
    std::string o(s);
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
        if ((k.forms & key_dotted) && cfgtxt::str_to_ip(v, x))
            form = key_dotted;
        else if ((k.forms & key_hex) && cfgtxt::parse_hex(v, 0xFFFFFFFFu, x))
            form = key_hex;
        else if (cfgtxt::parse_dec(v, 0xFFFFFFFFu, x))
            form = 0;
        else
            return false;
        *static_cast<uint32_t*>(k.field) = x;
        if (!(k.flags & key_no_save))
            k.flags = form | (k.flags & key_seen);
        return true;
    }
    case kind_status:
    case kind_text:
        *static_cast<std::string*>(k.field) = std::string(v);
        return true;
    case kind_wide:
        if (k.field == nullptr)
            return k.setter != nullptr && k.setter(*k.context, cfgtxt::utf8_clean(v));
        *static_cast<std::string*>(k.field) = cfgtxt::utf8_clean(v);
        return true;
    case kind_version:
        return cfgtxt::parse_version(v, *static_cast<cfgtxt::version4*>(k.field));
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
        std::snprintf(buf, sizeof buf, (k.flags & key_hex) ? "%02x" : "%u", *static_cast<const uint8_t*>(k.field));
        return buf;
    case kind_u16:
        std::snprintf(buf, sizeof buf, (k.flags & key_hex) ? "%04x" : "%u", *static_cast<const uint16_t*>(k.field));
        return buf;
    case kind_u32: {
        uint32_t x = *static_cast<const uint32_t*>(k.field);
        if (k.flags & key_hex) {
            std::snprintf(buf, sizeof buf, "%08x", x);
            return buf;
        }
        if (k.flags & key_dotted)
            return cfgtxt::ip_to_str(x);
        std::snprintf(buf, sizeof buf, "%u", x);
        return buf;
    }
    case kind_status:
    case kind_text:
        return escape_crlf(*static_cast<const std::string*>(k.field));
    case kind_wide: {
        if (k.field != nullptr)
            return escape_crlf(*static_cast<const std::string*>(k.field));
        std::string out;
        if (k.getter != nullptr)
            k.getter(*k.context, 0, out);
        return escape_crlf(out);
    }
    case kind_version:
        return cfgtxt::format_version(*static_cast<const cfgtxt::version4*>(k.field));
    }
    return {};
}

} // namespace tv
