// Feeds arbitrary text to the settings reader; whatever it accepts must be written so that it reads
// back to the same settings.
#include "foundation/config.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tv;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    // LogFile redirects the process's debug log to any existing file: not while fuzzing.
    if (text.find("LogFile") != std::string_view::npos)
        return 0;
    config a;
    a.register_keys();
    a.read_key_text("fuzz", text);
    std::string written = a.settings_text();
    // Lines near the reader's length limit may legitimately grow past it when written.
    if (written.size() > 60000)
        return 0;
    config b;
    b.register_keys();
    if (!b.read_key_text("fuzz", written) || b.settings_text() != written)
        __builtin_trap();
    return 0;
}
