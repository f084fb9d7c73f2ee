// The debug log ring and its file.
#include "foundation/log.h"

#include "foundation/os/sys.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <mutex>

namespace tv {

namespace {

constexpr unsigned ring_lines = 32;
constexpr size_t line_chars = 256;

struct log_state {
    char ring[ring_lines][line_chars + 1] = {};
    unsigned next = 0;   // index of the next line to begin; counts every line ever begun
    unsigned oldest = 0; // index of the oldest line still held
    size_t len = 0;      // length of the open line; 0 = none open
    std::string file;
    bool open_failed = false;
    std::recursive_mutex lock;
};

log_state& state() {
    static log_state* s = new log_state; // never freed: the crash handler may read it at exit
    return *s;
}

} // namespace

void log_printf(const char* fmt, ...) {
    if (fmt == nullptr || fmt[0] == '\0')
        return;
    int saved_errno = errno;
    log_state& s = state();
    {
        std::lock_guard<std::recursive_mutex> g(s.lock);
        char* line = s.ring[(s.next - (s.len != 0 ? 1 : 0)) & (ring_lines - 1)];
        if (s.len == 0) {
            line = s.ring[s.next & (ring_lines - 1)];
            ++s.next;
            if (s.next > ring_lines)
                ++s.oldest;
            auto t = os::now_local();
            int n = std::snprintf(line, line_chars + 1, "%02d %02d:%02d:%02d.%03d %04u.%04u ", t.day,
                                  t.hour, t.minute, t.second, t.millisecond, os::pid(), os::tid());
            s.len = n < 0 ? 0 : std::min<size_t>(static_cast<size_t>(n), line_chars);
        }
        if (s.len < line_chars) {
            va_list ap;
            va_start(ap, fmt);
            int n = std::vsnprintf(line + s.len, line_chars + 1 - s.len, fmt, ap);
            va_end(ap);
            if (n > 0)
                s.len = std::min(s.len + static_cast<size_t>(n), line_chars);
        }
        line[line_chars] = '\0';
        if (fmt[std::strlen(fmt) - 1] == '\n') {
            size_t full = s.len;
            s.len = 0;
            // A line cut at the limit still ends with its newline in the file.
            if (full == line_chars && line[full - 1] != '\n')
                line[full - 1] = '\n';
            if (!s.file.empty() && (!s.open_failed || os::file_exists(s.file)))
                s.open_failed = !os::append_existing(s.file, line, full);
        }
    }
    errno = saved_errno;
}

void log_dump_history(int fd) {
    log_state& s = state();
    for (unsigned i = s.oldest; i < s.next; ++i) {
        const char* line = s.ring[i & (ring_lines - 1)];
        os::write_all(fd, line, strnlen(line, line_chars));
    }
}

void log_set_file(const std::string& path) {
    log_state& s = state();
    std::lock_guard<std::recursive_mutex> g(s.lock);
    s.file = path;
    s.open_failed = false;
}

std::string log_file() {
    log_state& s = state();
    std::lock_guard<std::recursive_mutex> g(s.lock);
    return s.file;
}

std::string log_history() {
    log_state& s = state();
    std::lock_guard<std::recursive_mutex> g(s.lock);
    std::string out;
    for (unsigned i = s.oldest; i < s.next; ++i)
        out += s.ring[i & (ring_lines - 1)];
    return out;
}

} // namespace tv
