// The test mediation server's log lines.
#include "tests/mediator/med_log.h"

#include "foundation/log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace tv::med {

namespace {
std::atomic<bool> g_on{true};
}

void set_med_log(bool on) { g_on = on; }

void med_log(const char* fmt, ...) {
    if (!g_on)
        return;
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    // The log completes a line only when the format itself ends in a newline.
    size_t n = strlen(line);
    if (n && line[n - 1] == '\n') {
        line[n - 1] = '\0';
        log_printf("med: %s\n", line);
    } else {
        log_printf("med: %s", line);
    }
}

} // namespace tv::med
