// The setup's small system services: folders and files, the system tests, special folders.
#pragma once

#include <string>
#include <vector>

namespace tv {

// Special folders by their old numbers, under TERVANE_ROOT where they are system-wide.
constexpr int special_programs = 23;    // /usr/share/applications
constexpr int special_startup = 24;     // /etc/xdg/autostart
constexpr int special_desktop = 25;     // $XDG_DESKTOP_DIR, else $HOME/Desktop
constexpr int special_app_data = 26;    // $XDG_CONFIG_HOME, else $HOME/.config
constexpr int special_system = 37;      // /usr/lib/tervane
constexpr int special_program_files = 38; // /opt
// The folder's path; empty when unknown.
std::string SpecialFolder(int id);
// Under a TERVANE_ROOT the user's folders lie below the root like every other path: a path below
// the root is kept, any other is taken as that path inside the root. Unchanged without a root.
std::string UserPathInRoot(const std::string& path);
// True when the path is the root or lies below it (always true without a root).
bool LiesInRoot(const std::string& path);

// Creates the folder and its missing parents, appending each folder it made to created (when
// given), parents first. No symbolic link is followed.
bool CreateFolder(const std::string& path, std::vector<std::string>* created);
// True when the path names no file afterwards (a link is removed, never its target).
bool DeleteFileOrMark(const std::string& path);
// Removes a folder and everything below it without following links; true only if all went.
bool DeleteTree(const std::string& folder);
// False only when both files open and hold the same bytes.
bool FilesDiffer(const std::string& a, const std::string& b);

// The system can run the client: the tun device exists.
bool IsSupportedSystem();
// A 32-bit setup on a 64-bit kernel (it then installs the 64-bit programs).
bool IsWow64();

} // namespace tv
