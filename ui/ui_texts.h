// The user interface's texts: the loaded language's table with the built-in English ones behind it.
#pragma once

#include <QString>

#include <cstdint>
#include <string>

namespace tv {

// The text of a string id in the loaded language, else the built-in English one.
QString ui_text(uint32_t id);
// Loads the language file from the program folder; false when it could not be read (the built-in
// texts stay).
bool load_ui_texts(const std::string& program_folder);

} // namespace tv
