// The setup's language file is named on its command line or comes in its payload: any bytes must
// parse or fail naming a line, a failed file leaves only the built-in texts, and no text looked up
// afterwards is longer than the file.
#include "setup/wizard_texts.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tv;
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    const bool ok = ParseSetupTexts(in);
    if (!ok && setup_texts_line() == 0)
        __builtin_trap();
    // Section 1 holds the strings, the dialogs' numbers the dialogs' own texts.
    for (uint32_t section : {1u, 100u, 131u, 132u, 134u, 136u, 137u, 138u, 139u, 140u, 141u}) {
        for (uint32_t id = 0; id < 1050; id = id == 199 ? 1000 : id + 1) {
            for (uint32_t variant : {0u, 1u}) {
                QString text;
                const bool found = SetupText(text, section, id, variant);
                const std::string_view builtin =
                    section == text_section_strings ? setup_builtin_string(id) : std::string_view();
                if (!ok && (found != !builtin.empty() ||
                            (found && text != QString::fromUtf8(builtin.data(),
                                                                qsizetype(builtin.size())))))
                    __builtin_trap();
                if (found && builtin.empty() && size_t(text.size()) > size) // UTF-16 units
                    __builtin_trap();
            }
        }
    }
    (void)setup_format(IDS_USING_LANG, QStringLiteral("%s%d"));
    reset_setup_texts();
    if (setup_texts_line() != 0)
        __builtin_trap();
    return 0;
}
