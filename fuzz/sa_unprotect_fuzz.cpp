// Feeds arbitrary bytes to sa::unprotect, encrypting and authenticating only, with fixed keys; the
// first byte picks the mode. Whatever is accepted must be a header plus a payload no longer than
// the input, and protecting that payload again must round-trip.
#include "transport/sa.h"

#include <cstddef>
#include <cstdint>

namespace {

tv::bytes fixed_keymat() {
    tv::bytes k;
    for (int i = 0; i < 52; ++i)
        k += static_cast<char>(i * 7 + 1);
    return k;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tv;
    static const dh_group group;
    if (size == 0)
        return 0;
    const bool auth_only = data[0] & 1;
    auto rx = group.new_sa(false), tx = group.new_sa(true);
    rx->set_keys(fixed_keymat());
    tx->set_keys(fixed_keymat());
    rx->set_auth_only(auth_only);
    tx->set_auth_only(auth_only);
    bytes packet(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (rx->unprotect(packet)) {
        if (packet.size() < 8 || packet.size() > size - 1)
            __builtin_trap();
        bytes again = packet;
        tx->set_tx_seq(load_be32(packet.data() + 4) + 1);
        tx->protect(again);
        if (!rx->unprotect(again) || again.substr(8) != packet.substr(8))
            __builtin_trap();
    }
    return 0;
}
