// Feeds arbitrary text to the dotted-address and range parsers and checks what they accept.
#include "foundation/text.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tv;
    std::string_view in(reinterpret_cast<const char*>(data), size);
    uint32_t ip = 0;
    if (str_to_ip(in, ip)) {
        // An accepted address prints back to a text that parses to the same value.
        uint32_t again = ~ip;
        if (!str_to_ip(ip_to_str(ip), again) || again != ip)
            __builtin_trap();
    }
    ip_range r;
    if (parse_ip_range(in, r) && in.find('-') == std::string_view::npos && r.first > r.last)
        __builtin_trap(); // only a hyphenated range may run backwards
    return 0;
}
