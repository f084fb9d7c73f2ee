// The debug log: one printf-style function, a ring of the last 32 lines, a file written only if it
// exists; beside it the optional crypto trace.
#pragma once

#include <string>
#include <string_view>

namespace tv {

// Appends to the current line; a format ending in a newline completes it. Any thread. Keeps errno.
void log_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Writes the held lines, oldest first, to an open descriptor without taking the lock (crash
// handler).
void log_dump_history(int fd);

// The file complete lines are appended to (never created); empty = history only.
void log_set_file(const std::string& path);
std::string log_file();
// Points the log at "tervane.log" in the program folder, as start-up does before the engine starts.
void log_set_default_file();

// Copies of the held lines, oldest first (tests and diagnostics).
std::string log_history();

// Crypto trace of key material, written only while enabled with a non-empty path. The configuration
// calls log_crypto_setup whenever its LogCrypto or LogCryptoFile setting changes. The file is
// created when missing (mode 0600: it holds keys) and opened, written and closed once per call.
void log_crypto_setup(bool enabled, const std::string& path);
void log_crypto(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// "<indent><label> =" and then the bytes as lower-case hex, 24 bytes to a line behind the indent.
void log_crypto_hex(const char* indent, const char* label, std::string_view data);
// A big number given as its big-endian bytes; leading zero bytes are not part of the number.
void log_crypto_bn(const char* indent, const char* label, std::string_view big_endian);

} // namespace tv
