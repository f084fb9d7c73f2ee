// flock on a hive's lock file.
#include "foundation/os/hive_lock.h"

#include "foundation/log.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace tv::os {

// Opens or creates the lock file beside the hive and waits until the exclusive flock is granted,
// retrying when a signal interrupts. m_fd is filled only once the lock is held, so callers must
// check locked() after construction.
hive_lock::hive_lock(const std::string& hive_path, unsigned mode) {
    std::string p = hive_path + ".lock";
    unique_fd fd(::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, mode));
    if (!fd) {
        log_printf("reg: cannot open %s, errno %d\n", p.c_str(), errno);
        return;
    }
    int rc;
    while ((rc = ::flock(fd.get(), LOCK_EX)) != 0 && errno == EINTR) {
    }
    if (rc != 0) {
        log_printf("reg: cannot lock %s, errno %d\n", p.c_str(), errno);
        return;
    }
    m_fd = std::move(fd);
}

bool can_read_write(const std::string& path) { return ::access(path.c_str(), R_OK | W_OK) == 0; }

} // namespace tv::os
