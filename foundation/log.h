// The debug log: one printf-style function, a ring of the last 32 lines, a file written only if it exists.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace tv {

// Appends to the current line; a format ending in a newline completes it. Any thread.
void log_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Writes the held lines, oldest first, to an open descriptor without taking the lock (crash handler).
void log_dump_history(int fd);

// The file complete lines are appended to; empty = history only.
void log_set_file(const std::string& path);
std::string log_file();

// Copies of the held lines, oldest first (tests and diagnostics).
std::string log_history();

} // namespace tv
