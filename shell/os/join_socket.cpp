// Socket, folder and file calls of the join-request hand-over.
#include "shell/join_socket.h"

#include "foundation/fd.h"
#include "foundation/log.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace tv {

// Wraps the system calls behind the join hand-over: where the socket lives, who may reach its
// folder, and non-blocking connect, read, write and poll. The path helpers guard the file system
// side: the folder is checked after it is made, and a socket file is removed only while its inode
// matches the one noted earlier. The descriptor calls do not wait, except join_poll, so a caller
// loops over them and keeps its own deadline. An unset or empty XDG_RUNTIME_DIR gives an empty
// path, which join_connect refuses.
std::string join_socket_path() {
    const char* dir = std::getenv("XDG_RUNTIME_DIR");
    if (dir == nullptr || *dir == '\0')
        return {};
    return std::string(dir) + "/tervane/ui.sock";
}

uint32_t own_uid() { return static_cast<uint32_t>(getuid()); }

// Makes one level only, so the parent must exist. An existing folder is no error here; the checks
// below decide whether it will do.
bool make_private_folder(const std::string& folder) {
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        log_printf("ipc: mkdir(%s) %d\n", folder.c_str(), errno);
        return false;
    }
    struct stat st {};
    // lstat does not follow a symbolic link, so a link is refused even when it leads to a folder
    // of this user.
    if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid()) {
        log_printf("ipc: %s is not a folder of this user\n", folder.c_str());
        return false;
    }
    // A mode of 0755 leaves 055 under the mask and is tightened to 0700; 0700 leaves 0 and is not
    // touched.
    if ((st.st_mode & 077) != 0 && chmod(folder.c_str(), 0700) != 0) {
        log_printf("ipc: chmod(%s) %d\n", folder.c_str(), errno);
        return false;
    }
    return true;
}

uint64_t inode_of(const std::string& path) {
    struct stat st {};
    if (path.empty() || lstat(path.c_str(), &st) != 0)
        return 0;
    return st.st_ino;
}

void unlink_if_inode(const std::string& path, uint64_t inode) {
    // Another user interface that started since has put its own socket there: leave it.
    if (inode != 0 && inode_of(path) == inode)
        unlink(path.c_str());
}

bool read_file_head(const std::string& path, size_t max_bytes, std::string& out, std::string& why) {
    struct stat st {};
    // Opening a FIFO for reading would wake a writer waiting on it: what is no regular file is
    // refused before it is opened (and opened without waiting, should it change meanwhile).
    if (::stat(path.c_str(), &st) != 0) {
        why = std::strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        why = "not a regular file";
        return false;
    }
    // O_NONBLOCK keeps the open from hanging if a FIFO has taken the file's place since the first
    // check; the fstat below then looks at what was really opened.
    unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd || fstat(fd.get(), &st) != 0) {
        why = std::strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        why = "not a regular file";
        return false;
    }
    out.clear();
    char buf[512];
    while (out.size() < max_bytes) {
        // For max_bytes of 700 the first read asks for 512 and, if they all come, the next for
        // 188.
        ssize_t n = ::read(fd.get(), buf, std::min(sizeof buf, max_bytes - out.size()));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            why = std::strerror(errno);
            return false;
        }
        if (n == 0)
            break;
        out.append(buf, static_cast<size_t>(n));
    }
    return true;
}

int join_connect(const std::string& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The path needs room for its closing zero. One that does not fit is reported as ENOENT, so
    // the sender treats it like a socket that is not there.
    if (path.empty() || path.size() >= sizeof a.sun_path) {
        errno = ENOENT;
        return -1;
    }
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    unique_fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd)
        return -1;
    if (connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        return -1;
    return fd.release();
}

// want must be above 0: recv returns 0 for an empty request, and that would be taken for a close.
// At most 512 bytes come per call, so a longer rest needs another one.
int join_read(int fd, bytes& buf, size_t want) {
    char tmp[512];
    ssize_t n = recv(fd, tmp, std::min(sizeof tmp, want), MSG_DONTWAIT);
    if (n > 0) {
        buf.append(tmp, static_cast<size_t>(n));
        return 1;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return 0;
    return -1;
}

// True does not mean finished: a full socket buffer also returns true, and the caller must compare
// done with the size.
bool join_write(int fd, const bytes& data, size_t& done) {
    while (done < data.size()) {
        ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    return true;
}

// A timeout also returns true, and the caller is not told which it was; it finds out by trying the
// read or write again.
bool join_poll(int fd, bool for_write, int ms) {
    pollfd p{fd, static_cast<short>(for_write ? POLLOUT : POLLIN), 0};
    int r = poll(&p, 1, ms);
    return r >= 0 || errno == EINTR;
}

} // namespace tv
