// The chat logs' file operations (see chat_file.h).
#include "ui/os/chat_file.h"

#include "foundation/fd.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tv {

namespace {

// The folder, made when missing; a symbolic link in its place is refused.
int open_folder(const std::string& folder, unique_fd& out) {
    // The mkdir comes first and EEXIST counts as success, so a folder that is already there is no
    // error; what really sits under the name is judged by the open below.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return errno;
    out.reset(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    return out ? 0 : errno;
}

// A plain file of the folder; O_NONBLOCK keeps a planted FIFO from blocking the open.
int open_file(const std::string& folder, const std::string& name, int flags, unique_fd& out,
              struct stat& st) {
    unique_fd dir;
    if (int e = open_folder(folder, dir))
        return e;
    // The name is looked up from the descriptor just opened, so a later swap of the folder's path
    // does not redirect it. O_NOFOLLOW guards just the last component of a path, so name has to be
    // a bare file name.
    out.reset(::openat(dir.get(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
    if (!out)
        return errno;
    if (::fstat(out.get(), &st) != 0)
        return errno;
    // The type comes from the open descriptor, so it describes the very file the caller goes on to
    // use.
    if (!S_ISREG(st.st_mode)) {
        out.reset();
        return ELOOP;
    }
    return 0;
}

} // namespace

int chat_file_append(const std::string& folder, const std::string& name, std::string_view head,
                     std::string_view data) {
    unique_fd fd;
    struct stat st {};
    if (int e = open_file(folder, name, O_WRONLY | O_APPEND | O_CREAT, fd, st))
        return e;
    std::string all;
    // The size taken at the open serves twice: zero means that head is due, and a failed write is
    // cut back to it.
    if (st.st_size == 0)
        all.append(head);
    all.append(data);
    size_t done = 0;
    int err = 0;
    // A write may take just a part: with 100 bytes to go and 60 taken, the next one starts at
    // offset 60. A return of 0 is treated as a full disk, so the loop cannot spin.
    while (done < all.size()) {
        const ssize_t n = ::write(fd.get(), all.data() + done, all.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            err = n < 0 ? errno : ENOSPC;
            break;
        }
        done += size_t(n);
    }
    if (err != 0 && done > 0) {
        // Only this process appends to the log: cutting back to the old end removes exactly the
        // part that landed.
        if (::ftruncate(fd.get(), st.st_size) != 0)
            return errno;
    }
    return err;
}

int chat_file_read(const std::string& folder, const std::string& name, size_t max_bytes,
                   std::string& out, bool* cut) {
    out.clear();
    if (cut != nullptr)
        *cut = false;
    unique_fd fd;
    struct stat st {};
    if (int e = open_file(folder, name, O_RDONLY, fd, st))
        return e;
    off_t from = 0;
    // With 1000 bytes in the file and max_bytes 300, reading starts at offset 700.
    if (size_t(st.st_size) > max_bytes)
        from = st.st_size - off_t(max_bytes);
    out.resize(size_t(st.st_size - from));
    size_t got = 0;
    while (got < out.size()) {
        const ssize_t n = ::pread(fd.get(), out.data() + got, out.size() - got, from + off_t(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        // The file ended before the size seen at the open; the resize below drops the unfilled
        // tail.
        if (n == 0)
            break;
        got += size_t(n);
    }
    out.resize(got);
    if (from > 0) {
        const size_t nl = out.find('\n');
        // The first piece up to its newline goes, as it may be the rest of a line. Without a
        // newline nothing is kept, and *cut is still set.
        out.erase(0, nl == std::string::npos ? out.size() : nl + 1);
        if (cut != nullptr)
            *cut = true;
    }
    return 0;
}

std::string chat_file_error(int err) { return std::strerror(err); }

} // namespace tv
