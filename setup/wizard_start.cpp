// The setup program's start.
#include "setup/wizard_start.h"

#include "foundation/oshelp.h"
#include "foundation/paths.h"
#include "setup/rollback.h"
#include "setup/setup_log.h"
#include "setup/stop_point.h"
#include "setup/wizard_texts.h"

#include <QEventLoop>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace tv {

// Reads the command line, keeps a second administrator's setup out through a locked file, and runs
// the wizard from start to undo. run_setup is the spine: it parses the arguments, takes the lock
// when run as administrator, builds the frame and waits in an event loop until the frame finishes.
// The installer state travels through all of it, and its undo flag decides the exit code.
// stop_setup_run reaches the running frame through g_frame, which is set just for the time the
// frame is up.
setup_command_line parse_setup_command_line(const std::vector<std::string>& args) {
    setup_command_line c;
    if (args.size() < 2)
        return c;
    if (args[1] == "-quiet")
        c.quiet = true;
    else if (args[1] == "-lang" && args.size() >= 3)
        c.lang_path = args[2];
    return c;
}

// Closing the descriptor releases the flock. The file itself stays on disk for the next setup to
// lock.
setup_instance_lock::~setup_instance_lock() {
    if (m_fd >= 0)
        ::close(m_fd);
}

setup_instance_lock::result setup_instance_lock::acquire(const std::string& path, std::string& why,
                                                         long* holder_pid) {
    // There is no O_TRUNC here, because emptying the file before the lock is held would wipe the
    // holder's process id. O_CLOEXEC keeps started programs from inheriting the descriptor and
    // holding the lock after setup ends.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        why = path + ": " + std::strerror(errno);
        return failed;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved at once, since pread and close below may overwrite errno.
        int e = errno;
        if (e == EWOULDBLOCK && holder_pid != nullptr) {
            char buf[32] = {};
            ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
            *holder_pid = n > 0 ? std::strtol(buf, nullptr, 10) : 0;
        }
        ::close(fd);
        why = path + ": " + (e == EWOULDBLOCK ? std::string("held by another setup")
                                              : std::string(std::strerror(e)));
        return e == EWOULDBLOCK ? busy : failed;
    }
    std::string pid = std::to_string(::getpid()) + "\n";
    // Failing to write the id is just logged: the flock is what excludes others, the id merely
    // tells them who holds it.
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) < 0)
        setup_log("setup lock %s: cannot record the process id: %s\n", path.c_str(),
                  std::strerror(errno));
    m_fd = fd;
    return taken;
}

std::string setup_lock_path() { return system_path("/run/tervane-setup.lock"); }

namespace {
// The frame of the run now showing (GUI thread only).
wizard_frame* g_frame = nullptr;
} // namespace

void stop_setup_run() {
    if (g_frame != nullptr && !g_frame->ended())
        g_frame->cancel();
}

int run_setup(const std::vector<std::string>& args, InstallerState& state,
              const setup_actions& actions, setup_prompts& prompts, wizard_options options) {
    // The debug log is off unless asked for at start.
    setup_log_from_environment();
    setup_log("setup is initializing ..\n");
    setup_command_line cmd = parse_setup_command_line(args);
    state.quiet = cmd.quiet;
    if (!cmd.lang_path.empty()) {
        options.lang_path = cmd.lang_path;
        prompts.message(nullptr, setup_format(IDS_USING_LANG, QString::fromStdString(cmd.lang_path)),
                        msg_icon::information, false);
    }

    // One setup at a time. Someone who is not an administrator cannot take the lock; the wizard
    // tells them what they need.
    setup_instance_lock lock;
    if (IsAdmin()) {
        MakeDirs(system_path("/run"), 0755);
        std::string why;
        long holder = 0;
        switch (lock.acquire(setup_lock_path(), why, &holder)) {
        case setup_instance_lock::taken: break;
        case setup_instance_lock::busy:
            std::fprintf(stderr, "TervaneSetup: another setup is running (process %ld, lock %s)\n",
                         holder, setup_lock_path().c_str());
            setup_log("another setup is running (process %ld, lock %s)\n", holder,
                      setup_lock_path().c_str());
            prompts.message(nullptr, setup_string(IDS_E_ALREADY_RUNNING), msg_icon::error, false);
            return 1;
        case setup_instance_lock::failed:
            std::fprintf(stderr, "TervaneSetup: cannot take the setup lock %s\n", why.c_str());
            setup_log("cannot take the setup lock %s\n", why.c_str());
            return 1;
        }
    }

    int code = 0;
    {
        wizard_frame frame(state, actions, prompts);
        build_wizard_pages(frame, options);
        // The frame hides itself at times (the update's question and its end), which would end a
        // QDialog::exec(): the run lasts until the frame is done instead.
        QEventLoop loop;
        // Connected before start() and open(), as either may already finish the frame. A quit()
        // sent before exec() has no lasting effect, hence the ended() test below.
        QObject::connect(&frame, &QDialog::finished, &loop, &QEventLoop::quit);
        g_frame = &frame;
        frame.start();
        frame.open();
        if (!frame.ended() && setup_stop_requested() == 0)
            loop.exec();
        g_frame = nullptr;
        // Undone unless the installation committed (it disarms the undo).
        code = state.undo.armed ? 1 : 0;
    }
    // The frame is destroyed by now, so the page pointer is cleared before RollbackInstall
    // receives the state. The lock is still held during the undo, until this function returns.
    state.page = nullptr;
    RollbackInstall(state);
    setup_log("setup is done\n");
    return code;
}

} // namespace tv
