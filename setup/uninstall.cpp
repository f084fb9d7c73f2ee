// The uninstallation: the record "uninstall.dat" read and undone.
#include "foundation/paths.h"
#include "foundation/registry.h"
#include "setup/launcher.h"
#include "setup/os/safe_fs.h"
#include "setup/rollback.h"
#include "setup/setup_actions.h"
#include "setup/setup_files.h"
#include "setup/setup_log.h"
#include "setup/setup_registry.h"
#include "setup/system_entries.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tv {

namespace {

constexpr uint64_t record_limit_bytes = 1 << 20;

// The system's error of the call that just failed (errno is cleared before each call).
const char* sys_error() { return errno != 0 ? std::strerror(errno) : "no reason given by the system"; }

size_t depth(const std::string& key) { return static_cast<size_t>(std::count(key.begin(), key.end(), '\\')); }

// The keys made on the way to the installation's own, deepest first, each only when nothing is
// left in it: a key the user filled meanwhile stays, and so do its parents.
void remove_parent_keys(std::vector<std::pair<setup_hive, std::string>> keys) {
    for (auto& [hive, key] : keys) {
        key = setup_hive_path(hive, key);
        if (hive == setup_hive::hkcr)
            hive = setup_hive::hklm; // the same key, named from the machine hive's root
    }
    std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) {
        return depth(a.second) > depth(b.second);
    });
    for (const auto& [hive, key] : keys) {
        const reg_root root = setup_hive_root(hive);
        if (!RegKeyExists(root, key))
            continue;
        std::vector<std::string> subkeys;
        std::vector<reg_value> values;
        if (!RegEnumKeys(root, key, subkeys) || !RegEnumValues(root, key, values) ||
            !subkeys.empty() || !values.empty()) {
            setup_log("uninstall: %s\\%s is not empty, it stays\n", setup_hive_name(hive), key.c_str());
            continue;
        }
        errno = 0;
        if (!RegRemoveKey(root, key))
            setup_log("uninstall: cannot remove %s\\%s: %s\n", setup_hive_name(hive), key.c_str(),
                      sys_error());
    }
}

// The machine's store, once the uninstallation left nothing in it (an empty store and none read
// alike): its file, its lock and its folder when that is empty.
void remove_empty_machine_store() {
    std::string inner;
    const std::string file = reg_hive_file(reg_root::local_machine, "", inner);
    os::node_info info;
    if (file.empty() || !os::inspect(file, info) || info.kind != os::node_kind::file)
        return;
    std::vector<std::string> keys;
    std::vector<reg_value> values;
    if (!RegEnumKeys(reg_root::local_machine, "", keys) ||
        !RegEnumValues(reg_root::local_machine, "", values) || !keys.empty() || !values.empty())
        return;
    errno = 0;
    if (!os::remove_non_folder(file) || !os::remove_non_folder(file + ".lock")) {
        setup_log("uninstall: cannot remove the empty store %s: %s\n", file.c_str(), sys_error());
        return;
    }
    os::remove_empty_folder(parent_folder(file));
}

// What the stopped client leaves in its run folder, for each of its named objects: the lock and
// the object itself (an event FIFO, the user interfaces' socket). They go, so that the folder the
// installation made can go too; while a client still holds its lock nothing is taken. Never a
// folder and never through a link; anything else in the folder stays, and keeps it.
void remove_client_run_objects() {
    if (ClientLockHeld(client_running_lock))
        return;
    const std::string run = system_path("/run/tervane");
    for (const char* name : {"Tervane.Running", "Tervane.Ready", "Tervane.Rpc", "Tervane.Service",
                             "Tervane.Shutdown", "Tervane.Refresh"})
        for (const std::string& f : {run + "/" + name + ".lock", run + "/" + name}) {
            os::node_info info;
            if (!os::inspect(f, info) || info.kind == os::node_kind::missing ||
                info.kind == os::node_kind::folder)
                continue;
            errno = 0;
            if (!os::remove_non_folder(f))
                setup_log("uninstall: cannot remove %s: %s\n", f.c_str(), sys_error());
        }
}

} // namespace

bool Uninstall(const std::string& dir, const uninstall_options& opts,
               std::vector<std::string>* left) {
    std::vector<std::string> failures;
    // Each removal that fails: logged, and kept for the caller, with what stays and why.
    auto failed = [&failures](const std::string& what, const char* why) {
        setup_log("uninstall: %s: %s\n", what.c_str(), why);
        failures.push_back(what + ": " + why);
    };
    const std::string path = dir + "/" + std::string(uninstall_record_name);
    std::string text;
    {
        errno = 0;
        os::node_info info;
        os::read_only_file f;
        const bool found = os::inspect(path, info);
        const char* why = !found                              ? sys_error()
                          : info.kind == os::node_kind::missing ? "there is no such file"
                          : info.kind != os::node_kind::file    ? "not a regular file"
                          : !f.open(path)                       ? sys_error()
                          : f.size() > record_limit_bytes       ? "larger than a record can be"
                                                                : nullptr;
        if (why == nullptr) {
            text.resize(static_cast<size_t>(f.size()));
            if (!f.read_at(0, text.data(), text.size()))
                why = sys_error();
        }
        if (why != nullptr) {
            setup_log("uninstall: cannot read the record %s: %s\n", path.c_str(), why);
            if (left != nullptr)
                left->push_back(path + ": " + why);
            return false;
        }
    }
    uninstall_record rec = parse_uninstall_record(text);
    if (rec.skipped != 0)
        setup_log("uninstall: %d lines of the record skipped\n", rec.skipped);
    setup_log("uninstall: %zu files, %zu folders, %zu keys, driver [%s]\n", rec.files.size(),
              rec.folders.size(), rec.keys.size(), rec.hardware_id.c_str());

    // The client first, then its service, then the adapter (through the installed tool, while it
    // is still there).
    bool was_running = false;
    if (!StopTervane(dir, was_running))
        failed(dir + "/tervane", "the running client does not stop");
    DeleteClientService(client_service_name);
    remove_client_run_objects();
    const std::string tool = dir + "/adaptctl";
    bool adapter_stays = false;
    if (!rec.hardware_id.empty()) {
        // The tool deletes the adapter's boot unit: stopped first, and the manager told after,
        // so that systemd keeps no unit of the installation without its file.
        StopServiceUnit(adapter_boot_unit);
        SetAdapterToolPath(tool);
        adapter_stays = !RemoveNetAdapter(rec.hardware_id);
        if (adapter_stays)
            failed(tool + " remove", "the adapter tool did not remove the adapter; the tool, the "
                                     "uninstall program and its record stay, run it again");
    }
    ReloadServiceManager();
    // An adapter that stays keeps what removes it: the tool, this program and the record (and so
    // their folder), for the next run of the uninstall.
    const std::string retry[] = {tool, dir + "/uninstall", path};

    bool group_made = false, mime_listed = false;
    for (const std::string& f : rec.files) {
        if (f == group_declaration_path())
            group_made = true;
        if (f == mime_package_path())
            mime_listed = true;
        if (adapter_stays && std::find(std::begin(retry), std::end(retry), f) != std::end(retry)) {
            setup_log("uninstall: %s stays for the adapter's removal\n", f.c_str());
            continue;
        }
        // Never a folder, never through a link.
        errno = 0;
        if (!DeleteFileOrMark(f))
            failed(f, sys_error());
    }
    if (mime_listed)
        refresh_mime_caches();
    if (group_made && !remove_group(client_group))
        failed(system_path("/etc/group"), "groupdel did not remove the group tervane");
    for (const auto& [hive, key] : rec.keys) {
        errno = 0;
        if (!SetupRegDeleteTree(hive, key)) {
            std::string inner;
            failed(reg_hive_file(setup_hive_root(hive), setup_hive_path(hive, key), inner) + " " +
                       setup_hive_name(hive) + "\\" + key,
                   sys_error());
        }
    }
    remove_parent_keys(rec.parent_keys);
    remove_empty_machine_store();
    // The user's settings before the folders, so that the folders made for them can go too.
    if (opts.remove_user_settings) {
        std::string home = InvokingUserConfigHome();
        if (home.empty())
            home = SpecialFolder(special_app_data);
        errno = 0;
        if (!home.empty() && !DeleteTree(home + "/Tervane"))
            failed(home + "/Tervane", sys_error());
    }
    // Folders newest first (the record's order), each only when nothing is left in it: what the
    // user put there keeps its folder.
    for (const std::string& f : rec.folders) {
        os::node_info info;
        if (!os::inspect(f, info) || info.kind != os::node_kind::folder)
            continue;
        if (!os::remove_empty_folder(f))
            setup_log("uninstall: %s is not empty, it stays\n", f.c_str());
    }
    if (left != nullptr)
        *left = std::move(failures);
    return true;
}

} // namespace tv
