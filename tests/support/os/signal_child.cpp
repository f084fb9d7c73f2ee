// Sends SIGTERM to a child process of the test.
#include "tests/support/signal_child.h"

#include <csignal>
#include <sys/types.h>

namespace tv::test {

bool send_term(int pid) { return pid > 0 && ::kill(pid, SIGTERM) == 0; }

} // namespace tv::test
