// The setup's small system services.
#include "setup/setup_files.h"

#include "foundation/paths.h"
#include "setup/os/safe_fs.h"
#include "setup/os/system_info.h"
#include "setup/setup_log.h"

#include <cstdlib>

namespace tv {

namespace {
// Turns the setup's folder numbers into paths and hands file work to the os helpers. System-wide
// folders go straight through system_path, while the user's come from the environment and then
// pass UserPathInRoot, so that both lie below the same root. An environment value counts only when
// it starts with '/'; an unset or relative one falls back to HOME, and without an absolute HOME
// the result is empty, which callers have to treat as unknown.
std::string env_folder(const char* name, const char* under_home) {
    const char* v = std::getenv(name);
    if (v != nullptr && v[0] == '/')
        return v;
    const char* home = std::getenv("HOME");
    return home != nullptr && home[0] == '/' ? std::string(home) + under_home : std::string();
}
} // namespace

std::string SpecialFolder(int id) {
    switch (id) {
    case special_programs:
        return system_path("/usr/share/applications");
    case special_startup:
        return system_path("/etc/xdg/autostart");
    case special_desktop:
        return UserPathInRoot(env_folder("XDG_DESKTOP_DIR", "/Desktop"));
    case special_app_data:
        return UserPathInRoot(env_folder("XDG_CONFIG_HOME", "/.config"));
    case special_system:
        return system_path("/usr/lib/tervane");
    case special_program_files:
        return system_path("/opt");
    default:
        return std::string();
    }
}

bool LiesInRoot(const std::string& path) {
    const std::string root = tervane_root();
    // The character after the prefix has to be a separator: with the root /tmp/r, /tmp/r2/x shares
    // the prefix but is outside. The size test comes first, so that the index stays in range.
    return root.empty() || path == root || (path.size() > root.size() &&
                                            path.compare(0, root.size(), root) == 0 &&
                                            path[root.size()] == '/');
}

std::string UserPathInRoot(const std::string& path) {
    // A path already below the root is kept, so a second call changes nothing: with the root
    // /tmp/r, /home/u becomes /tmp/r/home/u and then stays. Without a root LiesInRoot is true and
    // the path returns as it came.
    if (path.empty() || path[0] != '/' || LiesInRoot(path))
        return path;
    return tervane_root() + path;
}

bool CreateFolder(const std::string& path, std::vector<std::string>* created) {
    std::vector<std::string> made;
    bool ok = os::make_folders(path, made);
    // Handed over even when ok is false, so that what make_folders listed before failing still
    // reaches the caller.
    if (created != nullptr)
        created->insert(created->end(), made.begin(), made.end());
    return ok;
}

bool DeleteFileOrMark(const std::string& path) { return os::remove_non_folder(path); }

bool DeleteTree(const std::string& folder) { return os::remove_tree(folder); }

bool FilesDiffer(const std::string& a, const std::string& b) { return os::files_differ(a, b); }

bool IsSupportedSystem() {
    bool ok = os::tun_device_present();
    setup_log("IsSupportedSystem() %s\n", ok ? "yes" : "no (no /dev/net/tun)");
    return ok;
}

bool IsWow64() { return sizeof(void*) == 4 && os::kernel_machine() == "x86_64"; }

} // namespace tv
