// The machine-wide named objects of the client: lock files for the mutexes and the Ready state,
// FIFOs for the Shutdown and Refresh events, all in the run directory.
#pragma once

#include "foundation/fd.h"

#include <string>

namespace tv {

// "$TERVANE_ROOT/run/tervane".
std::string run_dir();
// Makes the run directory (mode 2775, group "tervane" when it exists); true when it exists after.
bool make_run_dir();

// A mutex of the old design as a lock file "<run dir>/<name>.lock" with an open-file-description
// lock: released when the holder closes it or dies, so it never goes stale, and it conflicts
// between two descriptors of one process as between two processes. The holder writes its pid.
class named_lock {
public:
    named_lock() = default;
    ~named_lock() { release(); }
    named_lock(const named_lock&) = delete;
    named_lock& operator=(const named_lock&) = delete;

    // Takes the lock without waiting; false when another holder has it or the file cannot be made
    // (then `failed` is set when given).
    bool try_take(const std::string& name, bool* failed = nullptr);
    // The same with a lock file of its own path, in a folder that exists (a per-user lock).
    bool try_take_file(const std::string& path, bool* failed = nullptr);
    // Gives it up (nothing when not held).
    void release();
    bool held() const { return static_cast<bool>(m_fd); }

    // True while someone (this process included, through another object) holds the lock.
    static bool held_by_anyone(const std::string& name);
    // The pid the holder wrote, 0 when the lock is not held or the file says nothing usable.
    static int holder_pid(const std::string& name);

private:
    unique_fd m_fd;
};

// A manual-reset event that another process sets: a FIFO "<run dir>/<name>". The owner keeps its
// read end (and a writer of its own, so the read end never reports end-of-file) for an event
// loop; a setter writes one byte; draining the FIFO resets the event.
class named_event {
public:
    named_event() = default;
    ~named_event() { close(); }
    named_event(const named_event&) = delete;
    named_event& operator=(const named_event&) = delete;

    // Makes (or takes over) the FIFO and opens it; false when it cannot.
    bool create(const std::string& name);
    // The same with a FIFO of its own path, in a folder that exists (a per-user event).
    bool create_file(const std::string& path);
    // Closes both ends and removes the FIFO, so that a later set finds nobody.
    void close();
    int fd() const { return m_read.get(); }
    bool valid() const { return static_cast<bool>(m_read); }
    // Reads everything written so far; true when at least one byte was there.
    bool drain();

    // Sets the event of another process: false when nobody owns it (no FIFO, or no reader).
    static bool set(const std::string& name);
    static bool set_file(const std::string& path);

private:
    std::string m_path;
    unique_fd m_read, m_write;
};

} // namespace tv
