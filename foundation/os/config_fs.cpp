// File and folder calls of the configuration on Linux.
#include "foundation/os/config_fs.h"

#include "foundation/fd.h"
#include "foundation/oshelp.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tv::os {

namespace {

// Wraps the Linux file, folder and account calls so that a failure comes back as a value: an enum
// with a reason text, a bool, an empty list or a fallback folder. read_file and check_folder turn
// errno into text themselves, while callers of the bool functions can ask last_error, which must
// happen before another call overwrites errno. rename_durable flushes the folder of the new name
// through parent_of and sync_folder.
std::string parent_of(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    // The root needs its own case because substr(0, 0) would be empty: "/etc" gives "/", while
    // "/etc/app" gives "/etc".
    return slash == 0 ? "/" : path.substr(0, slash);
}

void sync_folder(const std::string& path) {
    unique_fd fd(::open(parent_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd)
        ::fsync(fd.get());
}

std::string error_text(int code) {
    char buf[128];
    // This form of strerror_r may return a fixed string and leave buf untouched, so the returned
    // pointer is used, not buf.
    return ::strerror_r(code, buf, sizeof buf);
}

read_result failed(std::string* why, int code) {
    if (why != nullptr)
        *why = error_text(code);
    return read_result::error;
}

} // namespace

std::string last_error() { return error_text(errno); }

read_result read_file(const std::string& path, size_t max, std::string& out, std::string* why) {
    // Non-blocking, so that a FIFO put where a file belongs cannot stop the caller; regular files
    // ignore the flag.
    unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd)
        return errno == ENOENT ? read_result::missing : failed(why, errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return failed(why, errno);
    if (!S_ISREG(st.st_mode)) {
        if (why != nullptr)
            *why = S_ISDIR(st.st_mode) ? error_text(EISDIR) : "not a regular file";
        return read_result::error;
    }
    // out keeps its old contents here, as on missing, error and too_big; it is replaced only after
    // a complete read.
    if (st.st_size == 0)
        return read_result::empty;
    if (static_cast<unsigned long long>(st.st_size) > max)
        return read_result::too_big;
    std::string data;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return failed(why, errno);
        }
        if (n == 0)
            break;
        // The file can grow after fstat, so the limit is checked again on real bytes: with max
        // 100000, reads of 65536 and 40000 make 105536 and end as too_big.
        if (data.size() + static_cast<size_t>(n) > max)
            return read_result::too_big;
        data.append(buf, static_cast<size_t>(n));
    }
    out = std::move(data);
    return out.empty() ? read_result::empty : read_result::ok;
}

bool rename_durable(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0)
        return false;
    sync_folder(to);
    return true;
}

bool remove_file(const std::string& path) { return ::unlink(path.c_str()) == 0 || errno == ENOENT; }

bool path_exists(const std::string& path) {
    struct stat st {};
    // lstat does not follow links, so a dangling symbolic link counts as existing here, while
    // check_folder reports it as missing.
    return ::lstat(path.c_str(), &st) == 0;
}

folder_state check_folder(const std::string& path, std::string& why) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT)
            return folder_state::missing;
        why = error_text(errno);
        return folder_state::other;
    }
    if (S_ISDIR(st.st_mode))
        return folder_state::folder;
    why = error_text(ENOTDIR);
    return folder_state::other;
}

bool set_mode(const std::string& path, unsigned mode) { return ::chmod(path.c_str(), mode) == 0; }

unsigned file_mode(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return 0;
    // Drops the file type but keeps the setuid, setgid and sticky bits: 0100644 becomes 0644.
    return st.st_mode & 07777;
}

long file_owner(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return -1;
    return static_cast<long>(st.st_uid);
}

std::vector<std::string> list_dir(const std::string& path) {
    std::vector<std::string> names;
    // Owned, so that a failed allocation while the names are copied does not leak the stream.
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(path.c_str()), &::closedir);
    // A folder that cannot be opened gives the same empty list as a folder without entries.
    if (!d)
        return names;
    while (dirent* e = ::readdir(d.get())) {
        std::string n = e->d_name;
        if (n != "." && n != "..")
            names.push_back(std::move(n));
    }
    return names;
}

std::string program_folder() {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return ".";
    // readlink adds no terminator, so the string is built from the returned length.
    return parent_of(std::string(buf, static_cast<size_t>(n)));
}

std::string home_folder() {
    std::string h = env_var("HOME");
    if (!h.empty())
        return h;
    // Reached when HOME is unset or empty, or when env_var withholds it because secure_getenv
    // does.
    if (passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr)
        return pw->pw_dir;
    return "/";
}

} // namespace tv::os

namespace tv::os {

std::string user_home(const std::string& name) {
    passwd pw{};
    passwd* res = nullptr;
    char buf[4096];
    // An unknown name also returns 0 but leaves res null, so both are tested. pw_dir points into
    // buf and must be copied before returning.
    if (::getpwnam_r(name.c_str(), &pw, buf, sizeof buf, &res) != 0 || res == nullptr ||
        pw.pw_dir == nullptr)
        return {};
    return pw.pw_dir;
}

} // namespace tv::os
