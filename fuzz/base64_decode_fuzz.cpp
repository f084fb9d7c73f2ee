// Feeds arbitrary text to the base64 and hex decoders and checks their results against the
// encoders.
#include "foundation/text.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tv;
    std::string_view in(reinterpret_cast<const char*>(data), size);
    bytes out;
    if (b64_decode(in, out)) {
        if (!in.empty() && out.size() > static_cast<size_t>(b64_decoded_len(in)))
            __builtin_trap(); // never more than a caller sized from b64_decoded_len holds
        bytes back;
        if (!b64_decode(b64_encode(out), back) || back != out)
            __builtin_trap();
    } else if (!out.empty()) {
        __builtin_trap();
    }
    bytes h;
    if (hex_decode(in, h) && hex_str(h).size() != in.size())
        __builtin_trap();
    return 0;
}
