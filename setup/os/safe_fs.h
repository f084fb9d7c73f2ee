// The setup's file operations: every path is walked from "/" one component at a time without
// following a symbolic link, files are replaced through a temporary file, fsync and rename, and
// trees are deleted without leaving the tree they were asked to delete.
#pragma once

#include "foundation/fd.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tv::os {

// What a path names, seen without following a link at its end or anywhere before it.
enum class node_kind { missing, file, folder, link, other };

struct node_info {
    node_kind kind = node_kind::missing;
    unsigned mode = 0; // permission bits with set-id and sticky bits
    unsigned uid = 0, gid = 0;
    uint64_t size = 0;
    int64_t mtime_sec = 0, mtime_nsec = 0;
};

// Opens the folder at an absolute path. Fails (with errno ELOOP) when any component is a
// symbolic link, and (EINVAL) for a relative path or one with "." or ".." components.
unique_fd open_folder_nofollow(const std::string& abs_path);
// Opens the parent folder of an absolute path the same way and gives the last component.
bool open_parent_nofollow(const std::string& abs_path, unique_fd& dir, std::string& name);

// Looks at a path without following links. A parent that is a link, or a missing parent, gives
// kind missing with ok false (the path cannot be reached safely).
bool inspect(const std::string& abs_path, node_info& out);

// Opens an existing regular file for reading; a link at the path or in a parent fails.
unique_fd open_read_nofollow(const std::string& abs_path);

// A file being written: "<name>.tmp-XXXXXX" beside the target (the name cut short when the whole
// would be too long for the folder), created exclusively; commit() gives it its mode (and owner
// and time when asked), fsyncs it and renames it over the target. A file never committed is
// removed, so a reader never sees a half-written target.
class atomic_file {
public:
    atomic_file() = default;
    ~atomic_file() { discard(); }
    atomic_file(const atomic_file&) = delete;
    atomic_file& operator=(const atomic_file&) = delete;

    // False with errno set when the folder cannot be reached safely or the file not created.
    bool open(const std::string& abs_target);
    bool write(const char* data, size_t n);
    // Rewrites bytes already written (a size field filled in afterwards).
    bool write_at(uint64_t off, const char* data, size_t n);
    // Reads back what was written.
    bool read_at(uint64_t off, char* buf, size_t n) const;
    // meta: when given, its owner and modification time are applied too (restoring a file).
    bool commit(unsigned mode, const node_info* meta = nullptr);
    void discard();
    int error() const { return m_error; }
    const std::string& temp_name() const { return m_temp; }

private:
    unique_fd m_dir, m_fd;
    std::string m_name, m_temp;
    int m_error = 0;
};

// Removes the temporary files a write of the path left when it was cut short: entries of its
// folder named "<name>.tmp-" or "<name>.tmp<digit>..." that are no folders. No link is followed.
void remove_temporaries_of(const std::string& abs_path);

// A file that only grows, each addition on disk before append() returns, held under an exclusive
// lock (flock) for as long as it is open: one process at a time uses it.
class journal_file {
public:
    enum class result { opened, missing, busy, failed };
    // create: make it (mode 0600) when missing. No link is followed.
    result open(const std::string& abs_path, bool create);
    bool append(const std::string& text);
    // Everything in it, at most limit bytes (more fails).
    bool read_all(std::string& out, uint64_t limit) const;
    void close() { m_fd.reset(); }
    bool is_open() const { return static_cast<bool>(m_fd); }

private:
    unique_fd m_fd;
};

// Called by every commit between the written temporary file and its rename (nullptr: none).
void set_commit_point(void (*point)(const std::string& target));

// Places a symbolic link with the given text at the path (through a temporary name and rename).
bool place_link(const std::string& abs_path, const std::string& text);
// The text of the link at the path.
bool read_link(const std::string& abs_path, std::string& text);

// Removes what the path names when it is not a folder (a link is removed, not its target); true
// also when the path is missing or a folder.
bool remove_non_folder(const std::string& abs_path);
// Removes a folder and everything below it without following a link: a link inside is removed
// itself, and a link at the path itself is removed without touching what it points to. True only
// when everything went. Depth is bounded (deeper trees fail rather than exhaust descriptors).
bool remove_tree(const std::string& abs_path);
// Removes an empty folder; false when it is not empty or not a folder.
bool remove_empty_folder(const std::string& abs_path);

// Creates one folder with the mode; EEXIST counts as failure (the folder must be new).
bool make_new_folder(const std::string& abs_path, unsigned mode);
// Creates a missing folder and its missing parents (mode 0755); appends each folder it made to
// created, parents first. True when the folder exists afterwards; a link anywhere fails.
bool make_folders(const std::string& abs_path, std::vector<std::string>& created);

// Copies a regular file without following links: contents into dst (a new file, mode 0600).
bool copy_file_nofollow(const std::string& src, const std::string& dst);

// False only when both files open and hold the same bytes (compared in 8,192-byte blocks).
bool files_differ(const std::string& a, const std::string& b);

// $TMPDIR when it is an absolute path, else "/tmp".
std::string system_temp_folder();

// A source file read at offsets (the setup's own file). Follows links: its path is /proc/self/exe.
class read_only_file {
public:
    bool open(const std::string& path);
    uint64_t size() const { return m_size; }
    // Reads exactly n bytes at off; false on a short read or an error.
    bool read_at(uint64_t off, char* buf, size_t n) const;

private:
    unique_fd m_fd;
    uint64_t m_size = 0;
};

} // namespace tv::os
