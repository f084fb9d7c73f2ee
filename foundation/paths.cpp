// Path rules: TERVANE_ROOT for system paths, XDG variables for per-user ones.
#include "foundation/paths.h"

#include "foundation/oshelp.h"

namespace tv {

std::string tervane_root() {
    std::string r = env_var("TERVANE_ROOT");
    // Trailing slashes go because system_path appends text that begins with one: "/opt/t//"
    // becomes "/opt/t", and a root of "/" becomes empty, the same as unset.
    while (!r.empty() && r.back() == '/')
        r.pop_back();
    return r;
}

std::string system_path(std::string_view abs) { return tervane_root() + std::string(abs); }

std::string config_home() {
    std::string x = env_var("XDG_CONFIG_HOME");
    // A relative value is passed over as if unset, and HOME decides instead.
    if (!x.empty() && x[0] == '/')
        return x;
    std::string home = env_var("HOME");
    return home.empty() ? std::string() : home + "/.config";
}

std::string cache_home() {
    std::string x = env_var("XDG_CACHE_HOME");
    if (!x.empty() && x[0] == '/')
        return x;
    std::string home = env_var("HOME");
    return home.empty() ? std::string() : home + "/.cache";
}

std::string config_folder() {
    std::string h = config_home();
    return h.empty() ? h : h + "/Tervane";
}

std::string parent_folder(std::string_view path) {
    size_t p = path.rfind('/');
    if (p == std::string_view::npos)
        return std::string();
    // "/a" gives "/", since an empty result means that the path has no folder part; "a/b/" gives
    // "a/b".
    return p == 0 ? std::string("/") : std::string(path.substr(0, p));
}

} // namespace tv
