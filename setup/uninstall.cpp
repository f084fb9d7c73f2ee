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
        if (!RegRemoveKey(root, key))
            setup_log("uninstall: cannot remove %s\\%s: %s\n", setup_hive_name(hive), key.c_str(),
                      std::strerror(errno));
    }
}

} // namespace

bool Uninstall(const std::string& dir, const uninstall_options& opts, int* left) {
    int failures = 0;
    const std::string path = dir + "/" + std::string(uninstall_record_name);
    std::string text;
    {
        os::node_info info;
        os::read_only_file f;
        if (!os::inspect(path, info) || info.kind != os::node_kind::file || !f.open(path) ||
            f.size() > record_limit_bytes) {
            setup_log("uninstall: no record at %s\n", path.c_str());
            return false;
        }
        text.resize(static_cast<size_t>(f.size()));
        if (!f.read_at(0, text.data(), text.size()))
            return false;
    }
    uninstall_record rec = parse_uninstall_record(text);
    if (rec.skipped != 0)
        setup_log("uninstall: %d lines of the record skipped\n", rec.skipped);
    setup_log("uninstall: %zu files, %zu folders, %zu keys, driver [%s]\n", rec.files.size(),
              rec.folders.size(), rec.keys.size(), rec.hardware_id.c_str());

    // The client first, then its service, then the adapter (through the installed tool, while it
    // is still there).
    bool was_running = false;
    if (!StopTervane(dir, was_running)) {
        setup_log("uninstall: the client does not stop\n");
        ++failures;
    }
    DeleteClientService(client_service_name);
    if (!rec.hardware_id.empty()) {
        SetAdapterToolPath(dir + "/adaptctl");
        if (!RemoveNetAdapter(rec.hardware_id)) {
            setup_log("uninstall: the adapter was not removed\n");
            ++failures;
        }
    }

    bool group_made = false, mime_listed = false;
    for (const std::string& f : rec.files) {
        if (f == group_declaration_path())
            group_made = true;
        if (f == mime_package_path())
            mime_listed = true;
        // Never a folder, never through a link.
        if (!DeleteFileOrMark(f)) {
            setup_log("uninstall: cannot remove %s\n", f.c_str());
            ++failures;
        }
    }
    if (mime_listed)
        refresh_mime_caches();
    if (group_made && !remove_group(client_group)) {
        setup_log("uninstall: the group %s stays\n", client_group);
        ++failures;
    }
    for (const auto& [hive, key] : rec.keys) {
        if (!SetupRegDeleteTree(hive, key)) {
            setup_log("uninstall: cannot remove %s\\%s\n", setup_hive_name(hive), key.c_str());
            ++failures;
        }
    }
    remove_parent_keys(rec.parent_keys);
    // Folders newest first (the record's order), each only when nothing is left in it: what the
    // user put there keeps its folder.
    for (const std::string& f : rec.folders) {
        os::node_info info;
        if (!os::inspect(f, info) || info.kind != os::node_kind::folder)
            continue;
        if (!os::remove_empty_folder(f))
            setup_log("uninstall: %s is not empty, it stays\n", f.c_str());
    }
    if (opts.remove_user_settings) {
        std::string home = InvokingUserConfigHome();
        if (home.empty())
            home = SpecialFolder(special_app_data);
        if (!home.empty() && !DeleteTree(home + "/Tervane")) {
            setup_log("uninstall: cannot remove %s/Tervane\n", home.c_str());
            ++failures;
        }
    }
    if (left != nullptr)
        *left = failures;
    return true;
}

} // namespace tv
