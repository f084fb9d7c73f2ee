// The crash report: on a fatal signal, append "caramba.log" in the program folder, then end the
// process.
#pragma once

#include <string>

namespace tv {

// Installs the report for SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT and SIGSYS (an uncaught C++
// exception ends in abort and so in SIGABRT), run on an alternate stack so that a stack overflow of
// the installing thread is reported too. The actions in place before are kept and get every fault
// the report cannot take: a second fault while one is being reported, or a report file that cannot
// be opened. After a report the process dies of the same signal, never with exit code 0.
// Start-up calls it once, early, from the main thread.
void InstallCrashHandler();

// Gives the calling thread its own alternate signal stack, so that a stack overflow on it is
// reported too (signal stacks are per thread). Long-lived threads call it when they start; the
// installing thread has one already. Without it a thread's other faults are still reported.
void crash_thread_init();

// The two numbers of the report's [mode] section: 1 when this process is the user interface of a
// service, and 1 in service mode (which also keeps the notice off the terminal). Any thread.
void crash_set_mode(bool remote_ui, bool service_mode);

// Where reports are appended: "caramba.log" in the program folder.
std::string crash_report_path();

} // namespace tv
