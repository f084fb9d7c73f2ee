// Drives an event loop from a test until a condition holds.
#pragma once

#include <functional>

#include "foundation/fdl.h"
#include "tests/support/sockets.h"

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

// Runs rounds of the loop until nothing is on its way between this process's clients of the server
// at the port and that server: server_quiet says the server has nothing unread or unsent, and the
// clients' connections are quiet both before and after it. The clients act only in the rounds, so
// then nothing is left that could send anything more. Same guard as run_until.
inline bool run_until_settled(uint16_t port, const std::function<bool()>& server_quiet,
                              uint32_t loop = 0) {
    return run_until(
        [&] {
            return connections_to_port_quiet(port) && server_quiet() &&
                   connections_to_port_quiet(port);
        },
        loop);
}

// Runs n rounds of the loop.
inline void run_rounds(int n, uint32_t loop = 0) {
    fdl_init();
    for (int i = 0; i < n; ++i)
        fdl_wait(fdl_max_wait_ms, loop);
}

} // namespace tv::test
