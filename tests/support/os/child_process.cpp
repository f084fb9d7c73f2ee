// fork/exec with pipes for tests, and temporary folders.
#include "tests/support/child_process.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace tv::test {

// Runs programs with piped input and output, and manages scratch files for tests. run_child forks,
// wires three pipes to the child's standard streams, then feeds input and collects both outputs in
// one poll loop until both outputs end, and reaps the child last. temp_dir creates its folder on
// construction, resolves names inside it and deletes the whole tree on destruction.
child_result run_child(const std::vector<std::string>& argv, std::string_view in,
                       const std::string& cwd) {
    // A child that exits before reading all its input must not kill the test with SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    int pin[2], pout[2], perr[2];
    if (pipe2(pin, O_CLOEXEC) != 0 || pipe2(pout, O_CLOEXEC) != 0 || pipe2(perr, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        // dup2 clears close-on-exec on the copies, so the new program keeps only 0, 1 and 2 of
        // these pipes.
        dup2(pin[0], 0);
        dup2(pout[1], 1);
        dup2(perr[1], 2);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0)
            _exit(126);
        execvp(args[0], args.data());
        // Reached only when execvp fails. _exit skips the exit handlers and stdio buffers copied
        // from the test process.
        _exit(127);
    }
    // The parent must drop its copies of the child's ends; with a write end still open here, the
    // reads below would never see end of file.
    close(pin[0]);
    close(pout[1]);
    close(perr[1]);
    child_result r;
    size_t written = 0;
    int to_child = pin[1];
    if (in.empty()) {
        close(to_child);
        to_child = -1;
    }
    bool out_open = true, err_open = true;
    while (out_open || err_open) {
        pollfd fds[3] = {{pout[0], POLLIN, 0}, {perr[0], POLLIN, 0}, {to_child, POLLOUT, 0}};
        // poll skips negative descriptors and sets their revents to 0, so a finished stream drops
        // out.
        fds[0].fd = out_open ? pout[0] : -1;
        fds[1].fd = err_open ? perr[0] : -1;
        if (poll(fds, 3, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        char buf[4096];
        for (int k = 0; k < 2; ++k) {
            // Any event leads to a read, not just POLLIN: a hang-up without data makes read return
            // 0, which ends the stream.
            if (fds[k].revents == 0)
                continue;
            ssize_t n = read(fds[k].fd, buf, sizeof buf);
            if (n > 0) {
                (k == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
            } else {
                (k == 0 ? out_open : err_open) = false;
            }
        }
        if (to_child >= 0 && fds[2].revents != 0) {
            ssize_t n = (fds[2].revents & POLLOUT)
                            ? write(to_child, in.data() + written, in.size() - written)
                            : -1;
            if (n > 0)
                written += static_cast<size_t>(n);
            // A failed write means the child stopped reading; the rest of the input is dropped,
            // and the run goes on.
            if (n < 0 || written == in.size()) {
                close(to_child);
                to_child = -1;
            }
        }
    }
    // Still open if the child closed both outputs early. Closing before waitpid matters, as a
    // child reading to end of file would otherwise not exit.
    if (to_child >= 0)
        close(to_child);
    close(pout[0]);
    close(perr[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFSIGNALED(status))
        r.signal = WTERMSIG(status);
    else
        r.exit_code = WEXITSTATUS(status);
    return r;
}

temp_dir::temp_dir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tervane-test-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so tmpl holds the real path afterwards.
    if (mkdtemp(tmpl.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    m_path = tmpl;
}

temp_dir::~temp_dir() {
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
}

std::string temp_dir::file(const std::string& name) const {
    return (std::filesystem::path(m_path) / name).string();
}

std::string temp_dir::write(const std::string& name, std::string_view data) const {
    // The temporary stream closes at the end of this statement, so the data is written out before
    // the path is returned.
    std::ofstream(file(name), std::ios::binary)
        .write(data.data(), static_cast<std::streamsize>(data.size()));
    return file(name);
}

std::string temp_dir::read(const std::string& name) const {
    std::ifstream in(file(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The prefix must not be empty, since an empty one matches every entry.
void remove_shm_files(const std::string& prefix) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/dev/shm", ec)) {
        if (e.path().filename().string().rfind(prefix, 0) == 0)
            std::filesystem::remove(e.path(), ec);
    }
}

} // namespace tv::test
