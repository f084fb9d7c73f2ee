// File calls of the adapter tool: its log file, its own path, the boot unit's enabling link.
#pragma once

#include <string>
#include <string_view>

namespace tv::os {

// Appends text to a log file that already exists: never created, never through a symbolic link,
// never waiting on a FIFO, only a regular file. False when nothing was written.
bool append_log_file(const std::string& path, std::string_view text);
// Points link_path at target (a relative or absolute text), replacing what is there in one
// rename, so the link is never missing half-way.
bool replace_symlink(const std::string& target, const std::string& link_path);
// Deletes a file or symbolic link (not what it points to); true when it is gone.
bool remove_path(const std::string& path);
// Takes an exclusive lock (flock) on the file at path, made when missing; held until the returned
// descriptor is closed; -1 when the file cannot be opened.
int lock_file(const std::string& path);
// True when path names a regular file that can be read.
bool readable_file(const std::string& path);

} // namespace tv::os
