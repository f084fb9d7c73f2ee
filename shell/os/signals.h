// The stop signals (SIGTERM, SIGINT) as a descriptor for an event loop.
#pragma once

#include "foundation/fd.h"

namespace tv {

// A non-blocking signalfd for SIGTERM and SIGINT; invalid when it cannot be made.
unique_fd open_stop_signal_fd();
// Takes one pending signal from the descriptor; false when none is pending.
bool read_stop_signal(int fd, int& signo);

} // namespace tv
