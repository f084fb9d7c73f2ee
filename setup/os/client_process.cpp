// The setup's process calls.
#include "setup/os/client_process.h"

#include "foundation/fd.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tv::os {

// Reads the state of a running client from its lock file, its FIFO and /proc, and starts programs
// with the rights of an ordinary account. No state is kept between calls. A pid read from a lock
// file can go straight to the calls that name, test or signal a process, since they refuse 0, the
// value for no readable pid. account_of fills the account from which spawn_as_user takes the
// groups, the ids and the working folder. Failures come back as false, 0 or an empty string, and
// nothing is logged here.
bool lock_file_held(const std::string& path) {
    unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd)
        return false;
    // Zeroed start and length cover the whole file, and the open-file-description calls require a
    // zero l_pid.
    struct flock fl {};
    // A write lock conflicts with read and write locks alike, so asking about one finds either
    // kind. Nothing gets locked: the kernel only describes a conflicting lock, or sets F_UNLCK
    // when there is none.
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    if (::fcntl(fd.get(), F_OFD_GETLK, &fl) != 0)
        return false;
    return fl.l_type != F_UNLCK;
}

// The number may outlive its writer: a file whose lock nobody holds still yields it, so
// lock_file_held has to be asked separately.
int lock_file_pid(const std::string& path) {
    unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd)
        return 0;
    char buf[24] = {};
    ssize_t n = ::pread(fd.get(), buf, sizeof buf - 1, 0);
    if (n <= 0)
        return 0;
    long v = 0;
    // Reading ends at the first byte that is no digit: "4711\n" gives 4711, and text starting with
    // a letter gives 0. The range check inside the loop stops v long before it could overflow.
    for (ssize_t i = 0; i < n && buf[i] >= '0' && buf[i] <= '9'; ++i) {
        v = v * 10 + (buf[i] - '0');
        if (v > INT_MAX)
            return 0;
    }
    return static_cast<int>(v);
}

bool set_fifo_event(const std::string& path) {
    // Without O_NONBLOCK the open would wait until a reader comes; with it the open fails at once,
    // and a full FIFO gives EAGAIN below.
    unique_fd fd(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
    if (!fd)
        return false;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISFIFO(st.st_mode))
        return false;
    char b = 1;
    ssize_t n;
    do
        n = ::write(fd.get(), &b, 1);
    while (n < 0 && errno == EINTR);
    // A full FIFO holds a set event already.
    return n == 1 || (n < 0 && errno == EAGAIN);
}

std::string process_program(int pid) {
    if (pid <= 0)
        return std::string();
    std::string link = "/proc/" + std::to_string(pid) + "/exe";
    char buf[PATH_MAX];
    ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
    if (n <= 0)
        return std::string();
    std::string path(buf, static_cast<size_t>(n));
    constexpr std::string_view deleted = " (deleted)";
    if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
        path.resize(path.size() - deleted.size());
    return path;
}

// kill takes 0 and negative numbers as process groups, so they must not get through.
bool signal_process(int pid, int sig) { return pid > 0 && ::kill(pid, sig) == 0; }

// Signal 0 only tests the pid. EPERM means that the process exists but belongs to someone else.
bool process_exists(int pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

bool account_of(unsigned uid, account& out) {
    struct passwd pw {};
    struct passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr)
        return false;
    out.uid = found->pw_uid;
    out.gid = found->pw_gid;
    out.name = found->pw_name;
    out.home = found->pw_dir != nullptr ? found->pw_dir : "";
    return true;
}

unsigned real_uid() { return ::getuid(); }
unsigned effective_uid() { return ::geteuid(); }

bool give_owner(const std::string& path, unsigned uid, unsigned gid) {
    return ::fchownat(AT_FDCWD, path.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) == 0;
}

bool set_mode_nofollow(const std::string& path, unsigned mode) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode))
        return false;
    return ::chmod(path.c_str(), mode) == 0;
}

bool spawn_as_user(const account& who, const std::vector<std::string>& argv,
                  const std::vector<std::string>& env) {
    if (argv.empty() || who.uid == 0)
        return false;
    // Everything the child needs is prepared here: between fork and exec only calls that are safe
    // after a fork in a threaded program remain.
    std::vector<gid_t> groups(64);
    int ngroups = static_cast<int>(groups.size());
    // When the list is too small the call fails and leaves the needed count in ngroups, so the
    // second try has room enough.
    if (::getgrouplist(who.name.c_str(), who.gid, groups.data(), &ngroups) < 0) {
        if (ngroups <= 0 || ngroups > 65536)
            return false;
        groups.resize(static_cast<size_t>(ngroups));
        if (::getgrouplist(who.name.c_str(), who.gid, groups.data(), &ngroups) < 0)
            return false;
    }
    groups.resize(static_cast<size_t>(ngroups));
    std::vector<char*> args, envp;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const std::string& e : env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    // Two forks: the program is no child of the setup, so nothing is left to reap when it ends.
    pid_t pid = ::fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        pid_t grandchild = ::fork();
        if (grandchild != 0)
            ::_exit(grandchild < 0 ? 1 : 0);
        ::setsid();
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        ::signal(SIGCHLD, SIG_DFL);
        int null_fd = ::open("/dev/null", O_RDWR);
        if (null_fd >= 0) {
            ::dup2(null_fd, 0);
            ::dup2(null_fd, 1);
            ::dup2(null_fd, 2);
        }
        ::close_range(3, ~0U, 0);
        // The order matters: once setuid has given up root, the groups and the gid could no longer
        // be changed.
        if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(who.gid) != 0 ||
            ::setuid(who.uid) != 0 || ::getuid() == 0 || ::geteuid() == 0)
            ::_exit(127);
        if (who.home.empty() || ::chdir(who.home.c_str()) != 0)
            (void)!::chdir("/");
        ::execve(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // This is the status of the middle process, so true means that the second fork worked.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace tv::os
