// Program path, account names and a detached start of the program itself.
#include "shell/os/self.h"

#include "foundation/log.h"
#include "foundation/os/spawn.h"

#include <cerrno>
#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace tv {

// Answers questions about the process through the kernel, the account database and the
// environment, and starts or pauses things on request. A lookup that fails gives an empty string,
// and service_user builds on that: a source without a name falls through to the next. No state is
// kept between calls.
std::string module_path() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

std::string user_name(long uid) {
    passwd pw{};
    passwd* found = nullptr;
    char buf[4096];
    if (uid < 0 || getpwuid_r(static_cast<uid_t>(uid), &pw, buf, sizeof buf, &found) != 0 ||
        found == nullptr)
        return {};
    // The fields of pw point into buf, so the name has to be copied into the returned string
    // before buf goes away.
    return pw.pw_name;
}

std::string service_user(const std::string& profile_folder) {
    struct stat st {};
    if (!profile_folder.empty() && stat(profile_folder.c_str(), &st) == 0)
        if (std::string u = user_name(st.st_uid); !u.empty())
            return u;
    for (const char* var : {"SUDO_UID", "PKEXEC_UID"})
        if (const char* v = std::getenv(var); v != nullptr && v[0] != 0)
            if (std::string u = user_name(std::strtol(v, nullptr, 10)); !u.empty())
                return u;
    return user_name(static_cast<long>(getuid()));
}

bool SpawnProcess(const std::string& program) {
    pid_t pid = -1;
    // A name without '/' would be looked up in PATH: the program is started by its own path.
    const std::string path = program.find('/') == std::string::npos ? "./" + program : program;
    int rc = spawn_program({path}, {}, -1, spawn_as::detached, pid);
    log_printf("CreateProcess() %d %d\n", rc == 0 ? 1 : 0, rc);
    return rc == 0;
}

void sleep_ms(unsigned ms) {
    // 1500 ms becomes 1 s and 500000000 ns; the nanosecond part has to stay below one second.
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    // An interrupted sleep leaves the remaining time in ts, so the next round sleeps only the
    // rest.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

} // namespace tv
