// Starting a program for the process helpers.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace tv {

// How spawn_program starts the child.
enum class spawn_as {
    child,      // in this process's group
    group_lead, // leading a process group of its own (its pid)
    detached,   // leading a session of its own: it outlives this process and its terminal
};

// Starts argv[0] (searched in PATH when it has no '/') with this process's environment, in which
// each "NAME=value" of extra_env replaces the inherited variable of that name; no signal blocked,
// SIGPIPE and SIGCHLD at their defaults, every descriptor above 2 closed. out_fd >= 0: the child's
// standard output is out_fd, its input and error /dev/null; otherwise it inherits all three.
// Returns 0 and sets pid, or the error number.
int spawn_program(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
                  int out_fd, spawn_as how, pid_t& pid);

} // namespace tv
