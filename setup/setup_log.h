// The setup's debug log: one process-wide sink, off unless a file was named at start. Each line is
// appended to the file (opened for that line and closed again) behind the prefix
// "%02u %02u:%02u:%02u.%03u " (local day of month and time to the millisecond).
#pragma once

#include <string>

namespace tv {

// Switches the log on (a path) or off (empty). The file is created with mode 0600 when missing and
// never followed through a symbolic link.
void setup_log_set_file(const std::string& path);
std::string setup_log_file();
// Switches the log on when TERVANE_SETUP_LOG is set to a non-empty value other than "0": the file
// is $TERVANE_ROOT/var/log/tervane-setup.log (root's, never in a folder others may write).
void setup_log_from_environment();

// With on, every line is also written to standard error (the setup program's terminal).
void setup_log_set_echo(bool on);

// Appends one formatted text; keeps errno unchanged. Any thread.
void setup_log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

} // namespace tv
