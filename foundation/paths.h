// Where the program's files live: system paths under TERVANE_ROOT, per-user paths under XDG
// folders.
#pragma once

#include <string>
#include <string_view>

namespace tv {

// The prefix of every system-wide path: $TERVANE_ROOT, empty by default.
std::string tervane_root();
// tervane_root() + abs (abs begins with '/').
std::string system_path(std::string_view abs);
// $XDG_CONFIG_HOME, else $HOME/.config; empty when neither is set.
std::string config_home();
// $XDG_CACHE_HOME, else $HOME/.cache; empty when neither is set.
std::string cache_home();
// The configuration folder: config_home() + "/Tervane"; empty when config_home() is.
std::string config_folder();
// The folder part of a path (before its last '/'); "" when it has none.
std::string parent_folder(std::string_view path);

} // namespace tv
