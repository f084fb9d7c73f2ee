// Rollback and the uninstall record.
#include "setup/rollback.h"

#include "setup/os/safe_fs.h"
#include "setup/setup_log.h"

namespace tv {

namespace {

constexpr uint64_t record_max_bytes = 1 << 20;

void add_group(std::string& text, const char* prefix, const std::vector<std::string>& list) {
    for (auto it = list.rbegin(); it != list.rend(); ++it)
        text += prefix + *it + "\n";
}

bool replace_record(const std::string& path, std::string_view text, unsigned mode) {
    os::atomic_file f;
    return f.open(path) && f.write(text.data(), text.size()) && f.commit(mode);
}

} // namespace

std::string uninstall_record_text(const undo_journal& undo) {
    std::string text = "driver, " + undo.hardware_id + "\n";
    add_group(text, "file, ", undo.files);
    add_group(text, "folder, ", undo.folders);
    add_group(text, "regkey, HKLM\\", undo.hklm_keys);
    add_group(text, "regkey, HKCU\\", undo.hkcu_keys);
    add_group(text, "regkey, HKCR\\", undo.hkcr_keys);
    return text;
}

bool WriteUninstallData(InstallerState& state) {
    const std::string path = state.install_folder + "/" + std::string(uninstall_record_name);
    if (!state.undo.record_file(path)) {
        setup_log("WriteUninstallData(): cannot keep %s\n", path.c_str());
        return false;
    }
    if (!replace_record(path, uninstall_record_text(state.undo), 0644)) {
        setup_log("WriteUninstallData(): cannot write %s\n", path.c_str());
        return false;
    }
    return true;
}

bool AppendUninstallData(InstallerState& state, std::string_view text) {
    const std::string path = state.install_folder + "/" + std::string(uninstall_record_name);
    os::node_info info;
    os::read_only_file f;
    if (!os::inspect(path, info) || info.kind != os::node_kind::file || !f.open(path) ||
        f.size() > record_max_bytes) {
        setup_log("AppendUninstallData(): no record at %s\n", path.c_str());
        return false;
    }
    std::string record(static_cast<size_t>(f.size()), '\0');
    if (!f.read_at(0, record.data(), record.size()))
        return false;
    record += text;
    return replace_record(path, record, info.mode);
}

void RollbackInstall(InstallerState& state) {
    undo_journal& undo = state.undo;
    if (undo.armed) {
        setup_log("rolling back the installation\n");
        undo.roll_back();
        if (!undo.hardware_id.empty() && state.remove_net_adapter)
            state.remove_net_adapter();
        undo.armed = false;
    }
    if (!state.temp_folder.empty() && !os::remove_tree(state.temp_folder))
        setup_log("RollbackInstall(): cannot remove %s\n", state.temp_folder.c_str());
    state.temp_folder.clear();
}

} // namespace tv
