// The setup's file operations on Linux: openat with O_NOFOLLOW for every component.
#include "setup/os/safe_fs.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <random>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tv::os {

namespace {

// Handles absolute paths one component at a time, going from one folder descriptor to the next, so
// that a symbolic link among the folders ends the call and does not redirect it. split checks the
// path, walk opens the folders, and open_parent_nofollow hands out the open parent and the last
// name for the *at system calls. atomic_file writes under a temporary name and renames it over the
// target in commit; remove_temporaries_of clears what an interrupted run left. journal_file
// appends in place under a lock. files_differ and read_only_file take plain paths and do follow
// links.
constexpr int walk_flags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Emptying a tree keeps one descriptor and one stack frame per level, so this limit bounds both.
constexpr int max_tree_depth = 128;

// The components of an absolute path; false for a relative path or a "." or ".." component.
bool split(const std::string& path, std::vector<std::string>& parts) {
    parts.clear();
    // A NUL inside the string would cut the path short at the system call, which would then act on
    // another file than the one named.
    if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos)
        return false;
    size_t i = 0;
    while (i < path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string::npos)
            j = path.size();
        std::string c = path.substr(i, j - i);
        if (c == "." || c == "..")
            return false;
        // Empty components are dropped: "/opt//tervane/" gives "opt" and "tervane", and "/" gives
        // an empty list and still succeeds.
        if (!c.empty())
            parts.push_back(std::move(c));
        i = j + 1;
    }
    return true;
}

// Walks parts[0..n) from "/"; the last folder is opened for reading (usable with fsync and
// fdopendir), the ones before only as paths.
unique_fd walk(const std::vector<std::string>& parts, size_t n) {
    // With n = 0 the result is "/" itself. A failed open leaves fd empty, which ends the loop and
    // is what the caller gets.
    unique_fd fd(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (size_t i = 0; fd && i < n; ++i) {
        // An O_PATH open needs no read permission on the folder, so folders that may only be
        // passed through do not stop the walk; the last one must be readable.
        int flags = i + 1 == n ? (O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : walk_flags;
        fd = unique_fd(::openat(fd.get(), parts[i].c_str(), flags));
    }
    return fd;
}

void fill(const struct stat& st, node_info& out) {
    if (S_ISREG(st.st_mode))
        out.kind = node_kind::file;
    else if (S_ISDIR(st.st_mode))
        out.kind = node_kind::folder;
    else if (S_ISLNK(st.st_mode))
        out.kind = node_kind::link;
    else
        out.kind = node_kind::other;
    // The mask keeps the set-id and sticky bits along with the permissions, so that commit can put
    // them back from a node_info.
    out.mode = st.st_mode & 07777;
    out.uid = st.st_uid;
    out.gid = st.st_gid;
    out.size = static_cast<uint64_t>(st.st_size);
    out.mtime_sec = st.st_mtim.tv_sec;
    out.mtime_nsec = st.st_mtim.tv_nsec;
}

bool write_all(int fd, const char* data, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, data, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        // A write may take fewer bytes than asked for, so the loop goes on with the rest.
        data += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Exactly n bytes at off; false on an error or a short file.
bool read_all_at(int fd, uint64_t off, char* buf, size_t n) {
    while (n > 0) {
        ssize_t r = ::pread(fd, buf, n, static_cast<off_t>(off));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        buf += r;
        n -= static_cast<size_t>(r);
        off += static_cast<uint64_t>(r);
    }
    return true;
}

std::string random_suffix() {
    // The suffix need not be unique: the callers create the name in a way that fails when it
    // exists.
    static thread_local std::mt19937 gen{std::random_device{}()};
    static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string s(6, '0');
    for (char& c : s)
        c = digits[gen() % 36];
    return s;
}

// The temporary name beside a file: "<name>.tmp-XXXXXX", with the name cut short (at the start of
// a character) where the whole would pass the longest name a folder holds, so that a file whose
// own name is of that length can be written too.
std::string temp_name_for(const std::string& name) {
    constexpr size_t name_max = 255;
    const std::string suffix = ".tmp-" + random_suffix();
    // The suffix has 11 bytes, so at most 244 bytes of the name stay: a name of 250 bytes is cut
    // to 244 and the whole is exactly 255.
    size_t keep = std::min(name.size(), name_max - suffix.size());
    auto inside = [&name](size_t i) {
        return (static_cast<unsigned char>(name[i]) & 0xc0) == 0x80; // a UTF-8 continuation byte
    };
    // If the cut falls within a character, it moves back to that character's first byte, at most
    // three bytes for valid UTF-8.
    while (keep > 0 && keep < name.size() && inside(keep))
        --keep;
    return name.substr(0, keep) + suffix;
}

// Empties the open folder dfd; depth counts the levels still allowed.
bool empty_folder(int dfd, int depth) {
    if (depth <= 0) {
        errno = ELOOP;
        return false;
    }
    // closedir closes the descriptor it was given, while dfd is still needed for the removals
    // below and belongs to the caller.
    int rd = ::dup(dfd);
    if (rd < 0)
        return false;
    DIR* d = ::fdopendir(rd);
    if (d == nullptr) {
        ::close(rd);
        return false;
    }
    // The names are collected before anything is removed, because removing entries during readdir
    // can make it skip or repeat some.
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
    }
    ::closedir(d);
    bool ok = true;
    for (const std::string& n : names) {
        struct stat st {};
        if (::fstatat(dfd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // An entry that has vanished meanwhile is as good as removed. Any other error is
            // remembered, but the remaining entries are still tried.
            ok = ok && errno == ENOENT;
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            // O_NOFOLLOW matters although the type was just checked: if a link has taken the
            // folder's place since, the open fails and nothing behind the link is emptied.
            unique_fd sub(::openat(dfd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!sub || !empty_folder(sub.get(), depth - 1)) {
                ok = false;
                continue;
            }
            if (::unlinkat(dfd, n.c_str(), AT_REMOVEDIR) != 0)
                ok = false;
        } else if (::unlinkat(dfd, n.c_str(), 0) != 0 && errno != ENOENT) {
            ok = false;
        }
    }
    return ok;
}

} // namespace

unique_fd open_folder_nofollow(const std::string& abs_path) {
    std::vector<std::string> parts;
    if (!split(abs_path, parts)) {
        errno = EINVAL;
        return unique_fd();
    }
    return walk(parts, parts.size());
}

bool open_parent_nofollow(const std::string& abs_path, unique_fd& dir, std::string& name) {
    std::vector<std::string> parts;
    // "/" has no parent and no last name, so it is refused here, and with it by the calls that go
    // through this one.
    if (!split(abs_path, parts) || parts.empty()) {
        errno = EINVAL;
        return false;
    }
    dir = walk(parts, parts.size() - 1);
    if (!dir)
        return false;
    name = parts.back();
    return true;
}

bool inspect(const std::string& abs_path, node_info& out) {
    out = node_info{};
    unique_fd dir;
    std::string name;
    if (!open_parent_nofollow(abs_path, dir, name))
        return false;
    struct stat st {};
    // A missing name in an existing folder is an answer and no failure: the result is true and out
    // keeps its defaults. A missing parent gives false with the same defaults.
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT;
    fill(st, out);
    return true;
}

unique_fd open_read_nofollow(const std::string& abs_path) {
    unique_fd dir;
    std::string name;
    if (!open_parent_nofollow(abs_path, dir, name))
        return unique_fd();
    unique_fd fd(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    // The type is checked on the open descriptor, so it is the type of the very file that will be
    // read.
    if (fd && (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))) {
        errno = EINVAL;
        return unique_fd();
    }
    return fd;
}

bool atomic_file::open(const std::string& abs_target) {
    // An object can be used again: a temporary file left from an earlier open without a commit is
    // removed first.
    discard();
    m_error = 0;
    if (!open_parent_nofollow(abs_target, m_dir, m_name)) {
        m_error = errno;
        return false;
    }
    for (int tries = 0; tries < 16; ++tries) {
        std::string temp = temp_name_for(m_name);
        // O_EXCL ensures that the temporary file is a new one, and 0600 keeps its content private
        // until commit sets the final mode.
        m_fd = unique_fd(::openat(m_dir.get(), temp.c_str(),
                                  O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (m_fd) {
            m_temp = temp;
            return true;
        }
        // Only a name already taken is worth another try with a new suffix; other errors would
        // repeat.
        if (errno != EEXIST)
            break;
    }
    m_error = errno;
    m_dir.reset();
    return false;
}

bool atomic_file::write(const char* data, size_t n) {
    if (!m_fd)
        return false;
    if (!write_all(m_fd.get(), data, n)) {
        m_error = errno;
        return false;
    }
    return true;
}

bool atomic_file::write_at(uint64_t off, const char* data, size_t n) {
    while (m_fd && n > 0) {
        ssize_t w = ::pwrite(m_fd.get(), data, n, static_cast<off_t>(off));
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            m_error = errno;
            return false;
        }
        data += w;
        n -= static_cast<size_t>(w);
        off += static_cast<uint64_t>(w);
    }
    // Zero bytes succeed on an open file, while a file that is not open gives false for any
    // length.
    return static_cast<bool>(m_fd);
}

bool atomic_file::read_at(uint64_t off, char* buf, size_t n) const {
    return m_fd && read_all_at(m_fd.get(), off, buf, n);
}

namespace {
std::atomic<void (*)(const std::string&)> g_commit_point{nullptr};
} // namespace

// The function runs in commit between the sync of the content and the rename, and receives just
// the last component of the target. A null pointer turns it off.
void set_commit_point(void (*point)(const std::string& target)) { g_commit_point = point; }

bool atomic_file::commit(unsigned mode, const node_info* meta) {
    if (!m_fd)
        return false;
    bool ok = ::fchmod(m_fd.get(), mode) == 0;
    // With meta given, its mode replaces the argument, and its owner and modification time are
    // applied too. UTIME_OMIT leaves the access time alone.
    if (ok && meta != nullptr) {
        ok = ::fchown(m_fd.get(), meta->uid, meta->gid) == 0 &&
             ::fchmod(m_fd.get(), meta->mode) == 0; // chown clears set-id bits: set them again
        timespec times[2] = {{0, UTIME_OMIT}, {meta->mtime_sec, meta->mtime_nsec}};
        ok = ok && ::futimens(m_fd.get(), times) == 0;
    }
    // The content must be on disk before the rename; otherwise a crash could leave the target's
    // name on an incomplete file.
    ok = ok && ::fsync(m_fd.get()) == 0;
    if (!ok) {
        m_error = errno;
        discard();
        return false;
    }
    m_fd.reset();
    if (auto point = g_commit_point.load())
        point(m_name);
    // Both names are in the same open folder, so the target is replaced in one step: a reader
    // finds the old file or the new one, never a part.
    if (::renameat(m_dir.get(), m_temp.c_str(), m_dir.get(), m_name.c_str()) != 0) {
        m_error = errno;
        discard();
        return false;
    }
    // The temporary name no longer exists, and clearing it keeps a later discard from trying to
    // unlink it.
    m_temp.clear();
    // The new name reaches the disk with its folder.
    ::fsync(m_dir.get());
    m_dir.reset();
    return true;
}

void atomic_file::discard() {
    m_fd.reset();
    // The folder must still be open here, as the temporary name is relative to it; that is why
    // m_dir is reset last. Without a pending file nothing is removed.
    if (m_dir && !m_temp.empty())
        ::unlinkat(m_dir.get(), m_temp.c_str(), 0);
    m_temp.clear();
    m_dir.reset();
}

bool place_link(const std::string& abs_path, const std::string& text) {
    unique_fd dir;
    std::string name;
    if (!open_parent_nofollow(abs_path, dir, name))
        return false;
    // symlinkat cannot replace an existing name, so the link is made under a temporary name and
    // renamed over the old entry.
    std::string temp = temp_name_for(name);
    if (::symlinkat(text.c_str(), dir.get(), temp.c_str()) != 0)
        return false;
    if (::renameat(dir.get(), temp.c_str(), dir.get(), name.c_str()) != 0) {
        ::unlinkat(dir.get(), temp.c_str(), 0);
        return false;
    }
    return true;
}

bool read_link(const std::string& abs_path, std::string& text) {
    unique_fd dir;
    std::string name;
    if (!open_parent_nofollow(abs_path, dir, name))
        return false;
    char buf[4096];
    ssize_t n = ::readlinkat(dir.get(), name.c_str(), buf, sizeof buf);
    // readlinkat cuts a long text without an error, so a completely filled buffer counts as too
    // long: 4095 bytes is the most that is accepted.
    if (n < 0 || static_cast<size_t>(n) >= sizeof buf)
        return false;
    text.assign(buf, static_cast<size_t>(n));
    return true;
}

bool remove_non_folder(const std::string& abs_path) {
    unique_fd dir;
    std::string name;
    if (!open_parent_nofollow(abs_path, dir, name))
        return errno == ENOENT;
    if (::unlinkat(dir.get(), name.c_str(), 0) == 0 || errno == ENOENT)
        return true;
    // A folder of that name stays where it is and still counts as success, so true does not
    // promise that the name is free.
    return errno == EISDIR;
}

bool remove_tree(const std::string& abs_path) {
    unique_fd dir;
    std::string name;
    if (!open_parent_nofollow(abs_path, dir, name))
        return errno == ENOENT;
    struct stat st {};
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT;
    if (!S_ISDIR(st.st_mode))
        return ::unlinkat(dir.get(), name.c_str(), 0) == 0;
    unique_fd sub(::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub)
        return false;
    bool ok = empty_folder(sub.get(), max_tree_depth);
    // The removal is tried even after a failure inside, but the result is true only when both
    // succeeded. A folder with entries left makes unlinkat fail as well.
    return ::unlinkat(dir.get(), name.c_str(), AT_REMOVEDIR) == 0 && ok;
}

bool remove_empty_folder(const std::string& abs_path) {
    unique_fd dir;
    std::string name;
    if (!open_parent_nofollow(abs_path, dir, name))
        return false;
    // The kernel itself refuses a folder that has entries, so no separate check is needed that
    // could be outdated by the time of the removal.
    return ::unlinkat(dir.get(), name.c_str(), AT_REMOVEDIR) == 0;
}

bool make_new_folder(const std::string& abs_path, unsigned mode) {
    unique_fd dir;
    std::string name;
    if (!open_parent_nofollow(abs_path, dir, name))
        return false;
    if (::mkdirat(dir.get(), name.c_str(), mode) != 0)
        return false;
    // The umask may have taken bits away.
    unique_fd made(::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    return made && ::fchmod(made.get(), mode) == 0;
}

bool make_folders(const std::string& abs_path, std::vector<std::string>& created) {
    std::vector<std::string> parts;
    if (!split(abs_path, parts)) {
        errno = EINVAL;
        return false;
    }
    unique_fd fd(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::string path;
    for (const std::string& c : parts) {
        if (!fd)
            return false;
        path += "/" + c;
        unique_fd next(::openat(fd.get(), c.c_str(), walk_flags));
        // Only a missing component is created. A file or a link in its place gives another error,
        // leaves fd empty and ends the call.
        if (!next && errno == ENOENT) {
            if (::mkdirat(fd.get(), c.c_str(), 0755) != 0 && errno != EEXIST)
                return false;
            next = unique_fd(::openat(fd.get(), c.c_str(), walk_flags));
            // Parents are listed before their children: with only /etc present, "/etc/a/b" adds
            // "/etc/a" and then "/etc/a/b". After a failure the list still holds the folders added
            // so far.
            if (next)
                created.push_back(path);
        }
        fd = std::move(next);
    }
    return static_cast<bool>(fd);
}

bool copy_file_nofollow(const std::string& src, const std::string& dst) {
    unique_fd in = open_read_nofollow(src);
    if (!in)
        return false;
    unique_fd dir;
    std::string name;
    if (!open_parent_nofollow(dst, dir, name))
        return false;
    // The destination must not exist, so a caller that replaces a file removes it first, as
    // store_driver does. It must also set the mode afterwards, because the copy starts with 0600
    // and takes nothing from the source but its content.
    unique_fd out(::openat(dir.get(), name.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out)
        return false;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(in.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 || (n > 0 && !write_all(out.get(), buf, static_cast<size_t>(n)))) {
            ::unlinkat(dir.get(), name.c_str(), 0);
            return false;
        }
        if (n == 0)
            break;
    }
    return ::fsync(out.get()) == 0;
}

bool files_differ(const std::string& a, const std::string& b) {
    unique_fd fa(::open(a.c_str(), O_RDONLY | O_CLOEXEC));
    unique_fd fb(::open(b.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat sa {}, sb {};
    // A file that cannot be opened or examined counts as different, so false means that both were
    // read to the end and matched.
    if (!fa || !fb || ::fstat(fa.get(), &sa) != 0 || ::fstat(fb.get(), &sb) != 0 ||
        sa.st_size != sb.st_size)
        return true;
    char ba[8192], bb[8192];
    for (;;) {
        ssize_t na = ::read(fa.get(), ba, sizeof ba);
        ssize_t nb = ::read(fb.get(), bb, sizeof bb);
        if (na < 0 || nb < 0 || na != nb)
            return true;
        if (na == 0)
            return false;
        if (std::memcmp(ba, bb, static_cast<size_t>(na)) != 0)
            return true;
    }
}

std::string system_temp_folder() {
    const char* t = std::getenv("TMPDIR");
    // A relative TMPDIR is ignored, since split would refuse paths built from it.
    if (t != nullptr && t[0] == '/')
        return t;
    return "/tmp";
}

bool read_only_file::open(const std::string& path) {
    m_fd = unique_fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!m_fd || ::fstat(m_fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        m_fd.reset();
        return false;
    }
    // The size is that at the time of opening; a read that goes past the file's end fails as a
    // whole.
    m_size = static_cast<uint64_t>(st.st_size);
    return true;
}

bool read_only_file::read_at(uint64_t off, char* buf, size_t n) const {
    return read_all_at(m_fd.get(), off, buf, n);
}

void remove_temporaries_of(const std::string& abs_path) {
    unique_fd dir;
    std::string name;
    if (!open_parent_nofollow(abs_path, dir, name))
        return;
    int fd = ::dup(dir.get());
    DIR* d = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (d == nullptr) {
        if (fd >= 0)
            ::close(fd);
        return;
    }
    // "<name>.tmp-XXXXXX" (the name cut short when the whole would be too long), and the
    // registry store's "<name>.tmp<pid>.<n>".
    const std::string store_prefix = name + ".tmp";
    constexpr size_t suffix_size = 11; // ".tmp-XXXXXX"
    std::vector<std::string> found;
    while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        bool ours = false;
        if (n.size() > suffix_size && n.compare(n.size() - suffix_size, 5, ".tmp-") == 0) {
            const std::string stem = n.substr(0, n.size() - suffix_size);
            // A shortened stem is accepted only when the whole name is long enough to come from a
            // cut. temp_name_for fills 255 bytes less at most three for a split character, so such
            // names have at least 252, above the limit of 250.
            ours = stem == name || (n.size() >= 250 && stem.size() < name.size() &&
                                    name.compare(0, stem.size(), stem) == 0);
        }
        // The digit after ".tmp" is required, so a neighbour such as "<name>.tmpl" is left alone.
        if (n.size() > store_prefix.size() && n.compare(0, store_prefix.size(), store_prefix) == 0 &&
            n[store_prefix.size()] >= '0' && n[store_prefix.size()] <= '9')
            ours = true;
        if (ours)
            found.push_back(n);
    }
    ::closedir(d);
    for (const std::string& n : found) {
        struct stat st {};
        if (::fstatat(dir.get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode))
            ::unlinkat(dir.get(), n.c_str(), 0);
    }
}

journal_file::result journal_file::open(const std::string& abs_path, bool create) {
    // Closing the earlier descriptor also gives up the lock it held, even if the new open then
    // fails.
    m_fd.reset();
    unique_fd dir;
    std::string name;
    if (!open_parent_nofollow(abs_path, dir, name))
        return errno == ENOENT ? result::missing : result::failed;
    unique_fd fd(::openat(dir.get(), name.c_str(),
                          O_RDWR | O_APPEND | O_NOFOLLOW | O_CLOEXEC | (create ? O_CREAT : 0),
                          0600));
    if (!fd)
        return errno == ENOENT ? result::missing : result::failed;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return result::failed;
    }
    // The lock belongs to the open file and lasts until its descriptor is closed. LOCK_NB reports
    // a journal in use by another holder as busy at once, without waiting.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
        return errno == EWOULDBLOCK ? result::busy : result::failed;
    m_fd = std::move(fd);
    return result::opened;
}

bool journal_file::append(const std::string& text) {
    // True is returned only after the data has been synced, so a caller can record a step first
    // and then carry it out.
    return m_fd && write_all(m_fd.get(), text.data(), text.size()) && ::fdatasync(m_fd.get()) == 0;
}

bool journal_file::read_all(std::string& out, uint64_t limit) const {
    struct stat st {};
    // The limit is checked before the buffer is made, so an oversized journal costs no memory.
    if (!m_fd || ::fstat(m_fd.get(), &st) != 0 || static_cast<uint64_t>(st.st_size) > limit)
        return false;
    out.assign(static_cast<size_t>(st.st_size), '\0');
    return read_all_at(m_fd.get(), 0, out.data(), out.size());
}

} // namespace tv::os
