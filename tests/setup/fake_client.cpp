// A stand-in for the installed client in the setup's tests: it holds the client's named objects
// the way the client does (an open-file-description lock with its pid on Tervane.Running, and on
// Tervane.Service when started with -service; the Shutdown FIFO), reports who started it, and
// ends when Shutdown is set.
//
//   tervane [-service]   as the client: obeys Shutdown
//   tervane ignore       holds the lock but never reads Shutdown (SIGTERM ends it)
//   tervane liar PID     holds the lock with PID written in it, ignores Shutdown
//   tervane plain        holds nothing, sleeps (an unrelated program of the same name)
// Reports go to $TERVANE_ROOT/reports/client.log, one line per start and stop, or "lock-held" when
// another process holds the client's lock.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string root() {
    const char* r = std::getenv("TERVANE_ROOT");
    return r != nullptr ? r : "";
}

void report(const std::string& what) {
    std::string line = what + " pid=" + std::to_string(getpid()) + " uid=" + std::to_string(getuid()) +
                       " euid=" + std::to_string(geteuid()) + " gid=" + std::to_string(getgid());
    const char* home = std::getenv("HOME");
    line += std::string(" home=") + (home != nullptr ? home : "-") + "\n";
    int fd = open((root() + "/reports/client.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd >= 0) {
        fchmod(fd, 0666); // stand-ins of other users report here too
        (void)!write(fd, line.data(), line.size());
        close(fd);
    }
}

int take_lock(const std::string& name, long written_pid) {
    std::string dir = root() + "/run/tervane";
    mkdir(dir.c_str(), 0777);
    int fd = open((dir + "/" + name + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        report("no-lock-file");
        return -1;
    }
    fchmod(fd, 0666);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    if (fcntl(fd, F_OFD_SETLK, &fl) != 0) {
        report("lock-held");
        return -1;
    }
    std::string pid = std::to_string(written_pid) + "\n";
    if (ftruncate(fd, 0) != 0 || pwrite(fd, pid.data(), pid.size(), 0) != ssize_t(pid.size()))
        return -1;
    return fd;
}

} // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "plain") {
        report("plain");
        for (;;)
            pause();
    }
    long pid = getpid();
    if (mode == "liar" && argc > 2)
        pid = std::strtol(argv[2], nullptr, 10);
    if (take_lock("Tervane.Running", pid) < 0)
        return 3;
    if (mode == "-service" && take_lock("Tervane.Service", pid) < 0)
        return 3;
    std::string fifo = root() + "/run/tervane/Tervane.Shutdown";
    unlink(fifo.c_str());
    if (mkfifo(fifo.c_str(), 0666) != 0)
        return 4;
    chmod(fifo.c_str(), 0666);
    int rd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    int keep = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (rd < 0 || keep < 0)
        return 4;
    report(mode.empty() ? "started" : "started " + mode);
    if (mode == "ignore" || mode == "liar") {
        for (;;)
            pause();
    }
    for (;;) {
        struct pollfd p = {rd, POLLIN, 0};
        if (poll(&p, 1, -1) < 0 && errno != EINTR)
            return 5;
        char b;
        if (p.revents & POLLIN && read(rd, &b, 1) == 1)
            break;
    }
    report("stopped");
    unlink(fifo.c_str());
    return 0;
}
