// The setup's side of other programs: the adapter tool run one verb per call and judged by its
// exit code, the running client stopped through its named objects, the client's service, and
// programs started for the user who ran the setup.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tv {

// Pauses of the setup (milliseconds). Tests replace the sleeper to move time by hand; nullptr
// restores the real one.
void setup_pause(uint64_t ms);
void set_setup_sleeper(std::function<void(uint64_t)> sleeper);

// The adapter tool: "adaptctl" until the installation points it at <install folder>/adaptctl.
void SetAdapterToolPath(const std::string& path);
const std::string& AdapterToolPath();
// The tool's fixed access word, its first argument.
inline constexpr const char* adapter_tool_access = "lumbrick";
// A tool that has not ended after this long is killed and counts as not started.
constexpr uint64_t adapter_tool_limit_ms = 120000;

// Runs the tool with the arguments (no shell: each one reaches the tool as one word). True when
// it ran and ended, with its exit code; logs the command line and the outcome.
bool RunAdapterTool(const std::vector<std::string>& args, int& exit_code);
// The command line as the log shows it: a word with a blank in double quotes.
std::string QuoteArgument(const std::string& text);

// The verbs. Each is true only when the tool ran and its exit code is accepted: install and
// update accept 0, 1 and 128 and set reboot to (code == 1); the others accept 0 and 1.
bool InstallNetAdapter(const std::string& description, const std::string& hardware_id,
                       bool& reboot);
bool UpdateNetAdapter(const std::string& description, const std::string& hardware_id,
                      bool& reboot);
bool RemoveNetAdapter(const std::string& unused);
bool SetAdapterStatus(const std::string& hardware_id, bool enable);
bool RenameNetAdapter(const std::string& hardware_id, const std::string& name);
bool ConfigNetAdapter(const std::string& hardware_id);
// There is no packet scheduler bound to the adapter here: always false, as for a missing binding.
bool DisableQosBinding(const std::string& hardware_id, const std::string& component_id);

// The client's named objects in the run folder.
inline constexpr const char* client_running_lock = "Tervane.Running";
inline constexpr const char* client_service_lock = "Tervane.Service";
inline constexpr const char* client_shutdown_event = "Tervane.Shutdown";
// True while a process holds the named lock.
bool ClientLockHeld(const std::string& name);

// Stops a running client: sets its Shutdown event, waits up to 40 s for it to let go of its
// Running lock, then ends the process that holds the lock (only that recorded pid, and only when
// its program is <install folder>/tervane: SIGTERM, then SIGKILL), and waits up to 10 s more.
// True when no client runs afterwards; was_running tells whether one ran.
bool StopTervane(const std::string& install_folder, bool& was_running);

// Who ran the setup through sudo or pkexec (SUDO_UID, else PKEXEC_UID), or, when the setup is
// not running as root, the user it runs as. Empty name when unknown or when it is root.
struct invoking_user {
    unsigned uid = 0, gid = 0;
    std::string name, home;
    bool known() const { return !name.empty(); }
};
invoking_user InvokingUser();
// The user's configuration home: $XDG_CONFIG_HOME when the setup runs as that user, else
// <home>/.config. Empty when there is no invoking user.
std::string InvokingUserConfigHome();
// Makes the registry store's current-user hive that of the invoking user (not root's): points
// XDG_CONFIG_HOME at their configuration home. Call once at start, before any thread.
void UseInvokingUserStore();
// Gives a path below the user's home that the setup made to the invoking user (no link
// followed); nothing when the setup is not root.
void GiveToInvokingUser(const std::string& path);

// Starts the program (argv[0] its full path) as the invoking user, in a session of its own,
// without waiting; never as root. False when there is no invoking user or it cannot start.
bool RunProgram(const std::vector<std::string>& argv);

// Restarts the machine now (systemctl reboot); false under a TERVANE_ROOT, without systemd, or
// when the request fails.
bool RebootSystem();

// The client's service: "TervaneService" is systemd's "tervane.service".
inline constexpr const char* client_service_name = "TervaneService";
// The service manager as the setup uses it; systemctl unless a test installs its own.
class client_service_ops {
public:
    virtual ~client_service_ops() = default;
    virtual bool running() = 0;
    // Enables a disabled service, then starts it without waiting.
    virtual bool start() = 0;
    // Disables it and removes its unit; a running service keeps running.
    virtual bool remove() = 0;
    // Stops another unit of the installation whose file is about to go (a unit without its file
    // would stay loaded and active).
    virtual void stop_unit(const std::string& unit) { (void)unit; }
    // Has the manager read its unit files again after some of them went.
    virtual void reload() {}
};
// nullptr restores systemctl; the object must outlive its installation.
void set_client_service_ops(client_service_ops* ops);
bool QueryClientService(const std::string& name);
bool StartClientService(const std::string& name);
bool DeleteClientService(const std::string& name);
// Both only where systemd runs this machine: never for a TERVANE_ROOT.
void StopServiceUnit(const std::string& unit);
void ReloadServiceManager();
// The adapter tool's boot unit, which its "remove" deletes.
inline constexpr const char* adapter_boot_unit = "tervane-adapter.service";

} // namespace tv
