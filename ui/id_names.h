// The window's table of resource-id names: the names its language files may use, and the few that
// only its built-in English file uses.
#pragma once

#include "texts/text_table.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tv {

// The id of the first row whose name equals `name` (case-sensitive), or 0 for an unknown name.
// This is the table a language file may use.
uint32_t find_id_name(std::string_view name);
// The same table followed by the names that only the built-in English file uses (texts that a
// language file cannot replace, such as the message about an invalid language file itself).
uint32_t find_builtin_id_name(std::string_view name);
// Every row of the table a language file may use, in table order.
const id_name* id_name_rows(size_t& count);

} // namespace tv
