// The setup's debug log.
#include "setup/setup_log.h"

#include "foundation/os/sys.h"
#include "foundation/paths.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace tv {

namespace {
// Puts a time prefix before each log text and sends the line to a file, to standard error or to
// both. The file name and the echo flag are shared by the whole process and guarded by one mutex,
// which setup_log also holds while writing, so that lines of different threads do not mix. With
// neither target switched on, a call returns before it formats anything.
std::mutex g_lock;
std::string g_file;
bool g_echo = false;
} // namespace

void setup_log_set_file(const std::string& path) {
    std::lock_guard<std::mutex> g(g_lock);
    g_file = path;
}

std::string setup_log_file() {
    std::lock_guard<std::mutex> g(g_lock);
    return g_file;
}

void setup_log_set_echo(bool on) {
    std::lock_guard<std::mutex> g(g_lock);
    g_echo = on;
}

void setup_log_from_environment() {
    const char* v = std::getenv("TERVANE_SETUP_LOG");
    if (v != nullptr && *v != '\0' && std::strcmp(v, "0") != 0)
        setup_log_set_file(system_path("/var/log/tervane-setup.log"));
}

void setup_log(const char* fmt, ...) {
    // Taken before anything else, because the locking, formatting and writing below may change
    // errno while the caller still needs it.
    int saved = errno;
    // setup_log_file takes g_lock itself and the mutex is not recursive, so this call has to stay
    // outside the locked blocks.
    std::string file = setup_log_file();
    bool echo = false;
    {
        std::lock_guard<std::mutex> g(g_lock);
        echo = g_echo;
    }
    if (file.empty() && !echo) {
        errno = saved;
        return;
    }
    auto t = os::now_local();
    char line[2048];
    int n = std::snprintf(line, sizeof line, "%02u %02u:%02u:%02u.%03u ", unsigned(t.day),
                          unsigned(t.hour), unsigned(t.minute), unsigned(t.second),
                          unsigned(t.millisecond));
    va_list ap;
    va_start(ap, fmt);
    // The prefix, such as "05 14:03:09.027 ", takes n = 16 bytes, which leaves 2032 with the
    // terminating zero. A longer text is cut there and loses its newline too.
    std::vsnprintf(line + n, sizeof line - static_cast<size_t>(n), fmt, ap);
    va_end(ap);
    {
        std::lock_guard<std::mutex> g(g_lock);
        if (!file.empty())
            os::append_create_private(file, line, std::strlen(line));
        if (echo)
            std::fprintf(stderr, "TervaneSetup: %s", line);
    }
    errno = saved;
}

} // namespace tv
