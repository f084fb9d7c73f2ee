// Parses arbitrary text as a registry hive; what it keeps must survive writing and reading again.
#include "foundation/reg_hive.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tv;
    std::string_view in(reinterpret_cast<const char*>(data), size);
    reg_hive h;
    int bad = 0;
    if (!h.from_text(in, bad))
        return 0;
    std::string text = h.to_text();
    reg_hive again;
    int bad_again = -1;
    // Our own output always parses in full and reads back to the same text.
    if (!again.from_text(text, bad_again) || bad_again != 0 || again.to_text() != text)
        __builtin_trap();
    return 0;
}
