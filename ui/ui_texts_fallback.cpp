// Built-in English for the few texts the message box needs, until the text table comes.
#include "ui/ui_texts.h"

namespace tv {

QString ui_text(uint32_t id) {
    switch (id) {
    case 104:
        return QStringLiteral("Tervane");
    case 204:
        return QStringLiteral("Error");
    case 221:
        return QStringLiteral("Yes");
    case 222:
        return QStringLiteral("No");
    case 224:
        return QStringLiteral("OK");
    case 225:
        return QStringLiteral("Cancel");
    default:
        return QString();
    }
}

bool load_ui_texts(const std::string&) { return true; }

} // namespace tv
