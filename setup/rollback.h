// The end of every setup run (undo when the installation did not commit, and removal of the
// temporary folder) and the uninstall record "uninstall.dat" in the install folder.
#pragma once

#include "setup/installer_state.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tv {

inline constexpr std::string_view uninstall_record_name = "uninstall.dat";

// The record's text: "driver, <hardware id>" first, then the file, folder and HKLM, HKCU, HKCR key
// lines, each group newest first, one entry per line ending in "\n".
std::string uninstall_record_text(const undo_journal& undo);

// A record as the uninstaller reads it: the hardware id, the files, folders and keys, each group in
// the record's order (newest first). Lines of another form, and paths that are not absolute or
// have "." or ".." parts, are skipped and counted in `skipped`. A key line that ends in a
// backslash names a key the installation made on the way to its own (parent_keys): it is removed
// only when nothing is left in it.
struct uninstall_record {
    std::string hardware_id;
    std::vector<std::string> files, folders;
    std::vector<std::pair<setup_hive, std::string>> keys, parent_keys;
    int skipped = 0;
};
uninstall_record parse_uninstall_record(std::string_view text);

// Lists the record itself as a file of the installation, then replaces <install folder>/
// uninstall.dat with the record (temporary file, fsync, rename). False when it cannot be written.
bool WriteUninstallData(InstallerState& state);

// Adds the lines of text (the caller gives the line end) to the end of an existing record, each
// one the record does not hold yet; the record is replaced as a whole, so a reader sees it with or
// without the text. False when there is no record.
bool AppendUninstallData(InstallerState& state, std::string_view text);

// Run once when the wizard has closed: when the undo is armed, puts back what the run changed and
// removes what it made (files, folders, keys, the adapter); always removes the temporary folder.
void RollbackInstall(InstallerState& state);

} // namespace tv
