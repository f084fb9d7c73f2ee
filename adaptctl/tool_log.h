// The adapter tool's debug log: lines with a local-time prefix, appended to its log file only when
// that file already exists.
#pragma once

namespace tv {

// "%02u %02u:%02u:%02u.%03u " (day of month, time to the millisecond) + the formatted text.
void tool_log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

} // namespace tv
