// Makes the random bytes of the product's code a fixed sequence that restarts on demand, for the
// programs whose inputs must match what an earlier run of the same code sent (a handshake whose
// messages are bound to the client's random). The program is linked with --wrap=RAND_bytes (see
// CMakeLists.txt), which sends the product's calls here; include this in one file per program.
#pragma once

#include <cstdint>

extern "C" int __real_RAND_bytes(unsigned char* buf, int n);

namespace tv::fuzz {

struct fixed_random {
    static inline bool on = false;
    static inline uint64_t state = 0;
};

// Switches the sequence on and restarts it.
inline void use_fixed_random() {
    fixed_random::on = true;
    fixed_random::state = 0x9E3779B97F4A7C15ull;
}

} // namespace tv::fuzz

extern "C" int __wrap_RAND_bytes(unsigned char* buf, int n) {
    using tv::fuzz::fixed_random;
    if (!fixed_random::on)
        return __real_RAND_bytes(buf, n);
    for (int i = 0; i < n; ++i) {
        fixed_random::state = fixed_random::state * 6364136223846793005ull + 1442695040888963407ull;
        buf[i] = static_cast<unsigned char>(fixed_random::state >> 56);
    }
    return 1;
}
