// The uninstall program: removes the installation it belongs to, as its record "uninstall.dat"
// lists it. "-purge" also removes the invoking user's settings.
#include "foundation/oshelp.h"
#include "foundation/os/sys.h"
#include "foundation/paths.h"
#include "setup/launcher.h"
#include "setup/setup_actions.h"
#include "setup/setup_log.h"

#include <cstdio>
#include <string>
#include <vector>

// Checks the arguments and the caller's rights, hands the folder of the running program to
// Uninstall and turns its answer into messages and an exit code. 0 means that nothing was reported
// as left, 1 a missing right, an unreadable record or leftovers, 2 an argument it does not know.
int main(int argc, char** argv) {
    using namespace tv;
    uninstall_options opts;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-purge") {
            opts.remove_user_settings = true;
        } else {
            std::fprintf(stderr, "usage: uninstall [-purge]\n");
            return 2;
        }
    }
    if (!IsAdmin()) {
        std::fprintf(stderr, "uninstall: Tervane can only be removed by root (sudo uninstall)\n");
        return 1;
    }
    setup_log_from_environment();
    UseInvokingUserStore();
    const std::string dir = parent_folder(os::program_path());
    setup_log("uninstalling [%s]..\n", dir.c_str());
    std::vector<std::string> left;
    // False means that the record could not be read; true can still come with leftovers, so both
    // answers are looked at.
    if (!Uninstall(dir, opts, &left)) {
        for (const std::string& why : left)
            std::fprintf(stderr, "uninstall: cannot read the record %s\n", why.c_str());
        return 1;
    }
    if (!left.empty()) {
        std::fprintf(stderr, "uninstall: %zu parts of Tervane could not be removed:\n", left.size());
        for (const std::string& why : left)
            std::fprintf(stderr, "uninstall:   %s\n", why.c_str());
        return 1;
    }
    std::printf("Tervane has been removed.\n");
    return 0;
}
