// Fatal-signal handler that appends the crash report; everything it calls after installation is
// async-signal-safe (open, write, close, clock_gettime, sigaction, raise) apart from backtrace(),
// whose library is loaded at installation, and snprintf of integers into a static buffer.
#include "foundation/crash.h"

#include "foundation/log.h"
#include "foundation/os/config_fs.h"
#include "foundation/os/sys.h"
#include "foundation/version.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <execinfo.h>
#include <fcntl.h>
#include <ucontext.h>
#include <unistd.h>

namespace tv {

namespace {

constexpr int fatal_signals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGSYS};
constexpr size_t altstack_bytes = 256 * 1024;
constexpr int max_frames = 64;

// Everything the handler needs is prepared at installation: it allocates nothing and calls no
// locale or time-zone code.
struct crash_state {
    char report_path[4096] = {};
    char version[48] = {};
    long utc_offset_s = 0; // local time minus UTC when the handler was installed
    struct sigaction previous[NSIG] = {};
    char buf[1024] = {};
};

crash_state g_state;
std::atomic<int> g_entries{0};
std::atomic<bool> g_remote_ui{false};
std::atomic<bool> g_service_mode{false};

const char notice[] =
    "Caramba!\n\nTervane failed to handle a critical error that has just occured and\nit needs to "
    "exit. An information about the error has been written\ninto caramba.log file located in your "
    "Tervane installation directory.\nPlease forward this file to support@tervane.example so that "
    "we can\ntrack the problem down and fix it.\n\nPlease accept our apologizes for this "
    "embarrassing accident.\n";

void put(int fd, const char* s) { os::write_all(fd, s, std::strlen(s)); }

// Month, day and time of day of a local-time second count (days-from-civil, inverted).
struct civil {
    int month, day, hour, minute, second;
};

civil to_civil(long long t) {
    long long days = t >= 0 ? t / 86400 : (t - 86399) / 86400;
    long long secs = t - days * 86400;
    long long z = days + 719468;
    long long era = (z >= 0 ? z : z - 146096) / 146097;
    long long doe = z - era * 146097;
    long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    long long mp = (5 * doy + 2) / 153;
    civil c{};
    c.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    c.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    c.hour = static_cast<int>(secs / 3600);
    c.minute = static_cast<int>(secs / 60 % 60);
    c.second = static_cast<int>(secs % 60);
    return c;
}

// Hands a fault to the action that was in place before ours, and leaves that action installed so
// that a repeated fault goes straight there.
void pass_on(int sig, siginfo_t* info, void* uc) {
    const struct sigaction& prev = g_state.previous[sig];
    sigaction(sig, &prev, nullptr);
    if ((prev.sa_flags & SA_SIGINFO) != 0 && prev.sa_sigaction != nullptr) {
        prev.sa_sigaction(sig, info, uc);
        return;
    }
    if (prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN && prev.sa_handler != nullptr) {
        prev.sa_handler(sig);
        return;
    }
    // Default (an ignored fatal fault would only repeat forever): die of the signal.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigaction(sig, &dfl, nullptr);
    raise(sig);
}

void die_of(int sig) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigaction(sig, &dfl, nullptr);
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, sig);
    pthread_sigmask(SIG_UNBLOCK, &s, nullptr);
    raise(sig);
    _exit(70); // only if the signal could not end the process
}

uintptr_t fault_pc(void* uc) {
#if defined(__x86_64__)
    return static_cast<uintptr_t>(static_cast<ucontext_t*>(uc)->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
    return static_cast<uintptr_t>(static_cast<ucontext_t*>(uc)->uc_mcontext.pc);
#else
    (void)uc;
    return 0;
#endif
}

void on_crash(int sig, siginfo_t* info, void* uc) {
    if (g_entries.fetch_add(1) != 0) {
        g_entries.fetch_sub(1);
        pass_on(sig, info, uc);
        return;
    }
    int fd =
        ::open(g_state.report_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        g_entries.fetch_sub(1);
        pass_on(sig, info, uc);
        return;
    }
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    civil t = to_civil(static_cast<long long>(ts.tv_sec) + g_state.utc_offset_s);
    uintptr_t pc = uc != nullptr ? fault_pc(uc) : 0;
    std::snprintf(g_state.buf, sizeof g_state.buf,
                  "[date/time]\n%02d/%02d %02d:%02d:%02d.%03d\n\n[version]\n%s\n\n[mode]\n%d %d\n\n"
                  "[error]\n%08x %016lx\n\n[stack]\n",
                  t.month, t.day, t.hour, t.minute, t.second,
                  static_cast<int>(ts.tv_nsec / 1000000), g_state.version,
                  g_remote_ui.load() ? 1 : 0, g_service_mode.load() ? 1 : 0,
                  static_cast<unsigned>(sig), static_cast<unsigned long>(pc));
    put(fd, g_state.buf);

    // The walk starts in this handler; the faulting frame is the one at the faulting address. Each
    // line is written at once, so a fault during the walk keeps the lines already found.
    void* frames[max_frames];
    int n = backtrace(frames, max_frames);
    int first = 0;
    for (int i = 0; i < n; ++i) {
        if (reinterpret_cast<uintptr_t>(frames[i]) == pc) {
            first = i;
            break;
        }
    }
    for (int i = first; i < n; ++i) {
        std::snprintf(g_state.buf, sizeof g_state.buf, "%016lx\n",
                      static_cast<unsigned long>(reinterpret_cast<uintptr_t>(frames[i])));
        put(fd, g_state.buf);
    }

    put(fd, "\n[log history]\n");
    log_dump_history(fd);
    put(fd, "\n[/eof]\n");
    ::close(fd);

    if (!g_service_mode.load())
        put(2, notice);
    die_of(sig);
}

// The calling thread's alternate signal stack; given back when the thread ends.
struct thread_altstack {
    void* mem = nullptr;
    ~thread_altstack() {
        if (mem == nullptr)
            return;
        stack_t ss{};
        ss.ss_flags = SS_DISABLE;
        sigaltstack(&ss, nullptr);
        std::free(mem);
    }
};

} // namespace

void crash_thread_init() {
    thread_local thread_altstack own;
    if (own.mem != nullptr)
        return;
    own.mem = std::malloc(altstack_bytes);
    if (own.mem == nullptr)
        return;
    stack_t ss{};
    ss.ss_sp = own.mem;
    ss.ss_size = altstack_bytes;
    if (sigaltstack(&ss, nullptr) != 0) {
        std::free(own.mem);
        own.mem = nullptr;
    }
}

void InstallCrashHandler() {
    std::snprintf(g_state.report_path, sizeof g_state.report_path, "%s/caramba.log",
                  os::program_folder().c_str());
    std::snprintf(g_state.version, sizeof g_state.version, "%s",
                  ver_format(program_version()).c_str());
    time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    g_state.utc_offset_s = local.tm_gmtoff;

    // backtrace() loads its unwinder on first use; do that now rather than inside the handler.
    void* warm[1];
    backtrace(warm, 1);

    crash_thread_init();

    struct sigaction sa {};
    sa.sa_sigaction = on_crash;
    // SA_NODEFER: a fault inside the handler enters it again and is passed on at once, instead of
    // the kernel killing the process silently on a blocked synchronous signal.
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    for (int sig : fatal_signals) {
        struct sigaction old {};
        sigaction(sig, &sa, &old);
        if (old.sa_sigaction != on_crash || (old.sa_flags & SA_SIGINFO) == 0)
            g_state.previous[sig] = old;
    }
}

void crash_set_mode(bool remote_ui, bool service_mode) {
    g_remote_ui.store(remote_ui);
    g_service_mode.store(service_mode);
}

std::string crash_report_path() { return os::program_folder() + "/caramba.log"; }

} // namespace tv
