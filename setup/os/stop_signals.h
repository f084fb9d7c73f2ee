// The signals that ask a program to end, taken on a thread of their own.
#pragma once

#include <functional>

namespace tv::os {

// Blocks SIGTERM, SIGINT and SIGHUP in the calling thread (threads started later inherit the
// mask) and starts a detached thread that waits for them and calls fn with each one's number.
void wait_for_stop_signals(std::function<void(int)> fn);

} // namespace tv::os
