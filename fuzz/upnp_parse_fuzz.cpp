// Feeds arbitrary text to the search-answer and device-description parsers: an accepted answer
// has an address, a port and a clean path, a time to live within bounds; an accepted description
// has a control path that can go into a request line as it is.
#include "transport/upnp.h"

namespace {

bool clean(std::string_view p) {
    if (p.empty())
        return false;
    for (unsigned char c : p)
        if (c <= ' ' || c == 0x7f)
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    const char* why = "";
    tv::ssdp_answer a;
    if (tv::parse_ssdp_answer(text, a, why)) {
        if (a.port == 0 || !clean(a.path) || a.ttl_s > tv::upnp_ttl_max_s)
            __builtin_trap();
    }
    if (tv::ssdp_max_age(text) > tv::upnp_ttl_max_s)
        __builtin_trap();
    tv::upnp_description d;
    if (tv::parse_upnp_description(text, d, why)) {
        if (!clean(d.control) || (d.has_base && d.base_port == 0))
            __builtin_trap();
    }
    return 0;
}
