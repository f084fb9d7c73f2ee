// The table that turns resource-id names into numbers: the names a language file may use, then the
// few that only the built-in English file uses.
#include "ui/id_names.h"

#include "ui/text_ids.h"

#include <iterator>

namespace tv {

namespace {

#define TV_TEXT_ROW(name, id) {id, #name},

// Several names may share an id: the first matching row counts. No row has id 0, which stands for
// an unknown name.
constexpr id_name k_names[] = {TV_TEXT_NAMES(TV_TEXT_ROW)};
constexpr id_name k_builtin_only_names[] = {TV_BUILTIN_TEXT_NAMES(TV_TEXT_ROW)};

#undef TV_TEXT_ROW

uint32_t find_in(const id_name* rows, size_t n, std::string_view name) {
    for (size_t i = 0; i < n; ++i)
        if (name == rows[i].name)
            return rows[i].id;
    return 0;
}

} // namespace

uint32_t find_id_name(std::string_view name) { return find_in(k_names, std::size(k_names), name); }

uint32_t find_builtin_id_name(std::string_view name) {
    if (uint32_t id = find_id_name(name))
        return id;
    return find_in(k_builtin_only_names, std::size(k_builtin_only_names), name);
}

const id_name* id_name_rows(size_t& count) {
    count = std::size(k_names);
    return k_names;
}

} // namespace tv
