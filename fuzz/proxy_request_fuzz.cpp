// Feeds arbitrary bytes to the web proxy's request reader, with and without credentials required:
// an accepted request must name a usable target, its rewritten head must end the head and carry
// none of the proxy's headers, and any shorter piece of its head must read as not yet complete.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "transport/proxy_request.h"

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return out;
}

void check(std::string_view in, const tv::http_proxy_auth& auth) {
    tv::proxy_request req;
    if (tv::parse_proxy_request(in, auth, req) != tv::http_verdict::ok)
        return;
    const size_t n = req.head_size;
    if (n > in.size() || n > tv::http_head_max || n < 4 || in.substr(n - 4, 4) != "\r\n\r\n")
        __builtin_trap();
    if (req.host.empty() || req.host.size() > 255 || req.port == 0)
        __builtin_trap();
    if (req.method != "get" && req.method != "post" && req.method != "head" &&
        req.method != "connect")
        __builtin_trap();
    if (req.connect != (req.method == "connect") || (req.connect && !req.forward.empty()))
        __builtin_trap();
    if (!req.connect) {
        const std::string f = lower(req.forward);
        if (f.size() < 4 || f.compare(f.size() - 4, 4, "\r\n\r\n") != 0 ||
            f.find("\r\nproxy-authorization:") != std::string::npos ||
            f.find("\r\nproxy-connection:") != std::string::npos || f.size() > n + 1)
            __builtin_trap();
    }
    for (size_t cut : {size_t(0), size_t(1), n / 2, n - 1}) {
        tv::proxy_request part;
        if (tv::parse_proxy_request(in.substr(0, cut), auth, part) != tv::http_verdict::incomplete)
            __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    check(in, {});
    check(in, {true, "alice", "s3cret"});
    return 0;
}
