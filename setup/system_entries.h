// What an installation adds to the system beside its program folder: desktop entries (menu,
// start-up, desktop and the handler of command files), the command files' MIME type, the run
// folder's tmpfiles entry, the "tervane" group and the adapter tool's rights.
#pragma once

#include "setup/installer_state.h"
#include "setup/undo.h"

#include <string>
#include <vector>

namespace tv {

inline constexpr const char* client_group = "tervane";
inline constexpr const char* command_file_type = "application/tervane";

// A desktop entry that starts target (the stand-in of a shell link): Name is the entry's title,
// Comment the description, Exec the target with arguments. An existing file at link_path is
// replaced. False when it cannot be written.
bool CreateShortcut(const std::string& link_path, const std::string& target,
                    const std::string& title, const std::string& description,
                    const std::string& arguments = std::string(), unsigned mode = 0644,
                    bool terminal = false);
// The text of such an entry; extra_lines (each ending in "\n") are added to the group.
std::string desktop_entry_text(const std::string& target, const std::string& title,
                               const std::string& description, const std::string& arguments,
                               const std::string& extra_lines = std::string());

// The application's icon in the desktop's icon theme, as every entry names it ("Icon=tervane"):
// <root>/usr/share/icons/hicolor/48x48/apps/tervane.png and .../scalable/apps/tervane.svg. The
// payload holds them as "tervane.png" and "tervane.svg".
inline constexpr const char* icon_name = "tervane";
std::string icon_png_path();
std::string icon_svg_path();

// The menu entry of the uninstaller: it runs in a terminal, asks for root through pkexec when the
// system has it (else the uninstaller says that it needs root), and waits for Enter so that its
// last words can be read.
std::string uninstall_entry_arguments(const std::string& uninstaller, bool with_pkexec);
// Whether the system has pkexec.
bool has_pkexec();

// The shared MIME database folder ($TERVANE_ROOT/usr/share/mime) and the files this installation
// puts into it and into the applications folder.
std::string mime_folder();
std::string mime_package_path();       // <mime>/packages/tervane.xml
std::string mime_type_path();          // <mime>/application/tervane.xml (made by the database)
std::string command_handler_path();    // <applications>/tervane-open.desktop
std::string mime_package_text();
// Keeps what the MIME database and the applications folder's cache hold now (the files that
// update-mime-database and update-desktop-database rewrite), so that a rollback puts them back.
bool protect_mime_caches(undo_journal& undo);
// Rebuilds the MIME database, and the applications folder's cache when it is there or the
// command files' handler is; a missing tool is logged.
void refresh_mime_caches();

// The group's gid in $TERVANE_ROOT/etc/group; false when it is not there.
bool group_gid(const std::string& name, unsigned& gid);
// The files that groupadd rewrites, kept (not listed) by the undo before the group is added.
std::vector<std::string> group_database_files();
// Adds the system group (groupadd --system, under $TERVANE_ROOT when set).
bool add_system_group(const std::string& name);
// Removes it (groupdel); true also when it is not there.
bool remove_group(const std::string& name);
// The file that says the installation added the group: $TERVANE_ROOT/usr/lib/sysusers.d/tervane.conf.
std::string group_declaration_path();

// The run folder's entry: $TERVANE_ROOT/usr/lib/tmpfiles.d/tervane.conf.
std::string tmpfiles_path();
std::string tmpfiles_text();
// Makes what the entry says now (systemd-tmpfiles --create, under the root when set).
bool apply_tmpfiles();

// The adapter tool's rights: owner root, group tervane, mode 0750, and cap_net_admin (setcap).
bool grant_tool_rights(const std::string& tool);

// A 64-bit system gets the 64-bit tool and driver ("amd64" members).
bool sixty_four_bit_system();
// The five values of the command files' type in the store (HKCR), stopping at the first failure.
bool write_file_type_values(const std::string& install_folder);
// The platform's tool to its path, its driver and description into the temporary folder as
// tervane.sys and tervane.inf; logs "win64" or "win32".
bool extract_platform_files(InstallerState& st, const std::string& tool);

} // namespace tv
