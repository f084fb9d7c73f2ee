// Drives the per-peer record readers (link record, file record, file line) over arbitrary bytes.
#include "foundation/peer_info.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tv;
    std::string_view in(reinterpret_cast<const char*>(data), size);
    try {
        msg_reader r(in);
        peer_info p = get_peer_info(r);
        // A record that was read is already within its limits: writing and reading it changes
        // nothing.
        bytes b;
        put_peer_info(b, p);
        msg_reader again(b);
        if (!(get_peer_info(again) == p) || !again.at_end())
            __builtin_trap();
    } catch (const parser::err&) {
    }
    peer_info f;
    if (parse_peer_info_file_record(in, f)) {
        peer_info g;
        if (!parse_peer_info_file_record(peer_info_file_record(f), g) || !(g == f))
            __builtin_trap();
    }
    uint32_t addr;
    if (parse_peer_info_line(in, addr, f)) {
        bytes line = peer_info_line(addr, f);
        uint32_t addr2;
        peer_info g;
        if (!parse_peer_info_line(std::string_view(line).substr(0, line.size() - 1), addr2, g) ||
            addr2 != addr || !(g == f))
            __builtin_trap();
    }
    return 0;
}
