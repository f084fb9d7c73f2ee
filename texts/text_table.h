// The language file and the text table built from it, without Qt: the file's grammar, the lookup
// keys, and the formatters every window shares (durations, numbered inserts).
#pragma once

#include <compare>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <map>
#include <string>
#include <string_view>

namespace tv {

// Section 1 holds string texts; any other section is a dialog's template number (id 0 its caption,
// other ids its controls) or a menu key (ids its items' commands). Variants tell apart the texts
// one control shows in different states.
constexpr uint32_t text_section_strings = 1;

struct text_key {
    uint32_t section = 0;
    uint32_t id = 0;
    uint32_t variant = 0;
    auto operator<=>(const text_key&) const = default;
};

// Texts as UTF-8 bytes, exactly as assembled from the file.
using text_map = std::map<text_key, std::string>;

// One row of a table of resource-id names. Each program has its own table (the window's is in
// ui/id_names.h, the setup's in setup/wizard_texts.h) and gives the parser its lookup.
struct id_name {
    uint32_t id;
    const char* name;
};

using id_name_finder = uint32_t (*)(std::string_view);

// Language files are capped at this size; a bigger file is not read.
constexpr size_t language_file_max_bytes = 262144;
// A line longer than this (its LF not counted) ends the parse as if the data ended before it.
constexpr size_t language_file_max_line = 767;

struct language_parse_result {
    bool ok = false;
    // The number of the offending line on failure (counted from 1); on success the line after the
    // last one handled.
    uint32_t line = 0;
    // The number of an over-long line that ended the parse early, or 0.
    uint32_t long_line = 0;
    // What was wrong, for the log ("unknown name 'IDX_FOO'").
    std::string error;
};

// Parses a whole language file into `out` (which is cleared first). On failure `out` holds what
// was built up to the offending line and must be dropped by the caller.
language_parse_result parse_language_file(std::string_view data, text_map& out,
                                          id_name_finder names);

// Inserts of the form "%1" .. "%99", optionally with a printf conversion: "%2!d!", "%1!s!",
// "%3!lu!". Each argument is given as text; a numeric conversion reads its argument as a decimal
// number. "%%" gives "%", "%n" a line feed; an insert without an argument, or a conversion that is
// not understood, is left as written. Works on UTF-8 text.
std::string format_inserts(std::string_view text, std::span<const std::string_view> args);
inline std::string format_inserts(std::string_view text,
                                  std::initializer_list<std::string_view> args) {
    return format_inserts(text, std::span<const std::string_view>(args.begin(), args.size()));
}

// The unit texts a duration is written with, in the order second, seconds, minute, minutes, hour,
// hours, day, days, month, months, infinite.
struct duration_units {
    std::string_view text[11];
};
// "<n> <unit>" for a number of seconds, or the infinite text alone for 0xFFFFFFFF.
std::string format_duration(uint32_t seconds, const duration_units& units);

} // namespace tv
