// The setup's state shared by the wizard's pages and the installation steps, and the prelude that
// checks that the setup can run and decides between a new installation and an update.
#pragma once

#include "setup/payload.h"
#include "setup/undo.h"

#include <cstdint>
#include <functional>
#include <string>

namespace tv {

// Where progress and errors of the setup's work are shown (the current wizard page).
class setup_page_sink {
public:
    virtual void progress(int step, int sub_step) = 0;
    // 1 package check, 3 not an administrator, 4 no temporary folder, 5 driver-signing policy.
    virtual void error(int index) = 0;

protected:
    ~setup_page_sink() = default;
};

// One per run, owned by the setup's application object. Used by the GUI thread and by one page
// worker at a time (the wizard waits for the worker), so nothing locks it.
struct InstallerState {
    InstallerState();

    setup_page_sink* page = nullptr;
    bool quiet = false;
    // Made by the prelude (mode 0700), removed by RollbackInstall.
    std::string temp_folder;
    // The setup's own file and where its payload lies (setup_file == payload.file once found).
    std::string setup_file;
    payload_location payload;
    // From member "version": digits and dots only.
    std::string package_version;
    std::string install_folder;
    std::string group_name = "Tervane";
    bool startup_link = false, desktop_link = false;
    bool block_ms_ports = false;
    bool update_mode = false;
    std::string installed_version;
    bool reboot_needed = false, client_was_running = false;
    // The undo lists, the hardware id and the armed flag.
    undo_journal undo;
    // Removes the adapter (the adapter tool's "remove"); called by a rollback when a hardware id
    // was recorded. Set by whoever installs the adapter.
    std::function<bool()> remove_net_adapter;

    void report_error(int index) const;
    void report_progress(int step, int sub_step = 0) const;
};

// The vendor's key in HKLM, where the installed version and location are kept.
inline constexpr std::string_view setup_vendor_key = "Software\\Coravell Linkworks\\Tervane";
// The undo journal's folder (under TERVANE_ROOT): a run that finds a journal there rolls back
// what the run that left it did before anything else.
std::string setup_journal_folder();
// Size limit of the "version" member.
constexpr uint64_t version_member_limit = 64;

// Finds the payload archive in state.setup_file and records where it lies; error index 1 when
// there is none. (The wizard's page loads the setup's language text afterwards.)
bool CheckPackage(InstallerState& state);

// The prelude: administrator (else error index 3), the rollback of a run that ended without it
// (killed; else 4), a new temporary folder and the undo journal (else 4), the package
// version from member "version" (an empty one fails without an index), and update mode when HKLM
// holds the installed "Version" with "LocationW" or "Location".
bool InitInstaller(InstallerState& state);

// Creates base + "/te0%05x.tmp" with a name drawn from random (masked to 20 bits), mode 0700; a
// name that exists already counts as a failed try. At most 20 tries.
bool make_setup_temp_folder(const std::string& base, const std::function<uint32_t()>& random,
                            std::string& out);

// The leading run of digits and dots of a text.
std::string version_prefix(std::string_view text);

} // namespace tv
