// Feeds arbitrary bytes to both text conversions and checks that their outputs are well formed.
#include "foundation/text.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

// No lone surrogates.
bool valid_utf16(const std::u16string& w) {
    for (size_t i = 0; i < w.size(); ++i) {
        if (w[i] >= 0xD800 && w[i] <= 0xDBFF) {
            if (i + 1 >= w.size() || w[i + 1] < 0xDC00 || w[i + 1] > 0xDFFF)
                return false;
            ++i;
        } else if (w[i] >= 0xDC00 && w[i] <= 0xDFFF) {
            return false;
        }
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tv;
    std::string_view in(reinterpret_cast<const char*>(data), size);
    std::u16string w = utf8_to_wide(in);
    if (!valid_utf16(w))
        __builtin_trap();
    // What the decoder produced is valid, so it survives a round trip unchanged.
    if (utf8_to_wide(wide_to_utf8(w)) != w)
        __builtin_trap();
    // The same bytes taken as UTF-16 units: the encoder's output always decodes without loss of
    // anything but the lone surrogates it already replaced.
    std::u16string units(size / 2, u'\0');
    if (size >= 2)
        std::memcpy(units.data(), data, units.size() * 2);
    bytes u8 = wide_to_utf8(units);
    if (!valid_utf16(utf8_to_wide(u8)) || wide_to_utf8(utf8_to_wide(u8)) != u8)
        __builtin_trap();
    return 0;
}
