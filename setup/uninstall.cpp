// The uninstallation: the record "uninstall.dat" read and undone.
#include "foundation/paths.h"
#include "setup/launcher.h"
#include "setup/os/safe_fs.h"
#include "setup/rollback.h"
#include "setup/setup_actions.h"
#include "setup/setup_files.h"
#include "setup/setup_log.h"
#include "setup/setup_registry.h"
#include "setup/system_entries.h"

namespace tv {

namespace {

constexpr uint64_t record_limit_bytes = 1 << 20;

struct record {
    std::string hardware_id;
    std::vector<std::string> files, folders;
    std::vector<std::pair<setup_hive, std::string>> keys;
};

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

// Lines "driver, id", "file, path", "folder, path", "regkey, HKLM\key" (or HKCU, HKCR); a line
// that fits none, or names a path that is not plain, is skipped and logged.
bool parse_record(const std::string& text, record& out) {
    size_t pos = 0;
    int line_no = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        ++line_no;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty())
            continue;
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
        } else if (value("regkey, HKLM\\", v)) {
            out.keys.emplace_back(setup_hive::hklm, v);
        } else if (value("regkey, HKCU\\", v)) {
            out.keys.emplace_back(setup_hive::hkcu, v);
        } else if (value("regkey, HKCR\\", v)) {
            out.keys.emplace_back(setup_hive::hkcr, v);
        } else {
            ok = false;
        }
        if (!ok)
            setup_log("uninstall: line %d skipped\n", line_no);
    }
    return true;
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
    record rec;
    parse_record(text, rec);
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
