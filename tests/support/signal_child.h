// Asks a child process that a test started to stop, as a service manager would.
#pragma once

namespace tv::test {

// Sends SIGTERM to the process (a pid the test itself started); false when it cannot be sent.
bool send_term(int pid);

} // namespace tv::test
