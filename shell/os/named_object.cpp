// Lock files with open-file-description locks and FIFOs in the run directory.
#include "shell/named_object.h"

#include "foundation/log.h"
#include "foundation/oshelp.h"
#include "foundation/paths.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tv {

namespace {

std::string lock_path(const std::string& name) { return run_dir() + "/" + name + ".lock"; }

struct flock write_lock() {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    return fl;
}

} // namespace

std::string run_dir() { return system_path("/run/tervane"); }

bool make_run_dir() {
    std::string dir = run_dir();
    if (!MakeDirs(dir, 0755))
        return false;
    // The group may use the objects (start a user interface, stop the engine); nobody else may.
    if (group* g = getgrnam("tervane"); g != nullptr && chown(dir.c_str(), -1, g->gr_gid) != 0)
        log_printf("shell: chown(%s) %d\n", dir.c_str(), errno);
    struct stat st {};
    if (stat(dir.c_str(), &st) == 0 && st.st_uid == geteuid())
        chmod(dir.c_str(), 02775);
    return DirExists(dir);
}

bool named_lock::try_take(const std::string& name, bool* failed) {
    release();
    if (failed != nullptr)
        *failed = true;
    if (!make_run_dir())
        return false;
    return try_take_file(lock_path(name), failed);
}

bool named_lock::try_take_file(const std::string& path, bool* failed) {
    release();
    if (failed != nullptr)
        *failed = true;
    unique_fd fd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0660));
    if (!fd) {
        log_printf("shell: open(%s) %d\n", path.c_str(), errno);
        return false;
    }
    struct flock fl = write_lock();
    if (fcntl(fd.get(), F_OFD_SETLK, &fl) != 0) {
        if (failed != nullptr)
            *failed = errno != EAGAIN && errno != EACCES;
        return false;
    }
    if (failed != nullptr)
        *failed = false;
    if (auto sa = make_open_security_attributes(0x1F0001))
        apply_security_attributes(fd.get(), *sa);
    char pid[24];
    int n = std::snprintf(pid, sizeof pid, "%d\n", static_cast<int>(getpid()));
    if (ftruncate(fd.get(), 0) != 0 || pwrite(fd.get(), pid, n, 0) != n)
        log_printf("shell: %s: pid not written\n", path.c_str());
    m_fd = std::move(fd);
    return true;
}

void named_lock::release() { m_fd.reset(); }

bool named_lock::held_by_anyone(const std::string& name) {
    // Without waiting: the run folder is the group's, and a FIFO put in a lock file's place would
    // hold an open for reading until a writer came.
    unique_fd fd(open(lock_path(name).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd)
        return false;
    struct flock fl = write_lock();
    if (fcntl(fd.get(), F_OFD_GETLK, &fl) != 0)
        return false;
    return fl.l_type != F_UNLCK;
}

int named_lock::holder_pid(const std::string& name) {
    if (!held_by_anyone(name))
        return 0;
    std::string text;
    if (!read_file(lock_path(name), text, 64))
        return 0;
    char* end = nullptr;
    long pid = std::strtol(text.c_str(), &end, 10);
    return pid > 0 && end != text.c_str() && (*end == '\n' || *end == 0) ? static_cast<int>(pid)
                                                                         : 0;
}

bool named_event::create(const std::string& name) {
    close();
    if (!make_run_dir())
        return false;
    return create_file(run_dir() + "/" + name);
}

bool named_event::create_file(const std::string& path) {
    close();
    struct stat st {};
    // Whatever is in the way (a FIFO left by an engine that died, or anything else) is replaced:
    // only the holder of the lock that goes with it (Running, or the user interface's) makes these.
    if (lstat(path.c_str(), &st) == 0 && !S_ISFIFO(st.st_mode))
        unlink(path.c_str());
    if (mkfifo(path.c_str(), 0660) != 0 && errno != EEXIST) {
        log_printf("shell: mkfifo(%s) %d\n", path.c_str(), errno);
        return false;
    }
    m_read.reset(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
    if (!m_read) {
        log_printf("shell: open(%s) %d\n", path.c_str(), errno);
        return false;
    }
    if (fstat(m_read.get(), &st) != 0 || !S_ISFIFO(st.st_mode)) {
        m_read.reset();
        return false;
    }
    m_write.reset(open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
    if (auto sa = make_open_security_attributes(0x1F0003))
        apply_security_attributes(m_read.get(), *sa);
    m_path = path;
    return true;
}

void named_event::close() {
    if (!m_path.empty())
        unlink(m_path.c_str());
    m_path.clear();
    m_write.reset();
    m_read.reset();
}

bool named_event::drain() {
    bool any = false;
    char buf[64];
    for (;;) {
        ssize_t n = read(m_read.get(), buf, sizeof buf);
        if (n > 0) {
            any = true;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        return any;
    }
}

bool named_event::set(const std::string& name) { return set_file(run_dir() + "/" + name); }

bool named_event::set_file(const std::string& path) {
    unique_fd fd(open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
    if (!fd)
        return false; // ENXIO: nobody reads it; ENOENT: nobody made it
    struct stat st {};
    if (fstat(fd.get(), &st) != 0 || !S_ISFIFO(st.st_mode))
        return false;
    char one = 1;
    ssize_t n;
    do
        n = write(fd.get(), &one, 1);
    while (n < 0 && errno == EINTR);
    // A full pipe already says "set".
    return n == 1 || errno == EAGAIN;
}

} // namespace tv
