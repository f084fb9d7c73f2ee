// Feeds arbitrary answers of the update server to the head reader, as the checker reads them: at
// every length from the first byte on. A head that is read stays inside what came, its body start
// too, and its Content-Length is never below the body bytes that came with it.
#include "ui/update_http.h"

#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view all(reinterpret_cast<const char*>(data), size);
    for (size_t n = 0; n <= all.size(); ++n) {
        const std::string_view got = all.substr(0, n);
        tv::update_head h;
        std::string why;
        switch (tv::read_update_head(got, h, why)) {
        case tv::head_state::ok:
            if (h.head_bytes > got.size() || h.head_bytes > tv::update_head_max ||
                h.content_length < got.size() - h.head_bytes || h.status < 0)
                __builtin_trap();
            (void)tv::update_url_usable(h.location);
            return 0;
        case tv::head_state::failed:
            if (why.empty())
                __builtin_trap();
            return 0;
        case tv::head_state::incomplete:
            if (got.size() >= tv::update_head_max)
                __builtin_trap();
            break;
        }
    }
    return 0;
}
