// Feeds arbitrary text to the readers of proxy settings (prefs.js, profiles.ini, proxy variables,
// no_proxy lists, gsettings values) and checks that what they accept is usable.
#include "transport/proxy_parse.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tv;
    std::string_view in(reinterpret_cast<const char*>(data), size);

    if (auto p = select_firefox_proxy(parse_prefs_js(in))) {
        if (!proxy_host_valid(p->host) || p->port == 0)
            __builtin_trap();
    }
    if (auto profile = parse_profiles_ini(in)) {
        if (profile->path.empty() || profile->path.size() > size)
            __builtin_trap();
    }
    std::string host = "unchanged";
    uint16_t port = 0;
    const char* why = nullptr;
    if (parse_proxy_url(in, host, port, why)) {
        if (!proxy_host_valid(host) || port == 0 || in.find(host) == std::string_view::npos)
            __builtin_trap();
    } else if (why == nullptr || *why == '\0' || host != "unchanged") {
        __builtin_trap(); // a refusal says why and takes nothing
    }
    // First line: a no_proxy list; the rest: a host. "*" anywhere in the list excludes all.
    size_t nl = in.find('\n');
    std::string_view list = in.substr(0, nl);
    std::string_view target = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
    bool excluded = no_proxy_matches(list, target);
    if (list == "*" && !excluded)
        __builtin_trap();
    std::string text;
    parse_gvariant_string(in, text);
    parse_gvariant_port(in, port);
    return 0;
}
