// A child process whose standard output is collected, with a time limit: for asking a settings tool
// for one value.
#pragma once

#include "foundation/process.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tv {

// Starts argv (no shell; argv[0] looked up in PATH when it has no slash) with extra_env entries
// ("NAME=value") added to the environment, each replacing an inherited variable of that name;
// standard input is /dev/null and standard error is discarded. Collects at most max_output bytes
// of its standard output into out. The child gets timeout_ms in all to write and end; after that,
// or once the output passes max_output, it is killed (SIGKILL) with the processes it started
// (it leads a process group of its own) and reaped. Returns how it ended
// (timed_out also when the output was too long: the answer is not whole); not_started carries the
// error number (ENOENT for a program that is not installed).
process_result run_process_output(const std::vector<std::string>& argv,
                                  const std::vector<std::string>& extra_env, uint64_t timeout_ms,
                                  size_t max_output, std::string& out);

} // namespace tv
