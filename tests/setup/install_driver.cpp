// Runs the setup's actions from a command line, for end-to-end tests on a whole machine (a
// container): the prelude, then a new installation or an update, then the end of the run.
//
//   setup_install_driver SETUP_FILE [-startup] [-desktop] [-profile FOLDER]
// SETUP_FILE holds the payload archive. -profile records the folder as the service's profile
// (what switching the client to service mode records). Exit 0 when the action succeeded.
#include "foundation/registry.h"
#include "setup/launcher.h"
#include "setup/rollback.h"
#include "setup/setup_actions.h"
#include "setup/setup_log.h"
#include "setup/setup_registry.h"

#include <cstdio>
#include <string>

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
    std::string profile;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-startup")
            st.startup_link = true;
        else if (a == "-desktop")
            st.desktop_link = true;
        else if (a == "-profile" && i + 1 < argc)
            profile = argv[++i];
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
