// The setup program's start: its command line, the lock that keeps a second setup from running
// beside the first, and the run from the installer state's defaults to the final clean-up.
#pragma once

#include "setup/wizard.h"
#include "setup/wizard_pages.h"

#include <string>
#include <vector>

namespace tv {

struct setup_command_line {
    bool quiet = false;
    std::string lang_path;
};

// Only the first argument is an option, compared whole and case-sensitively: "-quiet", or
// "-lang" followed by a path. Everything else is ignored.
setup_command_line parse_setup_command_line(const std::vector<std::string>& args);

// The lock one setup holds while it runs (a file lock that ends with the process).
class setup_instance_lock {
public:
    setup_instance_lock() = default;
    ~setup_instance_lock();
    setup_instance_lock(const setup_instance_lock&) = delete;
    setup_instance_lock& operator=(const setup_instance_lock&) = delete;

    enum result { taken, busy, failed };
    // Takes the lock of the file (made when missing, never through a symbolic link) and writes
    // this process's id into it. busy: another process holds it (holder_pid then says which when
    // it can be read). failed: why names the file and the reason.
    result acquire(const std::string& path, std::string& why, long* holder_pid = nullptr);

private:
    int m_fd = -1;
};

// Where the lock lives.
std::string setup_lock_path();

// Runs the setup: the log switch, the state's defaults, the command line, the lock, the wizard
// (modal), then RollbackInstall. Returns the process's exit code.
int run_setup(const std::vector<std::string>& args, InstallerState& state,
              const setup_actions& actions, setup_prompts& prompts, wizard_options options);
// On the GUI thread: ends the run now showing, as Cancel does (its worker ends at its next step,
// which fails once a stop is asked for); RollbackInstall then undoes what the run did.
void stop_setup_run();

} // namespace tv
