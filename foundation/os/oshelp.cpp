// Files, folders, desktop entries, process rights and access modes on Linux.
#include "foundation/oshelp.h"

#include "foundation/log.h"
#include "foundation/paths.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tv {

std::string env_var(const char* name) {
    // The C library decides, from what the kernel told it at start (AT_SECURE).
    const char* v = ::secure_getenv(name);
    return v != nullptr ? std::string(v) : std::string();
}

namespace {

std::string env_or(const char* name, const std::string& fallback_under_home) {
    std::string v = env_var(name);
    if (!v.empty() && v[0] == '/')
        return v;
    std::string home = env_var("HOME");
    if (home.empty())
        return std::string();
    return home + fallback_under_home;
}

bool write_all_fd(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Exec= quoting of the desktop entry format: the argument in double quotes with " ` $ \ escaped by
// a backslash, then the general string escape (each backslash doubled), and % doubled (a lone % is
// a field code). A literal backslash thus becomes four.
std::string desktop_quote(const std::string& arg) {
    std::string q = "\"";
    for (char c : arg) {
        if (c == '\\')
            q += "\\\\\\\\";
        else if (c == '"' || c == '`' || c == '$')
            q += std::string("\\\\") + c;
        else if (c == '%')
            q += "%%";
        else
            q += c;
    }
    return q + "\"";
}

// Values of a desktop entry are one line: newlines and tabs as escapes.
std::string desktop_value(const std::string& v) {
    std::string out;
    for (char c : v) {
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\t')
            out += "\\t";
        else if (c == '\\')
            out += "\\\\";
        else
            out += c;
    }
    return out;
}

} // namespace

std::string GetSpecialFolder(int id) {
    switch (id) {
    case folder_app_data:
        return env_or("XDG_CONFIG_HOME", "/.config");
    case folder_local_app_data:
        return env_or("XDG_DATA_HOME", "/.local/share");
    case folder_common_startup:
        return system_path("/etc/xdg/autostart");
    default:
        return std::string();
    }
}

bool FileExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool DirExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool MakeDirs(const std::string& path, unsigned mode) {
    if (path.empty())
        return false;
    if (DirExists(path))
        return true;
    std::string parent = parent_folder(path);
    if (!parent.empty() && parent != path && !MakeDirs(parent, mode))
        return false;
    // Another process may create it at the same moment: EEXIST of a folder is success.
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST)
        return false;
    return DirExists(path);
}

bool DeleteFileOrLater(const std::string& path) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT)
        return true;
    log_printf("cannot delete %s, errno %d\n", path.c_str(), errno);
    return false;
}

bool CreateShortcut(const std::string& link_path, const std::string& target,
                    const std::string& description, const std::string& arguments) {
    // The entry replaces an existing one in one rename: one that cannot be written leaves the old.
    std::string exec = desktop_quote(target);
    if (!arguments.empty()) {
        exec += ' ';
        for (char c : desktop_value(arguments)) {
            exec += c;
            if (c == '%')
                exec += '%';
        }
    }
    std::string name = target.substr(target.rfind('/') + 1);
    std::string text = "[Desktop Entry]\nType=Application\nName=" + desktop_value(name) +
                       "\nComment=" + desktop_value(description) + "\nExec=" + exec +
                       "\nTerminal=false\n";
    return write_file_atomic(link_path, text, 0644);
}

bool read_file(const std::string& path, std::string& out, size_t max_bytes) {
    // Non-blocking, so that a FIFO put where a file belongs cannot stop the caller (an open for
    // reading waits for a writer); only a regular file is read.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return false;
    }
    std::string data;
    char buf[65536];
    bool ok = true;
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ok = false;
            break;
        }
        if (n == 0)
            break;
        if (data.size() + static_cast<size_t>(n) > max_bytes) {
            ok = false;
            break;
        }
        data.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    if (ok)
        out.swap(data);
    return ok;
}

namespace {

bool replace_file(const std::string& path, std::string_view data, unsigned mode, bool durable) {
    std::string tmp = path + ".tmp" + std::to_string(::getpid()) + "." +
                      std::to_string(static_cast<long>(::syscall(SYS_gettid)));
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) {
        log_printf("cannot create %s, errno %d\n", tmp.c_str(), errno);
        return false;
    }
    bool ok = ::fchmod(fd, mode) == 0;
    // A file rewritten by root keeps its owner, so a user's file never becomes root's.
    struct stat old {};
    if (ok && ::geteuid() == 0 && ::stat(path.c_str(), &old) == 0)
        ok = ::fchown(fd, old.st_uid, old.st_gid) == 0;
    ok = ok && write_all_fd(fd, data) && (!durable || ::fsync(fd) == 0);
    int saved = errno;
    ok = (::close(fd) == 0) && ok;
    if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) {
        saved = errno;
        ok = false;
    }
    if (!ok) {
        log_printf("cannot write %s, errno %d\n", path.c_str(), saved);
        ::unlink(tmp.c_str());
        return false;
    }
    if (!durable)
        return true;
    // The rename itself reaches the disk with the folder.
    std::string dir = parent_folder(path);
    int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return true;
}

} // namespace

bool write_file_atomic(const std::string& path, std::string_view data, unsigned mode) {
    return replace_file(path, data, mode, true);
}

bool write_cache_file(const std::string& path, std::string_view data, unsigned mode) {
    return replace_file(path, data, mode, false);
}

bool IsAdmin() { return ::geteuid() == 0; }

bool IsXpOrLater() { return true; }

bool RaiseThreadPriority(int how) {
    if (how != 1)
        return false;
    // The nice value is per thread on Linux when addressed by thread id.
    return ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), -5) == 0;
}

std::unique_ptr<security_attributes> make_open_security_attributes(uint32_t access_mask) {
    auto sa = std::make_unique<security_attributes>();
    sa->access_mask = access_mask;
    sa->mode = 0660; // owner and group; never world-writable
    group g{};
    group* found = nullptr;
    char buf[4096];
    if (::getgrnam_r("tervane", &g, buf, sizeof buf, &found) == 0 && found != nullptr)
        sa->group = static_cast<int>(found->gr_gid);
    return sa;
}

bool apply_security_attributes(int fd, const security_attributes& sa) {
    bool ok = ::fchmod(fd, sa.mode) == 0;
    if (sa.group >= 0)
        ok = ::fchown(fd, static_cast<uid_t>(-1), static_cast<gid_t>(sa.group)) == 0 && ok;
    return ok;
}

} // namespace tv
