// More loopback socket helpers for transport tests.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/fd.h"

namespace tv {
class child_process;
}

namespace tv::test {

// Closes the socket with a reset (SO_LINGER 0) instead of an orderly close.
void close_with_reset(unique_fd& fd);
// Reads everything available now (non-blocking), however much that is.
std::string read_all_now(int fd);
// The local port of a bound socket; 0 on failure.
uint16_t local_port(int fd);

} // namespace tv::test

namespace tv::test {

// Waits until `server` (or a process it started) listens on the port; false once it has ended
// instead (its exit code in exit_code, -1 after a signal). No time limit: a loaded machine starts a server
// late, and the test run's own limit ends one that hangs.
bool wait_listening(uint16_t port, child_process& server, int& exit_code);
// The full path of a program found in PATH, /usr/sbin or /sbin; empty when missing.
std::string find_program(const std::string& name);

} // namespace tv::test
