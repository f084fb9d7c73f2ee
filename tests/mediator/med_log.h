// The test mediation server's log lines: the process's debug log with the prefix "med: ", which
// in-process tests can switch off so that the engine's own recent lines stay in the log's history.
#pragma once

namespace tv::med {

void med_log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Process-wide; on by default.
void set_med_log(bool on);

} // namespace tv::med
