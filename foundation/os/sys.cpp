// Process ids, local time and append-only file writes on Linux.
#include "foundation/os/sys.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

namespace tv::os {

// Gathers small Linux services that share no state: clocks, process and thread ids, file appends,
// the program's path, thread names and the CPU count. Each append opens the file, passes the bytes
// to write_all and closes it again; a failed open returns false, while a write error is dropped.
local_time now_local() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm t{};
    localtime_r(&ts.tv_sec, &t);
    return {t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, static_cast<int>(ts.tv_nsec / 1000000)};
}

uint64_t monotonic_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Counts on unaffected by changes to the wall clock: 12 s and 345678901 ns give 12345.
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

uint32_t pid() { return static_cast<uint32_t>(getpid()); }

uint32_t tid() { return static_cast<uint32_t>(syscall(SYS_gettid)); }

bool file_exists(const std::string& path) {
    struct stat st {};
    // stat follows links, so a dangling link counts as absent and a directory as existing.
    return ::stat(path.c_str(), &st) == 0;
}

bool append_existing(const std::string& path, const char* data, size_t len) {
    // Non-blocking: a FIFO without a reader, or with one that stopped reading, loses the line
    // instead of stopping the caller (and with it every thread that logs).
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return false;
    write_all(fd, data, len);
    ::close(fd);
    // True says the file was opened, not that every byte was written.
    return true;
}

void write_all(int fd, const char* data, size_t len) {
    while (len > 0) {
        // write may take only part of the data; the loop goes on with the rest.
        ssize_t n = ::write(fd, data, len);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        data += n;
        len -= static_cast<size_t>(n);
    }
}

bool append_create_private(const std::string& path, const char* data, size_t len) {
    // Mode 0600 applies only when the file is created; an existing one keeps its mode.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return false;
    write_all(fd, data, len);
    ::close(fd);
    return true;
}

std::string program_path() {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
    // readlink cuts silently and adds no terminator, so a completely filled buffer counts as cut
    // off: 4095 bytes is the longest path returned.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buf)
        return {};
    return std::string(buf, static_cast<size_t>(n));
}

void name_thread(const char* name) {
    // Linux refuses thread names over 15 characters plus the terminator, so longer ones are
    // shortened first.
    char cut[16];
    std::snprintf(cut, sizeof cut, "%s", name);
    ::pthread_setname_np(::pthread_self(), cut);
}

unsigned usable_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // Counts the CPUs the calling thread may run on, which can be fewer than the machine has.
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return 1;
    const int n = CPU_COUNT(&set);
    return n > 0 ? unsigned(n) : 1;
}

} // namespace tv::os
