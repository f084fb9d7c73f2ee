// AES-256-CBC encryption of several packets at once, for CPUs with the AES instructions.
// Encrypting one CBC chain is one long dependency: each block waits for the rounds of the one
// before it, so the AES unit idles most of the time. Here up to eight chains run interleaved, the
// rounds of one overlapping those of the others; the bytes are those of encrypting each chain
// alone.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tv {

// The expanded key: 15 round keys.
struct aes256_schedule {
    alignas(16) uint8_t rk[15][16];
};

// Whether this CPU has the instructions (checked once).
bool aes_multi_available();

// Expands a 32-byte key. Only where aes_multi_available().
void aes256_expand(const uint8_t key[32], aes256_schedule& out);

// One packet's chain: `blocks` 16-byte blocks at `data`, encrypted in place, starting from `iv`
// (which may lie right behind the data: it is read before the data is written).
struct cbc_chain {
    uint8_t* data;
    size_t blocks;
    const uint8_t* iv;
};
constexpr unsigned aes_multi_max = 8;

// Encrypts n chains (at most aes_multi_max) under one key. Only where aes_multi_available().
void aes256_cbc_encrypt_multi(const aes256_schedule& key, const cbc_chain* chains, unsigned n);

} // namespace tv
