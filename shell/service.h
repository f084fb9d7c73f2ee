// The service glue: the unit that runs the engine as a service, the service manager behind
// install, remove, start and query, readiness reports, and the start-and-wait of a user start.
#pragma once

#include "shell/shell_state.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tv {

inline constexpr const char* service_name = "TervaneService"; // the name in log lines
inline constexpr const char* service_unit = "tervane.service";

// What the unit runs and as whom.
struct unit_settings {
    std::string program;              // full path of the tervane program
    std::string user;                 // the account whose profile the service serves
    std::string tervane_root;         // passed on as TERVANE_ROOT when not empty
    bool supplementary_group = false; // add the "tervane" group (it exists on this machine)
    std::string profile;              // the profile folder the service writes (under a home)
};

// Quotes one argument of an ExecStart= line: double quotes, backslash escapes, and the unit
// file's own specifier and variable signs doubled. Nothing for a word with a line end,
// which a unit file cannot carry.
std::optional<std::string> unit_quote(const std::string& word);
// The inverse for one word of a unit line at `pos` (advanced past it); variables: "$$" stands for
// "$" (command arguments, not the program's path). Nothing when the text is not a well-formed word.
std::optional<std::string> unit_unquote(const std::string& line, size_t& pos, bool variables);
// The whole "tervane.service" text; nothing when a value cannot be written into a unit.
std::optional<std::string> unit_text(const unit_settings& s);
// The path the unit is installed at: $TERVANE_ROOT/etc/systemd/system/tervane.service.
std::string unit_path();

// The system's service manager as the shell uses it.
class service_manager {
public:
    virtual ~service_manager() = default;
    // Installs the unit (an older one is replaced) and enables it for the next boot.
    virtual bool install(const std::string& unit) = 0;
    // Removes it; a running service keeps running.
    virtual bool remove() = 0;
    // Starts it without waiting for it to be ready.
    virtual bool start() = 0;
    // The service's state (service_state); false when there is no such service or no answer.
    virtual bool query(uint32_t& state) = 0;
};

// systemd through systemctl.
std::unique_ptr<service_manager> new_systemctl_manager();
// True when systemd runs this machine.
bool systemd_runs();

// The service manager of machines without systemd, and of the tests: runs the unit's ExecStart
// itself as its child (as the calling user), with a notify socket of its own for readiness. The
// service lives as long as the supervisor object: it is no manager that outlives its process.
class supervisor final : public service_manager {
public:
    supervisor();
    ~supervisor() override; // a service still running is stopped (SIGTERM, then SIGKILL)
    bool install(const std::string& unit) override;
    bool remove() override;
    bool start() override;
    bool query(uint32_t& state) override;

    // The running service's pid, 0 when none.
    int pid() const;
    // Waits at most timeout_ms for the service to end; true with its exit code when it exited.
    bool wait_exit(uint64_t timeout_ms, int& exit_code);
    // Every state line the service sent, in order.
    std::vector<std::string> notices() const;
    // The command line parsed from the installed unit.
    const std::vector<std::string>& command() const { return m_argv; }
    // Extra environment for the service ("NAME=value"), for tests.
    std::vector<std::string> extra_env;

private:
    // Takes the command and environment from a unit's text.
    bool install_text(const std::string& unit);
    struct impl;
    std::unique_ptr<impl> m;
    std::vector<std::string> m_argv;
    std::vector<std::string> m_env;
};

// Sends one state line ("READY=1", "STOPPING=1", ...) to $NOTIFY_SOCKET; false when there is none
// or it cannot be reached.
bool notify_service_manager(const std::string& state);

// Registers the service: an older registration is removed first.
bool InstallService(service_manager& sm, const unit_settings& s);
bool RemoveService(service_manager& sm);
bool StartService(service_manager& sm);
bool QueryServiceState(service_manager& sm, uint32_t& state);

// What CheckServiceState needs of its surroundings: a starting dialog and a pause that keeps the
// user interface alive (tests move a clock instead).
class service_wait_host {
public:
    virtual ~service_wait_host() = default;
    virtual void show_starting(bool show) = 0;
    virtual void pump(uint32_t ms) = 0;
};

// Starts the service and waits until it runs: one pump, the start, then up to 60 queries one pump
// apart. False when the start fails, a query fails or says stopped, or 60 queries pass.
bool CheckServiceState(service_manager& sm, service_wait_host& host, bool no_splash);

} // namespace tv
