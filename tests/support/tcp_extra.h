// More loopback socket helpers for transport tests.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/fd.h"

namespace tv::test {

// Closes the socket with a reset (SO_LINGER 0) instead of an orderly close.
void close_with_reset(unique_fd& fd);
// Reads everything available now (non-blocking), however much that is.
std::string read_all_now(int fd);
// The local port of a bound socket; 0 on failure.
uint16_t local_port(int fd);

} // namespace tv::test

namespace tv::test {

// Waits until something accepts connections on 127.0.0.1:port, trying up to attempts times with
// 50 ms pauses (a started server needs a moment). True once a connect succeeded.
bool wait_listening(uint16_t port, int attempts = 200);
// The full path of a program found in PATH, /usr/sbin or /sbin; empty when missing.
std::string find_program(const std::string& name);

} // namespace tv::test
