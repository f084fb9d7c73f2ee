// SHA-0 (the first Secure Hash Standard): the SHA-1 compression without the rotation in the message
// schedule. The block function is chosen once at start-up: the CPU's SHA instructions where
// present, else the portable code.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tv {

using sha0_blocks_fn = void (*)(uint32_t h[5], const uint8_t* data, size_t nblocks);

// Compresses nblocks 64-byte blocks into h.
void sha0_blocks_portable(uint32_t h[5], const uint8_t* data, size_t nblocks);
// The same with the x86 SHA extensions; call only when sha0_accel_available().
void sha0_blocks_accel(uint32_t h[5], const uint8_t* data, size_t nblocks);
bool sha0_accel_available();
// Two messages of nblocks blocks each, into ha and hb, interleaved; only where
// sha0_accel_available().
void sha0_blocks_accel_x2(uint32_t ha[5], const uint8_t* da, uint32_t hb[5], const uint8_t* db,
                          size_t nblocks);

// The block function in use, chosen by cpuid at its first call.
sha0_blocks_fn sha0_blocks();

// A plain running SHA-0 state; copying it copies the running hash.
struct sha0_state {
    uint32_t h[5];
    uint64_t length; // bytes fed so far
    uint8_t buf[64];
    uint32_t used; // bytes of buf in use

    void init();
    void update(const void* data, size_t n);
    // Writes 20 bytes; the state is left as it was.
    void final(uint8_t out[20]) const;
};

// a.update(da, na) and b.update(db, nb), the blocks the two have in common compressed together
// where the CPU has the SHA instructions.
void sha0_update_pair(sha0_state& a, const uint8_t* da, size_t na, sha0_state& b, const uint8_t* db,
                      size_t nb);

} // namespace tv
