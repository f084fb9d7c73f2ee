// A small service manager for machines without systemd and for tests: it runs the installed
// unit's command as its child and learns readiness from a notify socket of its own.
#include "shell/service.h"

#include "foundation/fd.h"
#include "foundation/log.h"
#include "foundation/oshelp.h"
#include "foundation/paths.h"
#include "foundation/process.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace tv {

// Runs a unit's command as a child process and derives the service state from two sources: the
// lines the child sends to a datagram socket, and the end of the child itself. The command comes
// from the unit text, parsed at construction or by install, and start refuses to run without one.
// Nothing happens in the background: the state moves only when a caller starts, queries, waits or
// asks for notices, as each of these drains the socket. The end of the child overrules whatever
// its lines said.
struct supervisor::impl {
    child_process child;
    unique_fd notify;
    std::string notify_dir, notify_path;
    uint32_t state = service_stopped;
    std::vector<std::string> notices;
    bool exited = false;
    int exit_code = -1;

    ~impl() {
        // The socket file goes first, because rmdir removes only an empty folder.
        if (!notify_path.empty())
            unlink(notify_path.c_str());
        if (!notify_dir.empty())
            rmdir(notify_dir.c_str());
    }

    bool open_notify() {
        // The socket is made once and then serves later starts too, so its path stays the same
        // from run to run.
        if (notify)
            return true;
        const char* tmp = std::getenv("TMPDIR");
        std::string templ = std::string(tmp && tmp[0] ? tmp : "/tmp") + "/tervane-sv.XXXXXX";
        if (mkdtemp(templ.data()) == nullptr)
            return false;
        notify_dir = templ;
        notify_path = notify_dir + "/notify";
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        // A path that fills sun_path completely is refused as well: the copy below brings no
        // terminating zero and relies on one zero byte of sa being left.
        if (notify_path.size() >= sizeof sa.sun_path)
            return false;
        std::memcpy(sa.sun_path, notify_path.c_str(), notify_path.size());
        notify.reset(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!notify || bind(notify.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
            notify.reset();
            return false;
        }
        return true;
    }

    // Takes every state line the service sent so far.
    void read_notices() {
        char buf[4096];
        for (;;) {
            // The socket is non-blocking, so an empty queue ends the loop with an error instead of
            // stalling the caller.
            ssize_t n = recv(notify.get(), buf, sizeof buf, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return;
            // One datagram can carry several lines: "READY=1\nSTATUS=x" adds two notices, and the
            // first also changes the state.
            std::istringstream in(std::string(buf, static_cast<size_t>(n)));
            std::string line;
            while (std::getline(in, line)) {
                notices.push_back(line);
                if (exited)
                    continue; // what it said before it ended changes nothing now
                // READY=1 counts only while the start is pending, so a late one cannot turn a
                // stopping service back into a running one.
                if (line == "READY=1" && state == service_start_pending)
                    state = service_running;
                else if (line == "STOPPING=1")
                    state = service_stop_pending;
            }
        }
    }
};

supervisor::supervisor() : m(std::make_unique<impl>()) {
    // A unit installed earlier (by another process) is known from its file.
    std::string text;
    if (read_file(unit_path(), text, 65536) && !install_text(text))
        log_printf("shell: supervisor: %s does not parse\n", unit_path().c_str());
}

// The child is asked to end and given up to 10000 ms while impl still exists, so the notify socket
// and its path outlive that wait.
supervisor::~supervisor() {
    if (m->child.running()) {
        kill(m->child.pid(), SIGTERM);
        int code = 0;
        m->child.wait(10000, code);
    }
}

bool supervisor::install(const std::string& unit) {
    // Parsing comes first, so a text that cannot be run does not replace the unit file on disk.
    if (!install_text(unit))
        return false;
    std::string path = unit_path();
    return MakeDirs(parent_folder(path), 0755) && write_file_atomic(path, unit, 0644);
}

// Collects the words in local lists and takes them over only at the end, so a text that does not
// parse leaves the earlier command and environment in force.
bool supervisor::install_text(const std::string& unit) {
    std::vector<std::string> argv, env;
    std::istringstream in(unit);
    std::string line;
    while (std::getline(in, line)) {
        auto take_words = [&](const std::string& rest, std::vector<std::string>& out, bool exec) {
            size_t pos = 0;
            while (pos < rest.size()) {
                // Variables are expanded in a command's arguments, not in its program's path.
                auto w = unit_unquote(rest, pos, exec && pos != 0);
                if (!w)
                    return false;
                out.push_back(*w);
                while (pos < rest.size() && rest[pos] == ' ')
                    ++pos;
            }
            return true;
        };
        // rfind with position 0 tests for a prefix; 10 and 12 are the lengths of "ExecStart=" and
        // "Environment=".
        if (line.rfind("ExecStart=", 0) == 0 && !take_words(line.substr(10), argv, true))
            return false;
        if (line.rfind("Environment=", 0) == 0 && !take_words(line.substr(12), env, false))
            return false;
    }
    if (argv.empty())
        return false;
    m_argv = argv;
    m_env = env;
    return true;
}

bool supervisor::remove() {
    std::string path = unit_path();
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0)
        return false;
    // Without a command, start and query return false from here on. A child that is already
    // running is not stopped.
    m_argv.clear();
    return unlink(path.c_str()) == 0;
}

bool supervisor::start() {
    if (m_argv.empty() || m->child.running() || !m->open_notify())
        return false;
    std::vector<std::string> env = m_env;
    env.push_back("NOTIFY_SOCKET=" + m->notify_path);
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    m->read_notices(); // nothing from an earlier run counts
    m->notices.clear();
    if (!m->child.start(m_argv, env)) {
        log_printf("shell: supervisor: %s not started (%d)\n", m_argv[0].c_str(),
                   m->child.start_error());
        return false;
    }
    // A quick child may have sent READY=1 already. It waits in the socket until the next
    // read_notices, which then finds the pending state it needs.
    m->state = service_start_pending;
    m->exited = false;
    return true;
}

bool supervisor::query(uint32_t& state) {
    if (m_argv.empty())
        return false;
    if (m->notify)
        m->read_notices();
    if (m->child.running() && m->child.ended(m->exit_code)) {
        // Lines sent between the first read and the end of the child are still collected. This
        // comes before the state is set, so that a STOPPING=1 among them cannot replace the
        // stopped state.
        m->read_notices();
        m->exited = true;
        m->state = service_stopped;
    }
    state = m->state;
    return true;
}

std::vector<std::string> supervisor::notices() const {
    if (m->notify)
        m->read_notices();
    return m->notices;
}

int supervisor::pid() const { return m->child.running() ? m->child.pid() : 0; }

bool supervisor::wait_exit(uint64_t timeout_ms, int& exit_code) {
    if (!m->child.running()) {
        // With no child running, the recorded result is given again; -1 stands for no known exit
        // code and makes the call return false.
        exit_code = m->exit_code;
        return m->exited && m->exit_code >= 0;
    }
    m->exit_code = -1;
    bool ok = m->child.wait(timeout_ms, exit_code);
    if (m->notify)
        m->read_notices();
    m->state = service_stopped;
    m->exited = true;
    m->exit_code = ok ? exit_code : -1;
    return ok;
}

} // namespace tv
