// Feeds arbitrary text to the readers of "peers.ini", the alias file and "routes.ini".
#include "foundation/config.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tv;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    config c;
    c.read_aliases_text("fuzz", text);
    for (const auto& [alias, peer] : c.alias_to_peer)
        if ((alias >> 24) != 5 || (peer >> 24) != 5)
            __builtin_trap();
    c.read_routes_text("fuzz", text);
    c.read_peers_text("fuzz", text);
    // What was read is written so that it reads back the same.
    std::string saved;
    for (const auto& [addr, p] : c.peer_infos)
        saved += peer_info_line(addr, p);
    config d;
    d.read_peers_text("fuzz", saved);
    if (d.peer_infos != c.peer_infos)
        __builtin_trap();
    return 0;
}
