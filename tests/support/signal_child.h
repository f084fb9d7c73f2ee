// Signals to a child process that a test started: a stop as a service manager asks it, a fault.
#pragma once

namespace tv::test {

// Sends SIGTERM to the process (a pid the test itself started); false when it cannot be sent.
bool send_term(int pid);
// Sends the given signal (SIGSEGV for a crash report, ...) to a process the test itself started.
bool send_signal(int pid, int sig);

} // namespace tv::test
