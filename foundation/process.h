// Child processes started with an argument vector (no shell), waited for with a time limit.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tv {

// How a child process ended.
struct process_result {
    enum kind { exited, not_started, timed_out, signalled } how;
    int code; // exit code, error number (not_started) or signal number
};

// One child process. argv[0] is the program's path (or a name looked up in PATH); nothing is
// quoted or interpreted. The child inherits no descriptor beyond 0, 1 and 2. The owner waits for
// it; a child still running when the object is destroyed is killed (SIGKILL) and reaped.
class child_process {
public:
    child_process() = default;
    ~child_process();
    child_process(const child_process&) = delete;
    child_process& operator=(const child_process&) = delete;

    // Starts the program; each extra_env entry ("NAME=value") replaces the inherited variable of
    // that name or is added.
    bool start(const std::vector<std::string>& argv,
               const std::vector<std::string>& extra_env = {});
    // Waits at most timeout_ms for the child to end. True with its exit code when it exited on its
    // own; false when it was killed by a signal or the time ran out, in which case it is killed
    // (SIGKILL) and reaped. Either way the child is gone afterwards.
    bool wait(uint64_t timeout_ms, int& exit_code);
    // The same wait, telling an exit, a signal and a time-out apart.
    process_result wait_result(uint64_t timeout_ms);
    // A check without waiting: true once the child has ended (it is reaped), with its exit code, or
    // -1 when a signal ended it.
    bool ended(int& exit_code);
    // Sends SIGKILL (the child stays to be reaped by wait).
    void kill();
    int pid() const { return m_pid; }
    bool running() const { return m_pid > 0; }

    // The error number of the last failed start.
    int start_error() const { return m_start_error; }

private:
    int m_pid = -1;
    int m_start_error = 0;
};

// Starts argv, waits at most timeout_ms; true with the exit code when it ran and exited in time.
bool run_process(const std::vector<std::string>& argv, uint64_t timeout_ms, int& exit_code);
// Starts argv and waits at most timeout_ms, saying how it ended.
process_result run_process_result(const std::vector<std::string>& argv, uint64_t timeout_ms);

} // namespace tv
