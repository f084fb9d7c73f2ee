// File and folder calls of the configuration: whole-file reads that tell why they failed, renames
// that reach the disk, folder listings, home folders.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tv::os {

enum class read_result { ok, missing, error, empty, too_big };

// Reads a whole regular file of at most max bytes. On `error`, why (when given) tells the reason
// ("Is a directory", "Permission denied", ...). Never waits: a FIFO or a device is an error.
read_result read_file(const std::string& path, size_t max, std::string& out,
                      std::string* why = nullptr);

enum class folder_state { folder, missing, other };
// Whether path names a folder (symbolic links followed), names nothing, or cannot be used as one;
// for `other`, why tells the reason ("Not a directory", ...).
folder_state check_folder(const std::string& path, std::string& why);

// rename() followed by an fsync of the folder.
bool rename_durable(const std::string& from, const std::string& to);
// Deletes a file; true when it is gone (also when it never existed).
bool remove_file(const std::string& path);
bool path_exists(const std::string& path);
// The text of the error of the last failed call of this thread.
std::string last_error();
bool set_mode(const std::string& path, unsigned mode);
unsigned file_mode(const std::string& path); // permission bits; 0 when it cannot be read
long file_owner(const std::string& path);    // owner's uid; -1 when it cannot be read
std::vector<std::string> list_dir(const std::string& path);

// Folder of the running executable (no trailing '/').
std::string program_folder();
std::string home_folder();

} // namespace tv::os

namespace tv::os {
// Home folder of a named account; empty when there is no such account.
std::string user_home(const std::string& name);
} // namespace tv::os
