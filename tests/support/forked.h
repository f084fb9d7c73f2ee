// Runs test code in a forked copy of the test process: to kill it part-way, or to give it limits.
#pragma once

#include <cstddef>
#include <functional>

namespace tv::test {

struct forked_end {
    int exit_code = -1; // valid when signal == 0
    int signal = 0;     // the signal that ended the child, 0 when it exited
};

// Runs fn in a child and waits for it; the child exits with fn's result.
forked_end run_forked(const std::function<int()>& fn);
// Starts fn in a child, kills it (SIGKILL) after delay_us microseconds and reaps it.
forked_end run_forked_and_kill(const std::function<void()>& fn, unsigned delay_us);
// Starts fn in a child and kills it (SIGKILL) as soon as ready() returns true, or reaps it when it
// ends first; ready is polled in the parent, so a kill point can follow the child's progress rather
// than a time that a loaded machine stretches.
forked_end run_forked_and_kill_when(const std::function<void()>& fn,
                                    const std::function<bool()>& ready);
// In the calling process: writes past `bytes` fail with EFBIG instead of raising SIGXFSZ.
void limit_file_size(size_t bytes);

} // namespace tv::test
