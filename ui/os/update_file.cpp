// The update download's file (see update_file.h).
#include "ui/os/update_file.h"

#include "foundation/oshelp.h"
#include "foundation/paths.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tv {

namespace {

constexpr int name_tries = 8; // fresh names tried before giving up on the file

std::string error_text(int e) { return std::strerror(e); }

// The folder, opened without following a link in its place and checked; the reason in why.
bool open_private_folder(const std::string& folder, unique_fd& out, std::string& why) {
    const std::string parent = parent_folder(folder);
    if (!parent.empty() && !MakeDirs(parent, 0700)) {
        why = "cannot make " + parent + ": " + error_text(errno);
        return false;
    }
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        why = "cannot make " + folder + ": " + error_text(errno);
        return false;
    }
    out.reset(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!out) {
        const int e = errno;
        struct stat st {};
        if (::lstat(folder.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            why = folder + " is a symbolic link, not a folder of this user's own";
        else if (e == ENOTDIR)
            why = folder + " is not a folder";
        else
            why = "cannot open " + folder + ": " + error_text(e);
        return false;
    }
    // Checked on what was opened: a swap of the name after the check changes nothing.
    struct stat st {};
    if (::fstat(out.get(), &st) != 0) {
        why = "cannot look at " + folder + ": " + error_text(errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        why = folder + " is not a folder";
        return false;
    }
    if (st.st_uid != ::geteuid()) {
        why = folder + " belongs to another user (uid " + std::to_string(st.st_uid) + ")";
        return false;
    }
    if ((st.st_mode & 07777) != 0700 && ::fchmod(out.get(), 0700) != 0) {
        why = "cannot make " + folder + " private: " + error_text(errno);
        return false;
    }
    return true;
}

std::string fresh_suffix() {
    uint8_t r[8] = {};
    if (::getrandom(r, sizeof r, 0) != ssize_t(sizeof r)) {
        // O_EXCL still keeps a planted name out; only the tries may run out sooner.
        const uint64_t t = uint64_t(::getpid()) * 1000003u ^ uint64_t(::time(nullptr));
        std::memcpy(r, &t, sizeof r);
    }
    char hex[2 * sizeof r + 1];
    for (size_t i = 0; i < sizeof r; ++i)
        std::snprintf(hex + 2 * i, 3, "%02x", r[i]);
    return hex;
}

} // namespace

update_file::~update_file() {
    if (m_fd && !m_committed)
        ::unlinkat(m_dir.get(), m_temp.c_str(), 0);
}

bool update_file::create(const std::string& folder, const std::string& name, std::string& why) {
    if (!open_private_folder(folder, m_dir, why))
        return false;
    m_folder = folder;
    m_name = name;
    // A new file under a fresh name: O_EXCL with O_NOFOLLOW refuses anything already there,
    // a symbolic link included, instead of opening it.
    for (int i = 0; i < name_tries; ++i) {
        m_temp = "." + name + ".part-" + fresh_suffix();
        m_fd.reset(::openat(m_dir.get(), m_temp.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (m_fd)
            return true;
        if (errno != EEXIST)
            break;
    }
    why = "cannot create a file in " + folder + ": " + error_text(errno);
    return false;
}

bool update_file::write(const char* data, size_t n, std::string& why) {
    while (n > 0) {
        const ssize_t w = ::write(m_fd.get(), data, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            why = "cannot write into " + m_folder + ": " + error_text(w < 0 ? errno : ENOSPC);
            return false;
        }
        data += w;
        n -= size_t(w);
    }
    return true;
}

bool update_file::commit(std::string& why) {
    if (::fsync(m_fd.get()) != 0) {
        why = "cannot write into " + m_folder + ": " + error_text(errno);
        return false;
    }
    // Within the folder opened above: the rename replaces a link under the name, never its target.
    if (::renameat(m_dir.get(), m_temp.c_str(), m_dir.get(), m_name.c_str()) != 0) {
        why = "cannot save " + m_folder + "/" + m_name + ": " + error_text(errno);
        return false;
    }
    m_committed = true;
    return true;
}

} // namespace tv
