// The chat logs' file operations: appending whole lines to a log in a private folder and reading a
// log back, never through a symbolic link planted in the place of the folder or the file.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tv {

// Appends data to folder/name, creating the folder (0700) and the file (0600) when missing; head
// goes first when the file is empty (the byte-order mark of a new log). Either everything lands or
// nothing does: a short write (a full disk) is taken back, so the file never ends in part of a
// line. 0, or the error number (a symbolic link or anything but a plain file: ELOOP).
int chat_file_append(const std::string& folder, const std::string& name, std::string_view head,
                     std::string_view data);

// Reads at most the last max_bytes of folder/name into out, starting at a line when cut (then
// *cut is set, when given: out does not begin where the file does). 0, or the error number
// (ENOENT: no log yet).
int chat_file_read(const std::string& folder, const std::string& name, size_t max_bytes,
                   std::string& out, bool* cut = nullptr);

// The system's text for an error number.
std::string chat_file_error(int err);

} // namespace tv
