// The update of an installation.
#include "foundation/paths.h"
#include "foundation/text.h"
#include "setup/launcher.h"
#include "setup/os/safe_fs.h"
#include "setup/rollback.h"
#include "setup/setup_actions.h"
#include "setup/setup_files.h"
#include "setup/setup_log.h"
#include "setup/setup_registry.h"
#include "setup/system_entries.h"

#include <cstdio>

namespace tv {

namespace {

// Brings an installed copy up to the package's version, choosing its steps by comparing the
// installed version with fixed thresholds. PerformUpdate stops the client, replaces the program
// files, renews the adapter's driver where needed, rewrites the registry values and starts the
// client again if it had been running. InstallerState carries the folders, the versions, the
// reboot flag and the undo lists from step to step. The order matters: how the client was running
// has to be read before it is stopped, and the version is written after the files and the driver
// are through.
const std::string uninstall_key = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tervane";

// The parts start at zero because sscanf leaves those it does not reach untouched: "1.0" gives 1,
// 0, 0, 0. An empty text gives four zeros and so counts as older than each threshold used below.
void read_version(const std::string& text, unsigned (&v)[4]) {
    unsigned parts[4] = {0, 0, 0, 0};
    // Each part that reads as a number counts; the reading stops at the first that does not.
    std::sscanf(text.c_str(), "%u.%u.%u.%u", &parts[0], &parts[1], &parts[2], &parts[3]);
    for (int i = 0; i < 4; ++i)
        v[i] = parts[i];
}

// A failure is logged here, so the caller only decides between another try and giving up.
bool extract_program(InstallerState& st, const char* name, unsigned mode) {
    if (ExtractFile(st.payload, name, st.install_folder, true, mode))
        return true;
    setup_log("ExtractFile(%s/%s) failed\n", st.install_folder.c_str(), name);
    return false;
}

// A name that the table does not list gets 0644, which lets nobody execute the file.
unsigned mode_of(const char* name) {
    for (const program_file& f : program_files)
        if (std::string_view(f.name) == name)
            return f.mode;
    return 0644;
}

} // namespace

bool CompareVersions(const std::string& a, const std::string& b) {
    unsigned va[4], vb[4];
    read_version(a, va);
    read_version(b, vb);
    for (int i = 0; i < 4; ++i)
        if (va[i] != vb[i])
            return va[i] < vb[i];
    return false;
}

// Returns false when the client does not stop, a file cannot be extracted or the adapter cannot be
// installed. The other failures it notices are logged or passed over, and the update goes on.
bool PerformUpdate(InstallerState& st) {
    const std::string& dir = st.install_folder;
    const std::string& installed = st.installed_version;
    // Strict as well: an installation at exactly the named version skips the step.
    auto older = [&installed](const char* v) { return CompareVersions(installed, v); };
    setup_log("performing update from %s to %s ..\n", installed.c_str(), st.package_version.c_str());
    st.report_progress(1);

    const std::string system = SpecialFolder(special_system);
    if (system.empty())
        setup_log("SpecialFolder() failed\n");
    setup_pause(250);
    st.report_progress(2);
    const std::string installed_driver = system + "/drivers/tervane.sys";
    setup_pause(250);

    // Read before the stop: afterwards the lock could no longer tell how the client had been
    // running, and the restart at the end depends on it.
    bool ran_as_service = ClientLockHeld(client_service_lock);
    setup_log("Running as service: %s\n", ran_as_service ? "yes" : "no");
    setup_log("Stopping Tervane ..\n");
    st.report_progress(3);

    bool was_running = false;
    // One more try after a pause. A client that still does not stop ends the update before a
    // program file has been replaced.
    if (!StopTervane(dir, was_running)) {
        setup_log("StopTervane() failed, once\n");
        setup_pause(10000);
        if (!StopTervane(dir, was_running)) {
            setup_log("StopTervane() failed, twice\n");
            return false;
        }
    }
    st.client_was_running = was_running;
    setup_log("Was running: %s\n", was_running ? "yes" : "no");
    if (was_running)
        setup_pause(250);
    setup_log("Updating files ..\n");
    st.report_progress(4);

    // The client's own file goes first and gets three tries, with a pause after the first and the
    // second. If the third fails too, the other program files have not been touched.
    for (int attempt = 1;; ++attempt) {
        if (extract_program(st, "tervane", mode_of("tervane")))
            break;
        if (attempt == 3)
            return false;
        setup_pause(5000);
    }
    for (const program_file& f : program_files) {
        if (std::string_view(f.name) == "tervane")
            continue;
        if (!extract_program(st, f.name, f.mode))
            return false;
    }

    // Files that older versions did not have, added to their uninstall record.
    std::vector<std::string> noted;
    if (older("1.0.0.58"))
        DeleteFileOrMark(dir + "/tervane.log");
    if (older("0.9.7.9"))
        noted.push_back(dir + "/tervane.ttf");
    if (older("0.9.9.4"))
        noted.push_back(dir + "/adaptctl");
    if (older("0.9.9.8")) {
        noted.push_back(dir + "/uninstall.lng");
        noted.push_back(dir + "/tervane.lng");
    }
    for (const std::string& p : noted)
        AppendUninstallData(st, "file, " + p + "\n");

    setup_pause(250);
    setup_log("Updating driver ..\n");
    st.report_progress(5);
    const std::string tool = dir + "/adaptctl";
    SetAdapterToolPath(tool);
    if (!extract_platform_files(st, tool))
        return false;
    // The new tool file has the setup's owner and no capability yet.
    if (!grant_tool_rights(tool))
        setup_log("cannot give %s its rights\n", tool.c_str());
    st.report_progress(6);

    const std::string inf = st.temp_folder + "/tervane.inf";
    bool reboot = false;
    // Stays true unless the stored driver turns out to be the package's own; it decides whether
    // the adapter's settings and the stored copy are renewed below.
    bool adapter_block = true;
    if (older("0.9.5.0")) {
        RemoveNetAdapter(std::string());
        if (!InstallNetAdapter(inf, "tervane", reboot))
            return false;
        st.reboot_needed = st.reboot_needed || reboot;
        SetAdapterStatus("tervane", false);
        AppendUninstallData(st, "driver, tervane\n");
    } else {
        const bool forced = older("0.9.6.6") || installed == "0.9.7.1" || installed == "0.9.7.2";
        bool reinstall = forced;
        if (!forced) {
            os::node_info info;
            // A stored driver that is missing or not a regular file counts as different, so the
            // update in place is tried.
            if (os::inspect(installed_driver, info) && info.kind == os::node_kind::file &&
                !FilesDiffer(installed_driver, st.temp_folder + "/tervane.sys")) {
                setup_pause(250);
                adapter_block = false;
            } else {
                setup_log("UpdateNetAdapter() ..\n");
                reinstall = !UpdateNetAdapter(inf, "tervane", reboot);
                // A failed update goes on to the reinstall, which adds its own answer. The flag is
                // or-ed so that an earlier wish for a reboot is not lost.
                if (!reinstall)
                    st.reboot_needed = st.reboot_needed || reboot;
            }
        }
        if (adapter_block && reinstall) {
            setup_log("RemoveNetAdapter() ..\n");
            RemoveNetAdapter(std::string());
            setup_log("InstallNetAdapter() ..\n");
            if (!InstallNetAdapter(inf, "tervane", reboot))
                return false;
            st.reboot_needed = st.reboot_needed || reboot;
            setup_log("disabling qos scheduler ..\n");
            DisableQosBinding("tervane", "ms_psched");
            // A value that is missing or cannot be read counts like a nonzero one. Only a stored 0
            // skips the status change.
            uint32_t keep_enabled = 1;
            if (!SetupRegReadDword(setup_hive::hklm, setup_vendor_key, "DisableDriverOnExit",
                                   keep_enabled) ||
                keep_enabled != 0) {
                setup_log("SetAdapterStatus() ..\n");
                SetAdapterStatus("tervane", false);
            }
            setup_log("adapter is ready\n");
        }
    }
    if (adapter_block) {
        st.report_progress(7);
        if (older("0.9.9.0"))
            DisableQosBinding("tervane", "ms_psched");
        ConfigNetAdapter("tervane");
        RenameNetAdapter("tervane", "Tervane");
        // The driver store keeps the driver now installed, for the next update's comparison.
        const std::string drivers = system + "/drivers";
        // A copy that fails does not stop the update: without the file the next update finds no
        // match and renews the driver again.
        if (CreateFolder(drivers, nullptr) && os::remove_non_folder(installed_driver))
            os::copy_file_nofollow(st.temp_folder + "/tervane.sys", installed_driver);
    }
    // An update that returned false further up never gets here, so the registry still names the
    // old version.
    SetupRegWriteStr(setup_hive::hklm, setup_vendor_key, "Version", st.package_version);
    SetupRegWriteWstr(setup_hive::hklm, setup_vendor_key, "LocationW", utf8_to_wide(dir));
    SetupRegWriteWstr(setup_hive::hklm, uninstall_key, "UninstallString",
                      utf8_to_wide(dir + "/uninstall"));
    SetupRegWriteStr(setup_hive::hklm, uninstall_key, "DisplayName", "Tervane " + st.package_version);

    if (older("1.0.0.30")) {
        write_file_type_values(dir);
        AppendUninstallData(st, "regkey, HKCR\\.tervane\n");
        AppendUninstallData(st, "regkey, HKCR\\Tervane\n");
        AppendUninstallData(st, "regkey, HKCR\\MIME\\Database\\Content Type\\application/tervane\n");
    }
    if (older("1.0.0.34")) {
        // The invoking user's store, given to them when the setup made it. The missing folders
        // above its own (~/.config of a user who has none yet) are made here first and given to
        // the user too: the store's write would make them root's, and private.
        const std::string folder = config_folder();
        if (!folder.empty()) {
            std::vector<std::string> made;
            const std::string above = parent_folder(folder);
            if (!CreateFolder(above, &made))
                setup_log("CreateFolder(%s) failed\n", above.c_str());
            for (const std::string& p : made)
                GiveToInvokingUser(p);
        }
        // This write stands between the two hand-overs: the folders above must exist before it,
        // and the store's files can only be given away after it.
        SetupRegWriteStr(setup_hive::hkcu, setup_vendor_key, "Status", "");
        if (!folder.empty())
            for (const std::string& p : {folder, folder + "/user.reg", folder + "/user.reg.lock"})
                GiveToInvokingUser(p);
    }
    if (older("0.9.8.9")) {
        undo_journal& u = st.undo;
        // The lists become the new record, nothing to roll back: a run that ends from here on
        // leaves no journal that would take them for its own.
        u.end_journal();
        u.folders = {dir, SpecialFolder(special_programs) + "/Tervane"};
        u.files = {dir + "/tervane", SpecialFolder(special_startup) + "/tervane.desktop"};
        u.hklm_keys = {std::string(setup_vendor_key), uninstall_key};
        u.hkcu_keys.clear();
        u.hkcr_keys.clear();
        // Uninstall leaves the adapter alone when the record has no hardware id.
        u.hardware_id = "tervane";
        WriteUninstallData(st);
        u.armed = false;
    }

    st.report_progress(8);
    if (older("1.0.0.26")) {
        DeleteClientService(client_service_name);
        // The service is gone now, so the restart below has to run the program directly.
        ran_as_service = false;
    }

    if (!was_running) {
        setup_pause(250);
    } else if (ran_as_service) {
        setup_log("starting service..\n");
        if (StartClientService(client_service_name)) {
            // At most 20 queries, with a pause after each that fails. The client program is
            // started afterwards whether or not the service answered.
            for (int i = 0; i < 20; ++i) {
                setup_log("waiting ..\n");
                if (QueryClientService(client_service_name))
                    break;
                setup_pause(500);
            }
            RunProgram({dir + "/tervane"});
            setup_pause(250);
        }
    } else {
        RunProgram({dir + "/tervane"});
        setup_pause(250);
    }
    st.report_progress(9);
    setup_pause(750);
    // Done. An update records nothing to undo (below 0.9.8.9 it commits its new record above), and
    // the setup's end reads an armed undo as a failed run: its exit code and the clean-up's log.
    st.undo.armed = false;
    st.undo.end_journal();
    return true;
}

bool LaunchClient(const InstallerState& st) { return RunProgram({st.install_folder + "/tervane"}); }

} // namespace tv
