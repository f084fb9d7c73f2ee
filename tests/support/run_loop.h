// Drives an event loop from a test until a condition holds.
#pragma once

#include <functional>

#include "foundation/fdl.h"

namespace tv::test {

// Runs rounds of the loop on the calling thread until pred holds; gives up after 3000 rounds
// (about 30 s, a guard against a hang, not a speed check). pred is evaluated once per round, so it
// may have effects (accept a connection, read a socket). Returns its last value.
inline bool run_until(const std::function<bool()>& pred, uint32_t loop = 0) {
    fdl_init();
    for (int i = 0; i < 3000; ++i) {
        if (pred())
            return true;
        fdl_wait(fdl_max_wait_ms, loop);
    }
    return pred();
}

// Runs n rounds of the loop.
inline void run_rounds(int n, uint32_t loop = 0) {
    fdl_init();
    for (int i = 0; i < n; ++i)
        fdl_wait(fdl_max_wait_ms, loop);
}

} // namespace tv::test
