// The test mediation server's side of the secure channel on arbitrary client bytes: no crash, a
// failure is final, and nothing counts as application data before the handshake is done.
#include "tests/mediator/ssl_server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tv::med::ssl_server s;
    std::string_view in(reinterpret_cast<const char*>(data), size);
    // Fed in two pieces at a point the input chooses, to cross record boundaries.
    const size_t cut = size ? data[0] % (size + 1) : 0;
    tv::bytes app;
    bool ok = s.feed(in.substr(0, cut), app);
    ok = s.feed(in.substr(cut), app) && ok;
    if (!ok && !s.failed())
        __builtin_trap();
    if (!app.empty() && s.traffic_hash().empty())
        __builtin_trap();
    (void)s.take_out();
    return 0;
}
