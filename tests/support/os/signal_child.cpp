// Sends signals to child processes of the test.
#include "tests/support/signal_child.h"

#include <csignal>
#include <sys/types.h>

namespace tv::test {

bool send_term(int pid) { return send_signal(pid, SIGTERM); }

bool send_signal(int pid, int sig) { return pid > 0 && ::kill(pid, sig) == 0; }

} // namespace tv::test
