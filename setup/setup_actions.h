// The setup's actions, as the wizard and the command line call them: a new installation, the
// update of an installation, starting the installed client for the user, and the uninstallation.
//
// How to call them (one worker thread at a time, as the wizard runs its pages):
//   InstallerState st;                 // defaults: /opt/tervane under TERVANE_ROOT, group "Tervane"
//   st.page = &my_page;                // progress(step, sub_step) and error(index) arrive here,
//                                      // on the calling thread
//   CheckPackage(st) && InitInstaller(st);
//   bool ok = st.update_mode ? PerformUpdate(st) : PerformNewInstall(st);
//   ...                                // the last page may call LaunchClient(st)
//   RollbackInstall(st);               // always, once, when the wizard closes
//
// Progress of PerformNewInstall: steps 0..10, with sub-steps (3, 1) start-up entry and (3, 2)
// desktop entry. Progress of PerformUpdate: positions 1..9 of 9, reported as (k, 0).
// Their pauses (the update's waits, the client's stop) go through setup_pause (setup/launcher.h),
// which tests replace.
#pragma once

#include "setup/installer_state.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tv {

// Installs into state.install_folder: program files, menu entries, start-up and desktop entries,
// the file type, the run folder's tmpfiles entry, the "tervane" group, the adapter tool (with its
// capability) and the adapter, the user's first settings, the store's vendor and uninstall keys
// and the uninstall record. Everything made is recorded in state.undo first; the last step
// disarms the undo. False leaves the undo armed: RollbackInstall then puts everything back.
bool PerformNewInstall(InstallerState& state);

// Updates the installation at state.install_folder from state.installed_version to
// state.package_version: stops the running client, replaces the programs, brings the adapter up
// to date, applies the repairs of older versions and starts the client again the way it ran.
// Not undone on failure; a completed update disarms the undo, as a committed installation does.
bool PerformUpdate(InstallerState& state);

// Starts <install folder>/tervane for the invoking user (never as root); false when there is no
// invoking user to start it for, or it cannot be started.
bool LaunchClient(const InstallerState& state);

// Tests only: asked with each step's name before the step runs; true makes that step fail as if
// its system call had failed. nullptr removes it.
void set_setup_fault(std::function<bool(std::string_view)> fault);

// The program files of the installation, in the order they are listed and extracted, with their
// modes.
struct program_file {
    const char* name;
    unsigned mode;
};
inline constexpr program_file program_files[] = {
    {"tervane", 0755},      {"tervane.key", 0644}, {"uninstall", 0755}, {"uninstall.lng", 0644},
    {"license.txt", 0644},  {"tervane.ttf", 0644}, {"tervane.lng", 0644}};

// True when version text a is lower than b ("%u.%u.%u.%u", missing or unreadable parts are 0).
bool CompareVersions(const std::string& a, const std::string& b);

// What `uninstall` removes beside the record's entries.
struct uninstall_options {
    bool remove_user_settings = false; // the invoking user's configuration folder "Tervane"
};
// Removes the installation described by <install_folder>/uninstall.dat: stops the client, removes
// the service, the adapter, the listed files and keys, then the listed folders that are empty
// afterwards (a file the user put there keeps its folder). When the adapter cannot be removed, the
// adapter tool, the uninstall program and the record stay, so that it can be run again (that
// failure is in `left` too). False when there is no usable record
// (logged with the reason); single removals that fail are logged and, when `left` is given, added
// to it, each naming what stays and why.
bool Uninstall(const std::string& install_folder, const uninstall_options& opts,
               std::vector<std::string>* left = nullptr);

} // namespace tv
