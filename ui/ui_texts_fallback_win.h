// Declares the language-table lookup the main window uses; stands in for ui/ui_texts.h until the
// language table is part of this branch.
#pragma once

#include <QString>

#include <cstdint>

namespace tv {

// The text of a language-table id in the chosen language.
QString ui_text(uint32_t id);

} // namespace tv
