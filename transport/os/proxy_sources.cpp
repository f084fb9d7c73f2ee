// The real sources of proxy discovery: getenv, bounded file reads and the gsettings program.
#include "transport/proxy_sources.h"

#include "foundation/process_output.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tv {

// Supplies proxy discovery with its input from the running system. The environment is copied into
// a snapshot, with unset variables left out, while gsettings is only wrapped in a function that
// runs the program at each call. File reads and program runs report their outcome as a status, so
// a caller can tell a missing source from a broken one.
proxy_sources system_proxy_sources() {
    proxy_sources s;
    if (const char* home = std::getenv("HOME"))
        s.home = home;
    for (const char* name : proxy_env_names) {
        if (const char* v = std::getenv(name))
            s.env[name] = v;
    }
    s.gsettings = system_gsettings();
    return s;
}

gsettings_fn system_gsettings(std::vector<std::string> extra_env) {
    return [extra_env = std::move(extra_env)](const std::vector<std::string>& args) {
        std::vector<std::string> argv{"gsettings"};
        argv.insert(argv.end(), args.begin(), args.end());
        command_answer a;
        process_result r =
            run_process_output(argv, extra_env, gsettings_limit_ms, gsettings_max_output, a.out);
        // A program that does not exist or may not be executed counts as missing; a non-zero exit,
        // or an end of another kind, is failed.
        if (r.how == process_result::not_started && (r.code == ENOENT || r.code == EACCES))
            a.status = command_answer::missing;
        else if (r.how == process_result::exited && r.code == 0)
            a.status = command_answer::ok;
        else
            a.status = command_answer::failed;
        return a;
    };
}

// out holds the file's content only when the result is ok; on every other result it is empty.
file_read read_settings_file(const std::string& path, size_t max_bytes, std::string& out) {
    out.clear();
    // Non-blocking, so that a FIFO put where a settings file belongs cannot hold the open.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return errno == ENOENT || errno == ENOTDIR ? file_read::missing : file_read::failed;
    struct stat st {};
    // Checked on the open descriptor, so the type and size belong to the very file being read.
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return file_read::failed;
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return file_read::not_a_file;
    }
    if (static_cast<unsigned long long>(st.st_size) > max_bytes) {
        ::close(fd);
        return file_read::too_large;
    }
    // The file may grow while it is read: never take more than max_bytes.
    char buf[65536];
    file_read result = file_read::ok;
    for (;;) {
        ssize_t got = ::read(fd, buf, sizeof buf);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            result = file_read::failed;
            break;
        }
        if (got == 0)
            break;
        // Exactly max_bytes is still accepted: with a limit of 100000 and 65536 bytes held, a
        // further 34464 fit and 34465 give too_large.
        if (out.size() + size_t(got) > max_bytes) {
            result = file_read::too_large;
            break;
        }
        out.append(buf, size_t(got));
    }
    ::close(fd);
    if (result != file_read::ok)
        out.clear();
    return result;
}

const char* file_read_text(file_read r) {
    switch (r) {
    case file_read::ok:
        return "read";
    case file_read::missing:
        return "missing";
    case file_read::not_a_file:
        return "not a regular file";
    case file_read::too_large:
        return "too large";
    case file_read::failed:
        // Leaves the switch so that a value outside the enum also gets the text below.
        break;
    }
    return "unreadable";
}

} // namespace tv
