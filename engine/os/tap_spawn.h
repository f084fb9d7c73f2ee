// Starting a helper program with an argv vector and a time limit, for the adapter tool.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tv::os {

struct spawn_result {
    enum kind { exited, not_started, timed_out, signalled } how;
    int code; // exit code, error number (not_started) or signal number
};

// Starts argv[0] with argv (no shell), every descriptor above 2 closed in the child, and waits at most
// limit_ms for it; a program still running then is killed (SIGKILL) and reaped.
spawn_result run_program(const std::vector<std::string>& argv, uint32_t limit_ms);

// The folder of the running program (from /proc/self/exe); empty when it cannot be read.
std::string program_dir();

} // namespace tv::os
