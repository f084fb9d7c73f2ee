// Language files come from the user's disk: any bytes must parse or fail cleanly.
#include "texts/text_table.h"
#include "ui/id_names.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tv::text_map table;
    std::string_view in(reinterpret_cast<const char*>(data), size);
    tv::language_parse_result r = tv::parse_language_file(in, table, tv::find_id_name);
    // A failure names a line of the input; at most one text per line is stored.
    if (!r.ok && (r.line == 0 || r.error.empty()))
        __builtin_trap();
    if (table.size() > size)
        __builtin_trap();
    for (const auto& [key, text] : table)
        if (text.size() > size)
            __builtin_trap();
    std::string_view args[] = {in.substr(0, 16), "7", in};
    for (const auto& [key, text] : table)
        tv::format_inserts(text, args);
    return 0;
}
