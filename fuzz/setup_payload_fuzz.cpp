// Reads arbitrary bytes as a setup file with a payload archive: finds it, walks every member and
// unpacks each within a limit. What comes out must agree with the records.
#include "setup/payload.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace {

class counting_sink final : public tv::payload_sink {
public:
    bool write(const char*, size_t n) override {
        count += n;
        return true;
    }
    uint64_t count = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tv;
    // Short inputs are placed at the end of a window of zeros, so the search runs on them.
    std::string_view in(reinterpret_cast<const char*>(data), size);
    std::string padded;
    if (in.size() < payload_window_bytes) {
        padded.assign(payload_window_bytes - in.size(), '\0');
        padded.append(in);
        in = padded;
    }
    payload_bytes src(in);
    uint64_t start = 0;
    uint32_t length = 0;
    payload_error err;
    if (!payload_locate(src, start, length, err))
        return 0;
    if (start + length > in.size())
        __builtin_trap();
    std::vector<payload_member> list;
    payload_list(src, start, length, list, err);
    for (const payload_member& m : list) {
        if (m.data_offset + m.stored_size > start + length)
            __builtin_trap();
        counting_sink sink;
        bool ok = payload_unpack(src, m, 1 << 20, sink, err);
        if (sink.count > m.size || (ok && m.method == payload_stored && sink.count != m.stored_size))
            __builtin_trap();
        payload_member found;
        if (!payload_find(src, start, length, m.name, found, err) || found.name != m.name)
            __builtin_trap();
    }
    return 0;
}
