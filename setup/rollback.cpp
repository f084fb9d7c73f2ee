// Rollback and the uninstall record.
#include "setup/rollback.h"

#include "setup/os/safe_fs.h"
#include "setup/setup_log.h"
#include "setup/stop_point.h"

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

// A path of the record: absolute, without "." or ".." parts (the safe walks refuse the rest too).
bool plain_path(const std::string& p) {
    if (p.empty() || p[0] != '/')
        return false;
    size_t pos = 1;
    while (pos <= p.size()) {
        size_t end = p.find('/', pos);
        if (end == std::string::npos)
            end = p.size();
        std::string_view part(p.data() + pos, end - pos);
        if (part.empty() || part == "." || part == "..")
            return false;
        pos = end + 1;
    }
    return true;
}

// The record holds the line (compared without its line end, which may be LF or CR LF).
bool has_line(std::string_view record, std::string_view line) {
    auto bare = [](std::string_view l) {
        while (!l.empty() && (l.back() == '\n' || l.back() == '\r'))
            l.remove_suffix(1);
        return l;
    };
    line = bare(line);
    if (line.empty())
        return false;
    size_t pos = 0;
    while (pos < record.size()) {
        size_t end = record.find('\n', pos);
        if (end == std::string_view::npos)
            end = record.size();
        if (bare(record.substr(pos, end - pos)) == line)
            return true;
        pos = end + 1;
    }
    return false;
}

} // namespace

// Lines "driver, id", "file, path", "folder, path", "regkey, HKLM\key" (or HKCU, HKCR), ending in
// LF or CR LF.
uninstall_record parse_uninstall_record(std::string_view text) {
    uninstall_record out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        std::string line(text.substr(pos, end - pos));
        pos = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty())
            continue;
        // No entry holds a control character: a line with one is damage.
        bool control = false;
        for (char c : line)
            control = control || static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
        if (control) {
            ++out.skipped;
            continue;
        }
        auto value = [&line](std::string_view prefix, std::string& v) {
            if (line.compare(0, prefix.size(), prefix) != 0)
                return false;
            v = line.substr(prefix.size());
            return true;
        };
        std::string v;
        bool ok = true;
        if (value("driver, ", v)) {
            if (!v.empty())
                out.hardware_id = v;
        } else if (value("file, ", v)) {
            ok = plain_path(v);
            if (ok)
                out.files.push_back(v);
        } else if (value("folder, ", v)) {
            ok = plain_path(v);
            if (ok)
                out.folders.push_back(v);
        } else if (value("regkey, HKLM\\", v) || value("regkey, HKCU\\", v) ||
                   value("regkey, HKCR\\", v)) {
            // Never a whole hive: an empty key would name its root.
            const char h = line[11]; // the last letter of HKLM, HKCU, HKCR
            // A trailing backslash marks a key made only on the way to another.
            const bool on_the_way = !v.empty() && v.back() == '\\';
            if (on_the_way)
                v.pop_back();
            ok = !v.empty() && v[0] != '\\' && v.back() != '\\';
            if (ok)
                (on_the_way ? out.parent_keys : out.keys)
                    .emplace_back(h == 'M' ? setup_hive::hklm
                                           : h == 'U' ? setup_hive::hkcu : setup_hive::hkcr,
                                  v);
        } else {
            ok = false;
        }
        if (!ok)
            ++out.skipped;
    }
    return out;
}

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
    // Each update of an old installation adds the entries that version lacked; one that ran
    // before (an update repeated after a failure, or a version number that stayed below the
    // gate) already recorded them, and a second copy of an entry would only be removed twice.
    const size_t before = record.size();
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        end = end == std::string_view::npos ? text.size() : end + 1;
        const std::string_view line = text.substr(pos, end - pos);
        pos = end;
        if (has_line(record, line))
            continue;
        // An entry never joins the end of a last line that lacks its line end.
        if (!record.empty() && record.back() != '\n')
            record += '\n';
        record += line;
    }
    if (record.size() == before)
        return true;
    return replace_record(path, record, info.mode);
}

void RollbackInstall(InstallerState& state) {
    setup_stop_point("end of the run");
    undo_journal& undo = state.undo;
    if (undo.armed) {
        setup_log("rolling back the installation\n");
        // The adapter goes first, through the tool that made it: the tool is one of the files
        // the rollback removes.
        if (!undo.hardware_id.empty() && state.remove_net_adapter)
            state.remove_net_adapter();
        undo.roll_back();
        undo.armed = false;
    }
    // Rolled back or committed: the next run has nothing to finish.
    undo.end_journal();
    if (!state.temp_folder.empty() && !os::remove_tree(state.temp_folder))
        setup_log("RollbackInstall(): cannot remove %s\n", state.temp_folder.c_str());
    state.temp_folder.clear();
}

} // namespace tv
