// File calls of the adapter tool: its log file, its own path, the boot unit's enabling link.
#include "adaptctl/os/tool_files.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/fd.h"

namespace tv::os {

bool append_log_file(const std::string& path, std::string_view text) {
    // O_NONBLOCK: a FIFO planted in its place fails at once instead of waiting for a reader.
    unique_fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd)
        return false;
    struct stat st {};
    // Checked on the open descriptor, not the path, so the file tested is the one written to. A
    // FIFO that has a reader gets past the open and is refused here.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // Zero counts as failure, or the loop could spin without progress. A short write just
        // continues: 60 of 100 bytes written leaves 40 to send from offset 60.
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

bool replace_symlink(const std::string& target, const std::string& link_path) {
    // Kept beside the link, so the rename stays within one file system. A leftover of the same
    // name is unlinked first, since symlink does not overwrite.
    std::string tmp = link_path + ".tmp" + std::to_string(::getpid());
    ::unlink(tmp.c_str());
    if (::symlink(target.c_str(), tmp.c_str()) != 0)
        return false;
    if (::rename(tmp.c_str(), link_path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

bool remove_path(const std::string& path) { return ::unlink(path.c_str()) == 0 || errno == ENOENT; }

// The caller owns the returned descriptor and must close it to release the lock.
int lock_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1;
    // Waits as long as another holder keeps the lock; a signal only restarts the wait.
    while (::flock(fd, LOCK_EX) != 0)
        if (errno != EINTR) {
            ::close(fd);
            return -1;
        }
    return fd;
}

bool readable_file(const std::string& path) {
    unique_fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    return fd && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode);
}

} // namespace tv::os
