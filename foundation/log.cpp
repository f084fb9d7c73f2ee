// The debug log ring and its file.
#include "foundation/log.h"

#include "foundation/os/config_fs.h"
#include "foundation/os/sys.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <mutex>

namespace tv {

namespace {

constexpr unsigned ring_lines = 32;
constexpr size_t line_chars = 256;

struct log_state {
    char ring[ring_lines][line_chars + 1] = {};
    // 64-bit counts: a 32-bit count of every line ever begun wraps within days of per-packet
    // logging, after which oldest > next and the history (and the crash report's tail) is empty.
    uint64_t next = 0;   // index of the next line to begin; counts every line ever begun
    uint64_t oldest = 0; // index of the oldest line still held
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
            int n = std::snprintf(line, line_chars + 1, "%02d %02d:%02d:%02d.%03d %04d.%04d ",
                                  t.day, t.hour, t.minute, t.second, t.millisecond,
                                  static_cast<int>(os::pid()), static_cast<int>(os::tid()));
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
    for (uint64_t i = s.oldest; i < s.next; ++i) {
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

void log_set_default_file() { log_set_file(os::program_folder() + "/tervane.log"); }

std::string log_history() {
    log_state& s = state();
    std::lock_guard<std::recursive_mutex> g(s.lock);
    std::string out;
    for (uint64_t i = s.oldest; i < s.next; ++i)
        out += s.ring[i & (ring_lines - 1)];
    return out;
}

namespace {

struct crypto_trace {
    std::mutex lock; // guards the settings only; each trace line is one open, write and close
    bool enabled = false;
    std::string path;
};

crypto_trace& crypto() {
    static crypto_trace* c = new crypto_trace;
    return *c;
}

} // namespace

void log_crypto_setup(bool enabled, const std::string& path) {
    crypto_trace& c = crypto();
    std::lock_guard<std::mutex> g(c.lock);
    c.enabled = enabled;
    c.path = path;
}

void log_crypto(const char* fmt, ...) {
    std::string path;
    {
        crypto_trace& c = crypto();
        std::lock_guard<std::mutex> g(c.lock);
        if (!c.enabled || c.path.empty())
            return;
        path = c.path;
    }
    int saved_errno = errno;
    auto t = os::now_local();
    char prefix[64];
    int p = std::snprintf(prefix, sizeof prefix, "%02d %02d:%02d:%02d.%03d %04d ", t.day, t.hour,
                          t.minute, t.second, t.millisecond, static_cast<int>(os::pid()));
    std::string text(prefix, static_cast<size_t>(std::max(p, 0)));
    va_list ap;
    va_start(ap, fmt);
    va_list ap2;
    va_copy(ap2, ap);
    int n = std::vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    if (n > 0) {
        size_t at = text.size();
        text.resize(at + static_cast<size_t>(n) + 1);
        std::vsnprintf(text.data() + at, static_cast<size_t>(n) + 1, fmt, ap2);
        text.resize(at + static_cast<size_t>(n));
    }
    va_end(ap2);
    os::append_create_private(path, text.data(), text.size()); // file errors are ignored
    errno = saved_errno;
}

void log_crypto_hex(const char* indent, const char* label, std::string_view data) {
    constexpr size_t bytes_per_line = 24;
    log_crypto("%s%s =\n", indent, label);
    static const char digits[] = "0123456789abcdef";
    for (size_t at = 0; at < data.size(); at += bytes_per_line) {
        std::string hex;
        for (size_t i = at; i < std::min(data.size(), at + bytes_per_line); ++i) {
            auto b = static_cast<unsigned char>(data[i]);
            hex.push_back(digits[b >> 4]);
            hex.push_back(digits[b & 15]);
        }
        log_crypto("%s%s\n", indent, hex.c_str());
    }
}

void log_crypto_bn(const char* indent, const char* label, std::string_view big_endian) {
    size_t lead = big_endian.find_first_not_of('\0');
    log_crypto_hex(indent, label,
                   lead == std::string_view::npos ? std::string_view{} : big_endian.substr(lead));
}

} // namespace tv
