// Keystream obfuscation of the server link: a 4-byte seed header per direction, then a
// Park-Miller keystream XORed over the bytes. It hides the protocol's look, it is not a cipher.
#pragma once

#include "transport/io.h"

namespace tv {

// The invertible header map and its inverse (32-bit words).
uint32_t obf_mix(uint32_t x);
uint32_t obf_unmix(uint32_t h);
// One step of the generator: 16807 * s mod (2^31 - 1).
uint32_t obf_next(uint32_t s);

// Fills n bytes with randomness; false on failure.
using obf_random_fn = bool (*)(void* out, size_t n);

// A layer above the output queue of the server link. Outbound, the first write sends the header
// of a fresh 28-bit seed. Inbound, a header below 0x10000 marks a peer that does not obfuscate,
// and the layer then passes everything unchanged both ways. Runs on the stack's loop.
class obf_io final : public io_layer {
public:
    obf_io(io* lower, obf_random_fn random);

    size_t write(std::string_view data) override;
    void on_read(bytes& data) override;

    bool plain() const { return m_plain; }

private:
    obf_random_fn m_random;
    bool m_plain = false;
    uint32_t m_out_state = 0;
    uint8_t m_out_left = 0;
    bytes m_in_header;
    uint32_t m_in_state = 0;
    uint8_t m_in_left = 0;
};

// random: the source of the seed; null = the process's cryptographic random source.
obf_io* obf_io_new(io* lower, obf_random_fn random = nullptr);

} // namespace tv
