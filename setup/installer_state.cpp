// The installer state and the setup's prelude.
#include "setup/installer_state.h"

#include "foundation/oshelp.h"
#include "foundation/os/sys.h"
#include "foundation/paths.h"
#include "setup/launcher.h"
#include "setup/os/safe_fs.h"
#include "setup/setup_log.h"
#include "setup/setup_registry.h"

#include <cstdio>
#include <random>

namespace tv {

// Prepares a setup run and fills the InstallerState that later steps work from. CheckPackage has
// to succeed first, because it records where the payload lies and InitInstaller extracts the
// version member from there. InitInstaller rolls back an interrupted run before it makes its own
// temporary folder and journal, and ends by choosing between a new installation and an update.
// Failures come back as false; where there is an error index, it reaches the page through
// report_error, which does nothing without a page.
InstallerState::InstallerState()
    : setup_file(os::program_path()), install_folder(system_path("/opt/tervane")) {}

void InstallerState::report_error(int index) const {
    if (page != nullptr)
        page->error(index);
}

void InstallerState::report_progress(int step, int sub_step) const {
    if (page != nullptr)
        page->progress(step, sub_step);
}

bool CheckPackage(InstallerState& state) {
    payload_error err;
    if (!locate_payload(state.setup_file, state.payload, err)) {
        setup_log("CheckPackage(): %s: %s\n", state.setup_file.c_str(), err.text.c_str());
        state.report_error(1);
        return false;
    }
    return true;
}

bool make_setup_temp_folder(const std::string& base, const std::function<uint32_t()>& random,
                            std::string& out) {
    for (int i = 0; i < 20; ++i) {
        char name[32];
        // The mask leaves 20 bits, at most five hex digits: 0x12345678 gives /te045678.tmp and
        // 0xab gives /te0000ab.tmp. The name is 13 characters long, so it fits the buffer.
        std::snprintf(name, sizeof name, "/te0%05x.tmp", static_cast<unsigned>(random() & 0xFFFFF));
        std::string path = base + name;
        // Only a folder this run made may be used (and removed at the end): EEXIST is a miss.
        if (os::make_new_folder(path, 0700)) {
            out = path;
            return true;
        }
    }
    return false;
}

std::string version_prefix(std::string_view text) {
    size_t n = 0;
    // The run has to start at the first character: "4.2.1 beta" gives 4.2.1, but "v4.2" gives an
    // empty string, which InitInstaller treats as a failure.
    while (n < text.size() && ((text[n] >= '0' && text[n] <= '9') || text[n] == '.'))
        ++n;
    return std::string(text.substr(0, n));
}

std::string setup_journal_folder() { return system_path("/var/lib/tervane-setup"); }

bool InitInstaller(InstallerState& state) {
    if (!IsAdmin()) {
        state.report_error(3);
        return false;
    }
    // A run killed part-way left its journal: what it did goes first, so that this run starts
    // from the machine as it was (and does not take a half installation for an installed one).
    if (!undo_journal::recover_interrupted(setup_journal_folder(), [](const std::string& tool) {
            // The adapter is removed with the tool path that recover_interrupted passes in. That
            // path is process-wide, so the default is put back even when the removal fails.
            SetAdapterToolPath(tool);
            const bool ok = RemoveNetAdapter(std::string());
            SetAdapterToolPath("adaptctl");
            return ok;
        })) {
        setup_log("InitInstaller(): cannot finish the rollback of an earlier run\n");
        state.report_error(4);
        return false;
    }
    std::random_device rd;
    if (!make_setup_temp_folder(os::system_temp_folder(), [&rd] { return rd(); },
                                state.temp_folder)) {
        setup_log("InitInstaller(): no temporary folder in %s\n", os::system_temp_folder().c_str());
        state.report_error(4);
        return false;
    }
    // The journal is given the temporary folder's path, so the folder is made first. If the
    // journal cannot start, the folder is removed here and its path cleared.
    if (!state.undo.start_journal(setup_journal_folder(), state.temp_folder)) {
        setup_log("InitInstaller(): no undo journal in %s\n", setup_journal_folder().c_str());
        os::remove_tree(state.temp_folder);
        state.temp_folder.clear();
        state.report_error(4);
        return false;
    }
    // Driver signing has no counterpart here: nothing to check or change.
    std::string version;
    payload_error err;
    if (!ExtractToMemory(state.payload, "version", version_member_limit, version, &err)) {
        setup_log("InitInstaller(): version: %s\n", err.text.c_str());
        return false;
    }
    state.package_version = version_prefix(version);
    if (state.package_version.empty())
        return false;
    std::string installed, location;
    // Both values are read into locals, so a Version without a location leaves the state set for a
    // new installation in the default folder. Location is tried only when LocationW cannot be
    // read.
    if (SetupRegReadStr(setup_hive::hklm, setup_vendor_key, "Version", installed) &&
        (SetupRegReadStr(setup_hive::hklm, setup_vendor_key, "LocationW", location) ||
         SetupRegReadStr(setup_hive::hklm, setup_vendor_key, "Location", location))) {
        state.update_mode = true;
        state.installed_version = installed;
        state.install_folder = location;
    }
    return true;
}

} // namespace tv
