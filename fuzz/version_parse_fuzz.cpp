// Feeds arbitrary text to the version parser; an accepted version formats to a text that parses
// back.
#include "foundation/version.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tv;
    std::string_view in(reinterpret_cast<const char*>(data), size);
    version_num v{1, 2, 3, 4};
    if (ver_parse(in, v)) {
        version_num again;
        if (!ver_parse(ver_format(v), again) || !ver_equal(v, again))
            __builtin_trap();
    } else if (!ver_equal(v, {1, 2, 3, 4})) {
        __builtin_trap(); // a failed parse leaves the value alone
    }
    version_num w;
    std::u16string units(size / 2, u'\0');
    if (size >= 2)
        std::memcpy(units.data(), data, units.size() * 2);
    ver_parse(std::u16string_view(units), w);
    return 0;
}
