// One configuration key: its kind, flags and the field it reads and writes.
#pragma once

#include "foundation/text.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace tv {

class config;

// Kinds of key; 5 and 6 are read and written alike (5 is used by Status alone).
enum key_kind : uint32_t {
    kind_bool = 1,
    kind_u8 = 2,
    kind_u16 = 3,
    kind_u32 = 4,
    kind_status = 5,
    kind_text = 6,
    kind_wide = 7,
    kind_version = 8,
    kind_callback = 9,
};

enum key_flag : uint32_t {
    key_hex = 1,     // written as hexadecimal
    key_dotted = 2,  // an IPv4 address written dotted
    key_no_save = 4, // read from files, never written
    key_seen = 8,    // a file line set it during this load
};

// Descriptor of one key, owned by the configuration's key map. A kind-4 key's flags keep the form
// its value was last read in (so it is written back that way); `forms` keeps the forms it was
// registered with, and those are always accepted on reading.
struct key_desc {
    uint32_t kind = 0;
    uint32_t flags = 0;
    uint32_t forms = 0;
    void* field = nullptr;
    // Callback keys, and bound keys without a field: false refuses the value / ends the lines.
    bool (*setter)(config& c, std::string_view value) = nullptr;
    bool (*getter)(const config& c, unsigned index, std::string& out) = nullptr;
    config* context = nullptr;
};

// Converts a value text by the key's kind and stores it; false is a bad value (nothing stored).
bool key_read_value(key_desc& k, std::string_view value);
// The value text of a key that is not a callback key (escapes applied).
std::string key_value_text(const key_desc& k);

// An unsigned number in base 10 or 16: digits only (no blanks, no sign; base 16 allows a 0x
// prefix), the whole text, at most max.
bool parse_key_number(int base, std::string_view s, uint64_t max, uint32_t& out);
// UTF-8 text with every invalid sequence replaced by U+FFFD.
std::string utf8_clean(std::string_view s);

// The reverse of escape_crlf (foundation/text.h): the two characters \r and \n become CR and LF.
std::string unescape_crlf(std::string_view s);

} // namespace tv
