// Runs the setup's actions from a command line, for end-to-end tests on a whole machine (a
// container): the prelude, then a new installation or an update, then the end of the run.
//
//   setup_install_driver SETUP_FILE [-startup] [-desktop] [-profile FOLDER]
//                        [-points] [-stop-at N|TEXT -signal KILL|TERM]
// SETUP_FILE holds the payload archive. -profile records the folder as the service's profile
// (what switching the client to service mode records). -points prints every stop point the run
// passes ("point N TEXT"); -stop-at sends the signal to the driver itself at the Nth point, or at
// the first whose text holds TEXT. Exit 0 when the action succeeded.
#include "foundation/registry.h"
#include "setup/launcher.h"
#include "setup/rollback.h"
#include "setup/setup_actions.h"
#include "setup/setup_log.h"
#include "setup/setup_registry.h"
#include "setup/stop_point.h"

#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

struct print_page final : tv::setup_page_sink {
    void progress(int step, int sub_step) override { std::printf("progress %d %d\n", step, sub_step); }
    void error(int index) override { std::printf("error %d\n", index); }
};

} // namespace

int main(int argc, char** argv) {
    using namespace tv;
    if (argc < 2) {
        std::fprintf(stderr, "usage: setup_install_driver SETUP_FILE [-startup] [-desktop] [-profile DIR]\n");
        return 2;
    }
    setup_log_from_environment();
    UseInvokingUserStore();
    InstallerState st;
    print_page page;
    st.page = &page;
    st.setup_file = argv[1];
    std::string profile, stop_at;
    bool points = false;
    int stop_signal = SIGKILL;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-startup")
            st.startup_link = true;
        else if (a == "-desktop")
            st.desktop_link = true;
        else if (a == "-profile" && i + 1 < argc)
            profile = argv[++i];
        else if (a == "-points")
            points = true;
        else if (a == "-stop-at" && i + 1 < argc)
            stop_at = argv[++i];
        else if (a == "-signal" && i + 1 < argc)
            stop_signal = std::string(argv[++i]) == "TERM" ? SIGTERM : SIGKILL;
    }
    // As the setup program does: a stop asked for by a signal rolls the run back.
    catch_setup_stop_signals(nullptr);
    if (points || !stop_at.empty()) {
        // The hook is copied for each call: its count lives outside it.
        static int n = 0;
        static bool fired = false;
        set_setup_stop_hook([points, stop_at, stop_signal](std::string_view what) mutable {
            ++n;
            if (points)
                std::printf("point %d %.*s\n", n, static_cast<int>(what.size()), what.data());
            const bool here = !fired && !stop_at.empty() &&
                              (stop_at == std::to_string(n) ||
                               (stop_at.find_first_not_of("0123456789") != std::string::npos &&
                                what.find(stop_at) != std::string_view::npos));
            if (!here)
                return;
            fired = true;
            std::printf("stopping at point %d %.*s\n", n, static_cast<int>(what.size()),
                        what.data());
            std::fflush(stdout);
            ::kill(::getpid(), stop_signal);
            // The signal's own thread takes it: the run goes on once the stop is asked for.
            while (setup_stop_requested() == 0)
                std::this_thread::yield();
        });
    }
    bool ok = CheckPackage(st) && InitInstaller(st);
    if (ok) {
        std::printf("%s %s\n", st.update_mode ? "update from" : "new installation of",
                    st.update_mode ? st.installed_version.c_str() : st.package_version.c_str());
        ok = st.update_mode ? PerformUpdate(st) : PerformNewInstall(st);
    }
    if (ok && !profile.empty())
        ok = SetupRegWriteStr(setup_hive::hklm, setup_vendor_key, "Profile", profile);
    RollbackInstall(st);
    std::printf("%s\n", ok ? "done" : "failed");
    return ok ? 0 : 1;
}
