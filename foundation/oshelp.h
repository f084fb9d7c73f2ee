// Small uniform wrappers over files, folders, shortcuts, process rights and access modes.
// They report failure as false (or an empty path) and never throw.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tv {

// The value of an environment variable, empty when it is not set. A program that runs with more
// rights than whoever started it (setuid, setgid, file capabilities) reads no variable at all: the
// caller chose them, and would steer where the program reads and writes.
std::string env_var(const char* name);

// Special folders by their old identifiers.
constexpr int folder_app_data = 26;       // $XDG_CONFIG_HOME (~/.config)
constexpr int folder_local_app_data = 28; // $XDG_DATA_HOME (~/.local/share)
constexpr int folder_common_startup = 24; // $TERVANE_ROOT/etc/xdg/autostart

// The folder's path, or empty when unknown.
std::string GetSpecialFolder(int id);

bool FileExists(const std::string& path); // exists and is not a folder
bool DirExists(const std::string& path);  // exists and is a folder
// Creates the folder and every missing parent with the given mode; true when it exists afterwards.
bool MakeDirs(const std::string& path, unsigned mode = 0700);
// True when the file is gone afterwards (also when it never existed). There is no deletion at the
// next restart on this system: a file that cannot be deleted gives false.
bool DeleteFileOrLater(const std::string& path);
// Writes a desktop entry (the stand-in for a shell link) at link_path: Exec = target + arguments,
// Comment = description. An existing file is replaced; false when it cannot be.
bool CreateShortcut(const std::string& link_path, const std::string& target,
                    const std::string& description, const std::string& arguments);

// Reads a whole regular file of at most max_bytes; false when missing, unreadable, larger or not a
// regular file. Never waits: a FIFO is refused at once.
bool read_file(const std::string& path, std::string& out, size_t max_bytes = 16u << 20);
// Replaces the file so that a reader or a crash sees either the old or the new content: a temporary
// file in the same folder is written, fsynced and renamed over it (O_NOFOLLOW, the given mode).
bool write_file_atomic(const std::string& path, std::string_view data, unsigned mode = 0600);
// The same without the two fsyncs, for a cache whose reader checks what it reads and can fetch it
// again: a reader never sees a partly written file, but after a power failure the file may be
// empty, short or the old one. Costs no disk wait on the calling thread.
bool write_cache_file(const std::string& path, std::string_view data, unsigned mode = 0600);

bool IsAdmin();     // effective uid 0
bool IsXpOrLater(); // always true here
// With 1: raises the calling thread's priority (nice -5); true when that worked. Else false.
bool RaiseThreadPriority(int how);

// The "open to other accounts" access of an object another process must open: the file mode and
// group to apply (the group "tervane" when it exists). Owned by the caller (freed with it). Masks:
// 0x1F0001 (lock files), 0x1F0003 (event FIFOs), 0x10000000 (the RPC socket).
struct security_attributes {
    uint32_t access_mask = 0;
    unsigned mode = 0660;
    int group = -1; // gid, -1 = keep
};
std::unique_ptr<security_attributes> make_open_security_attributes(uint32_t access_mask);
// Applies mode and group to an open descriptor; false when either fails.
bool apply_security_attributes(int fd, const security_attributes& sa);

} // namespace tv
