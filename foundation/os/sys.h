// Small process and file calls of the foundation, kept apart from the portable code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tv::os {

struct local_time {
    int day, hour, minute, second, millisecond;
};

local_time now_local();
// CLOCK_MONOTONIC in milliseconds.
uint64_t monotonic_ms();
uint32_t pid();
uint32_t tid();
bool file_exists(const std::string& path);
// Appends to an existing file; never creates it and never waits (a FIFO that cannot take the text
// loses it). False when the file cannot be opened.
bool append_existing(const std::string& path, const char* data, size_t len);
// Writes all of data to a descriptor, retrying short writes and EINTR; async-signal-safe.
void write_all(int fd, const char* data, size_t len);

// Appends to a file, creating it with mode 0600 when missing. False when it cannot be opened.
bool append_create_private(const std::string& path, const char* data, size_t len);
// Names the calling thread for the system's tools (top -H, /proc/PID/task/TID/comm); a name
// longer than the system allows (15 bytes) is cut.
void name_thread(const char* name);
// The processors this process may run on (its affinity mask); at least 1.
unsigned usable_cores();
// The running program's full path (the target of /proc/self/exe); empty when unknown.
std::string program_path();

} // namespace tv::os
