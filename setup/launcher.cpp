// The adapter tool launcher, stopping and starting the client, and the invoking user.
#include "setup/launcher.h"

#include "foundation/clock.h"
#include "foundation/oshelp.h"
#include "foundation/paths.h"
#include "foundation/process.h"
#include "foundation/process_output.h"
#include "setup/os/client_process.h"
#include "setup/setup_files.h"
#include "setup/setup_log.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <thread>

// Runs the programs the setup depends on and turns their outcome into true or false. Adapter verbs
// go through run_verb to RunAdapterTool, which starts the current tool path and leaves the exit
// code to be judged against the verb's accepted codes. StopTervane watches the client's lock file
// and goes from a shutdown event to signals. The functions for the invoking user build on
// InvokingUser, whose empty name means there is nobody to act for. Service calls go through
// service_ops, and g_lock guards the two replaceable hooks, the sleeper and the service object.
extern char** environ;

namespace tv {

namespace {

std::mutex g_lock;
std::function<void(uint64_t)> g_sleeper;
std::string g_tool_path = "adaptctl";

std::string run_folder() { return system_path("/run/tervane"); }
std::string lock_path(const std::string& name) { return run_folder() + "/" + name + ".lock"; }

bool accepted(int code, std::initializer_list<int> codes) {
    for (int c : codes)
        if (c == code)
            return true;
    return false;
}

// One verb: the tool's path, the access word, the verb and its argument, each one word.
bool run_verb(const std::vector<std::string>& words, std::initializer_list<int> ok, int& code) {
    std::vector<std::string> args = {adapter_tool_access};
    args.insert(args.end(), words.begin(), words.end());
    // RunAdapterTool is true for any exit code of a tool that ended by itself, so the list decides
    // here. The code is handed back as well, because install and update must tell 1 from the other
    // accepted codes.
    return RunAdapterTool(args, code) && accepted(code, ok);
}

// Polls until the Running lock is free or the time is up (the setup's pauses, 100 ms apart).
bool wait_for_release(uint64_t limit_ms) {
    // The lock is tested before the first pause and again when the limit is reached, so 40000 ms
    // means up to 401 tests and 400 pauses. Only the pauses are counted, not the time the tests
    // take.
    for (uint64_t waited = 0;; waited += 100) {
        if (!ClientLockHeld(client_running_lock))
            return true;
        if (waited >= limit_ms)
            return false;
        setup_pause(100);
    }
}

} // namespace

void setup_pause(uint64_t ms) {
    std::function<void(uint64_t)> s;
    {
        // The sleeper is copied under the lock and called after its release. Held during the call,
        // the mutex would block service_ops for the whole pause, and a sleeper that calls
        // set_setup_sleeper would deadlock.
        std::lock_guard<std::mutex> g(g_lock);
        s = g_sleeper;
    }
    if (s)
        s(ms);
    else
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void set_setup_sleeper(std::function<void(uint64_t)> sleeper) {
    std::lock_guard<std::mutex> g(g_lock);
    g_sleeper = std::move(sleeper);
}

void SetAdapterToolPath(const std::string& path) { g_tool_path = path; }
const std::string& AdapterToolPath() { return g_tool_path; }

std::string QuoteArgument(const std::string& text) {
    if (!text.empty() && text.find(' ') != std::string::npos)
        return "\"" + text + "\"";
    return text;
}

bool RunAdapterTool(const std::vector<std::string>& args, int& exit_code) {
    std::vector<std::string> argv = {g_tool_path};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string line;
    // This joined line is only for the log, where a word such as My Adapter appears in quotes. The
    // process gets argv itself, so the added quotes never reach the tool.
    for (const std::string& a : argv)
        line += (line.empty() ? "" : " ") + QuoteArgument(a);
    // Stays -1 unless the tool ends by itself, so a failed start, a timeout or a signal cannot be
    // mistaken for exit code 0.
    exit_code = -1;
    child_process p;
    if (!p.start(argv)) {
        setup_log("CreateProcessW(%s) failed with %d\n", line.c_str(), p.start_error());
        return false;
    }
    process_result r = p.wait_result(adapter_tool_limit_ms);
    if (r.how != process_result::exited) {
        // A tool that hangs or dies of a signal gave no answer.
        setup_log("CreateProcessW(%s) - %s %d\n", line.c_str(),
                  r.how == process_result::timed_out ? "killed after the time limit" : "signal",
                  r.code);
        return false;
    }
    exit_code = r.code;
    setup_log("CreateProcessW(%s) - done lRes:%08x bRes:%d lErr:%d %d\n", line.c_str(), 0u, 1, 0,
              exit_code);
    return true;
}

bool InstallNetAdapter(const std::string& description, const std::string&, bool& reboot) {
    int code = -1;
    if (!run_verb({"install", description}, {0, 1, 128}, code))
        return false;
    // Of the accepted codes only 1 asks for a reboot; 0 and 128 set the flag to false. When the
    // verb fails, the caller's value is left untouched.
    reboot = code == 1;
    return true;
}

bool UpdateNetAdapter(const std::string& description, const std::string&, bool& reboot) {
    int code = -1;
    if (!run_verb({"update", description}, {0, 1, 128}, code))
        return false;
    reboot = code == 1;
    return true;
}

bool RemoveNetAdapter(const std::string&) {
    int code = -1;
    return run_verb({"remove"}, {0, 1}, code);
}

bool SetAdapterStatus(const std::string&, bool enable) {
    int code = -1;
    return run_verb({enable ? "enable" : "disable"}, {0, 1}, code);
}

bool RenameNetAdapter(const std::string&, const std::string& name) {
    int code = -1;
    return run_verb({"rename", name}, {0, 1}, code);
}

bool ConfigNetAdapter(const std::string&) {
    int code = -1;
    return run_verb({"config"}, {0, 1}, code);
}

bool DisableQosBinding(const std::string&, const std::string&) { return false; }

bool ClientLockHeld(const std::string& name) { return os::lock_file_held(lock_path(name)); }

bool StopTervane(const std::string& install_folder, bool& was_running) {
    was_running = ClientLockHeld(client_running_lock);
    setup_log("StopTervane, running: %d\n", was_running ? 1 : 0);
    if (!was_running)
        return true;
    const std::string event = run_folder() + "/" + client_shutdown_event;
    bool set = os::set_fifo_event(event);
    setup_log("StopTervane, Shutdown set: %d\n", set ? 1 : 0);
    // A failed event matters only while the lock is still held: the client was not told to stop,
    // so the function gives up without sending a signal. If the client ended in the meantime, the
    // waits below return at once.
    if (!set && ClientLockHeld(client_running_lock))
        return false;
    if (!wait_for_release(40000)) {
        // Only the process that holds the lock, and only when it runs the installed client: a
        // program of the same name elsewhere, or a pid used again, is none of the setup's business.
        const int pid = os::lock_file_pid(lock_path(client_running_lock));
        const std::string program = os::process_program(pid);
        const std::string expected = install_folder + "/tervane";
        setup_log("StopTervane, holder %d runs [%s]\n", pid, program.c_str());
        if (pid > 0 && program == expected) {
            os::signal_process(pid, SIGTERM);
            // SIGTERM gets up to 5 s, 50 pauses of 100 ms. The loop ends early once the process is
            // gone or the lock is free.
            for (int i = 0; i < 50 && os::process_exists(pid) &&
                            ClientLockHeld(client_running_lock);
                 ++i)
                setup_pause(100);
            // The program is read again because the pid may have passed to another process during
            // the wait, and SIGKILL must not hit that one.
            if (ClientLockHeld(client_running_lock) && os::process_program(pid) == expected)
                os::signal_process(pid, SIGKILL);
        }
    }
    // This wait also runs when no signal was sent because the holder was not the installed client;
    // the result then depends on that holder letting go by itself. With the earlier pauses, a stop
    // can take about 55 s.
    bool free = wait_for_release(10000);
    setup_log("StopTervane, released: %d\n", free ? 1 : 0);
    return free;
}

invoking_user InvokingUser() {
    invoking_user u;
    unsigned uid = 0;
    if (os::effective_uid() != 0) {
        uid = os::effective_uid();
    } else {
        for (const char* var : {"SUDO_UID", "PKEXEC_UID"}) {
            const char* v = std::getenv(var);
            if (v == nullptr || *v == '\0')
                continue;
            char* end = nullptr;
            unsigned long n = std::strtoul(v, &end, 10);
            // The whole value has to be a number in range: 1000 is taken, while 1000x or 0 is
            // passed over and the next variable gets its turn. 0xFFFFFFFF is excluded because
            // chown reads that id as "leave the owner unchanged".
            if (*end == '\0' && n > 0 && n < 0xFFFFFFFFul) {
                uid = static_cast<unsigned>(n);
                break;
            }
        }
    }
    os::account a;
    // uid is still 0 when neither variable gave a usable id. The account's own uid is tested too,
    // so root is never returned; in each of these cases the caller gets an empty user and known()
    // is false.
    if (uid == 0 || !os::account_of(uid, a) || a.uid == 0)
        return u;
    u.uid = a.uid;
    u.gid = a.gid;
    u.name = a.name;
    u.home = a.home;
    // A run into a throwaway root never touches the machine's own homes: the person's home is
    // the one given inside the root, else their home's path inside it.
    if (!tervane_root().empty()) {
        const char* h = std::getenv("HOME");
        u.home = h != nullptr && h[0] == '/' && LiesInRoot(h) ? std::string(h) : UserPathInRoot(a.home);
    }
    return u;
}

std::string InvokingUserConfigHome() {
    invoking_user u = InvokingUser();
    if (!u.known())
        return std::string();
    // The setup's own XDG_CONFIG_HOME is the user's when it runs as them, and under a throwaway
    // root when it points into that root.
    if (os::effective_uid() == u.uid || !tervane_root().empty()) {
        // A root run on the real machine does not get here, so root's own XDG_CONFIG_HOME is
        // ignored there, and so is the value that UseInvokingUserStore sets. Later calls therefore
        // still give the user's .config folder.
        const char* v = std::getenv("XDG_CONFIG_HOME");
        if (v != nullptr && v[0] == '/' && LiesInRoot(v))
            return UserPathInRoot(v);
    }
    // A home that is empty or not absolute gives an empty string rather than a relative path, so
    // callers have to test for it.
    return u.home.empty() || u.home[0] != '/' ? std::string() : u.home + "/.config";
}

void UseInvokingUserStore() {
    // Without a configuration home the variable keeps its value and the log shows empty brackets.
    // Otherwise an existing value is overwritten, which is what the last argument of setenv asks
    // for.
    std::string home = InvokingUserConfigHome();
    if (!home.empty())
        ::setenv("XDG_CONFIG_HOME", home.c_str(), 1);
    setup_log("current user store: [%s]\n", home.c_str());
}

void GiveToInvokingUser(const std::string& path) {
    // Changing the owner takes root, and what a setup run by an ordinary user creates belongs to
    // that user already.
    if (os::effective_uid() != 0)
        return;
    invoking_user u = InvokingUser();
    if (u.known() && !os::give_owner(path, u.uid, u.gid))
        setup_log("chown(%s) failed\n", path.c_str());
}

bool RunProgram(const std::vector<std::string>& argv) {
    invoking_user u = InvokingUser();
    if (!u.known() || argv.empty()) {
        setup_log("RunProgram(%s): no user to start it for\n", argv.empty() ? "" : argv[0].c_str());
        return false;
    }
    // The user's own session: what identifies them and reaches their display; nothing of root's.
    std::vector<std::string> env = {"HOME=" + u.home, "USER=" + u.name, "LOGNAME=" + u.name,
                                    "PATH=/usr/local/bin:/usr/bin:/bin"};
    for (const char* keep : {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS",
                             "LANG", "LANGUAGE", "LC_ALL", "LC_MESSAGES", "TERVANE_ROOT",
                             "QT_QPA_PLATFORM"}) {
        // A variable that is not set is left out instead of being passed on empty, since programs
        // can treat the two differently.
        if (const char* v = std::getenv(keep))
            env.push_back(std::string(keep) + "=" + v);
    }
    // Derived from the user's id, for example /run/user/1000, because the setup's own
    // XDG_RUNTIME_DIR may belong to root. It is left out when that folder does not exist.
    std::string runtime = "/run/user/" + std::to_string(u.uid);
    if (DirExists(runtime))
        env.push_back("XDG_RUNTIME_DIR=" + runtime);
    std::string config = InvokingUserConfigHome();
    // The usual place needs no variable, because programs that follow the XDG convention fall back
    // to .config below HOME.
    if (!config.empty() && config != u.home + "/.config")
        env.push_back("XDG_CONFIG_HOME=" + config);
    os::account who{u.uid, u.gid, u.name, u.home};
    bool ok = os::spawn_as_user(who, argv, env);
    setup_log("RunProgram(%s) as %s: %d\n", argv[0].c_str(), u.name.c_str(), ok ? 1 : 0);
    return ok;
}

} // namespace tv

namespace tv {

namespace {

// systemd through systemctl. Under a TERVANE_ROOT the unit files below that root are changed
// offline, and the machine's own manager is never asked.
class systemctl_ops final : public client_service_ops {
public:
    bool running() override {
        if (!manager_here())
            return false;
        int code = -1;
        // is-active exits with 0 for an active unit. Another code, or a systemctl that cannot be
        // run or does not finish in time, counts as not running.
        return run_process({"systemctl", "is-active", "--quiet", "tervane.service"}, 30000, code) &&
               code == 0;
    }
    bool start() override {
        if (!manager_here())
            return false;
        std::string state;
        int code = -1;
        process_result r = run_process_output({"systemctl", "is-enabled", "tervane.service"}, {},
                                              30000, 4096, state);
        // The text is tested and not the exit code, because is-enabled exits non-zero for a
        // disabled unit. The prefix test allows for the line break after the word, and other
        // answers, such as masked or static, lead to no enabling.
        if (r.how == process_result::exited && state.rfind("disabled", 0) == 0) {
            bool enabled = run_process({"systemctl", "enable", "tervane.service"}, 60000, code) &&
                           code == 0;
            setup_log("enabling the service: %d\n", enabled ? 1 : 0);
        }
        // With --no-block systemctl returns once the start job is queued, so true means that
        // systemd took the request, not that the client is up. The start is tried even when
        // enabling failed.
        bool ok = run_process({"systemctl", "start", "--no-block", "tervane.service"}, 60000, code) &&
                  code == 0;
        setup_log("StartService() %d %d\n", ok ? 1 : 0, code);
        return ok;
    }
    bool remove() override {
        const std::string unit = system_path("/etc/systemd/system/tervane.service");
        if (!FileExists(unit))
            return false;
        int code = -1;
        std::vector<std::string> disable = {"systemctl"};
        if (!tervane_root().empty())
            disable.push_back("--root=" + tervane_root());
        disable.insert(disable.end(), {"disable", "tervane.service"});
        // Without a running manager systemctl has to edit the links itself, so the command becomes
        // systemctl --root=/ disable tervane.service. The two --root cases exclude each other, so
        // the option is never given twice.
        if (tervane_root().empty() && !manager_here())
            disable.insert(disable.begin() + 1, "--root=/");
        // Disabling comes first, while systemctl can still read the unit file. Its outcome is not
        // checked; the result of remove depends on deleting the unit.
        run_process(disable, 60000, code);
        bool ok = DeleteFileOrLater(unit);
        // The manager keeps what it loaded from a deleted unit file until it is told to read its
        // files again.
        if (manager_here())
            run_process({"systemctl", "daemon-reload"}, 60000, code);
        setup_log("DeleteService() %d\n", ok ? 1 : 0);
        return ok;
    }
    void stop_unit(const std::string& unit) override {
        if (!manager_here())
            return;
        int code = -1;
        bool ok = run_process({"systemctl", "stop", unit}, 60000, code) && code == 0;
        setup_log("systemctl stop %s: %d %d\n", unit.c_str(), ok ? 1 : 0, code);
    }
    void reload() override {
        if (!manager_here())
            return;
        int code = -1;
        bool ok = run_process({"systemctl", "daemon-reload"}, 60000, code) && code == 0;
        setup_log("systemctl daemon-reload: %d %d\n", ok ? 1 : 0, code);
    }

private:
    // The folder /run/systemd/system exists where systemd is the running init, the same test that
    // sd_booted makes. With a root set the answer is false even on such a machine, which keeps the
    // live manager out of it.
    static bool manager_here() { return tervane_root().empty() && DirExists("/run/systemd/system"); }
};

systemctl_ops g_systemctl;
client_service_ops* g_service_ops = nullptr;

client_service_ops& service_ops() {
    // The lock covers only the choice of the object; the call on it runs after the release. A
    // systemctl command that takes up to its 60 s limit therefore does not hold up setup_pause.
    std::lock_guard<std::mutex> g(g_lock);
    return g_service_ops != nullptr ? *g_service_ops : g_systemctl;
}

} // namespace

void set_client_service_ops(client_service_ops* ops) {
    std::lock_guard<std::mutex> g(g_lock);
    g_service_ops = ops;
}

bool RebootSystem() {
    // A run into a throwaway root must not restart the machine it lies on, so this is settled
    // before any command is run.
    if (!tervane_root().empty() || !DirExists("/run/systemd/system")) {
        setup_log("RebootSystem(): no system to restart here\n");
        return false;
    }
    int code = -1;
    bool ok = run_process({"systemctl", "reboot"}, 60000, code) && code == 0;
    setup_log("RebootSystem() %d %d\n", ok ? 1 : 0, code);
    return ok;
}

// The name passed to these three is ignored: systemctl_ops acts on tervane.service whatever the
// caller gives. The unit functions below do pass their argument on.
bool QueryClientService(const std::string&) { return service_ops().running(); }
bool StartClientService(const std::string&) { return service_ops().start(); }
bool DeleteClientService(const std::string&) { return service_ops().remove(); }
void StopServiceUnit(const std::string& unit) { service_ops().stop_unit(unit); }
void ReloadServiceManager() { service_ops().reload(); }

} // namespace tv
