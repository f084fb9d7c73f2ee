// Starting a program for the process helpers.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace tv {

// Starts argv[0] (searched in PATH when it has no '/') with this process's environment, in which
// each "NAME=value" of extra_env replaces the inherited variable of that name. out_fd >= 0: the
// child's standard output is out_fd, its input and error /dev/null, and it leads a new process
// group (its pid); otherwise it inherits all three and the group. Returns 0 and sets pid, or the
// error number.
int spawn_program(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
                  int out_fd, pid_t& pid);

} // namespace tv
