// Test helper: logs some lines, installs the crash report and then faults in the way it is told.
//   crasher <segv|abort|throw|recurse|recurse_thread|second|exit> [lines N] [service] [previous]
// "previous" installs a plain handler for SIGSEGV and SIGABRT first, which ends the process with
// exit code 42; it shows which faults the report hands over to the action that was there before.
// "second": the main thread faults while a second thread watches it; once the main thread's report
// is blocked opening its file (the test makes caramba.log a FIFO nobody reads), the second thread
// faults too.
#include "foundation/crash.h"
#include "foundation/log.h"

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

extern "C" void previous_handler(int) { std::_Exit(42); }

// Not instrumented: the sanitizer build would stop at the null store before it faults.
__attribute__((noinline, no_sanitize("undefined"))) void crash_by_null_write() {
    volatile int* p = nullptr;
    *p = 1;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winfinite-recursion"
__attribute__((noinline)) int recurse_forever(int depth) {
    volatile char pad[512];
    pad[0] = static_cast<char>(depth);
    return recurse_forever(depth + 1) + pad[0];
}
#pragma GCC diagnostic pop

#if defined(__x86_64__)
constexpr const char* openat_call = "257";
#elif defined(__aarch64__)
constexpr const char* openat_call = "56";
#endif

// Waits until the main thread sits in openat (the report's file), then faults.
void fault_once_the_report_is_stuck() {
    std::string task = "/proc/self/task/" + std::filesystem::read_symlink("/proc/self").string();
    for (;;) {
        std::ifstream in(task + "/syscall");
        std::string call;
        in >> call;
        if (call == openat_call)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    crash_by_null_write();
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2)
        return 2;
    std::string kind = argv[1];
    int lines = 3;
    bool service = false;
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "lines") == 0 && i + 1 < argc)
            lines = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "service") == 0)
            service = true;
        else if (std::strcmp(argv[i], "previous") == 0) {
            std::signal(SIGSEGV, previous_handler);
            std::signal(SIGABRT, previous_handler);
        }
    }
    tv::InstallCrashHandler();
    tv::crash_set_mode(false, service);
    for (int i = 0; i < lines; ++i)
        tv::log_printf("crasher line %d\n", i);
    tv::log_printf("open line without newline");
    // The test needs the faulting function's run-time address to find it in the stack walk.
    std::printf("fault_fn=%jx\n",
                static_cast<uintmax_t>(reinterpret_cast<uintptr_t>(&crash_by_null_write)));
    std::fflush(stdout);

    if (kind == "segv")
        crash_by_null_write();
    else if (kind == "abort")
        std::abort();
    else if (kind == "throw")
        throw std::runtime_error("nobody catches this");
    else if (kind == "recurse")
        return recurse_forever(0);
    else if (kind == "recurse_thread") {
        // Another thread overflows its stack; it has set up its own signal stack first.
        std::thread([] {
            tv::crash_thread_init();
            recurse_forever(0);
        }).join();
    } else if (kind == "second") {
        std::thread(fault_once_the_report_is_stuck).detach();
        crash_by_null_write();
    }
    return 0;
}
