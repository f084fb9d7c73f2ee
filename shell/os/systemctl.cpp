// The service manager over systemd: the unit file and systemctl, each call with a time limit.
#include "shell/service.h"

#include "foundation/log.h"
#include "foundation/oshelp.h"
#include "foundation/paths.h"
#include "foundation/process.h"
#include "foundation/process_output.h"

#include <cerrno>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace tv {

namespace {

// Drives the service through the systemctl command and keeps no state of its own: each question
// goes to systemd afresh. Installing and removing pair a change of the unit file with a reload,
// since systemd works from its loaded copy. Callers get plain true or false, and exit codes go to
// the log.
constexpr uint64_t systemctl_limit_ms = 30000;

bool systemctl(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"systemctl"};
    argv.insert(argv.end(), args.begin(), args.end());
    int code = -1;
    // Success needs both a completed run and exit code 0.
    bool ok = run_process(argv, systemctl_limit_ms, code) && code == 0;
    log_printf("shell: systemctl %s: %d\n", args.empty() ? "" : args[0].c_str(), ok ? 0 : code);
    return ok;
}

class systemctl_manager final : public service_manager {
public:
    bool install(const std::string& unit) override {
        std::string path = unit_path();
        if (!MakeDirs(parent_folder(path), 0755) || !write_file_atomic(path, unit, 0644)) {
            log_printf("shell: %s not written\n", path.c_str());
            return false;
        }
        // The file must be in place before the reload, and enabling is tried only when the reload
        // succeeded.
        return systemctl({"daemon-reload"}) && systemctl({"enable", service_unit});
    }
    bool remove() override {
        std::string path = unit_path();
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0)
            return false;
        // Disabling comes while the unit file still exists, since its install section tells
        // systemctl which links to take away. A failure here does not stop the removal.
        systemctl({"disable", service_unit});
        // A file that vanished since the check above counts as removed.
        bool gone = unlink(path.c_str()) == 0 || errno == ENOENT;
        systemctl({"daemon-reload"});
        return gone;
    }
    // Returns once the start is queued; query shows how it goes on.
    bool start() override { return systemctl({"start", "--no-block", service_unit}); }
    bool query(uint32_t& state) override {
        std::string out;
        process_result r = run_process_output(
            {"systemctl", "show", "-p", "LoadState", "-p", "ActiveState", service_unit}, {},
            systemctl_limit_ms, 4096, out);
        if (r.how != process_result::exited || r.code != 0)
            return false;
        std::istringstream in(out);
        std::string line, load, active;
        // Lines are matched by key, so the order in which systemctl prints them does not matter.
        while (std::getline(in, line)) {
            if (line.rfind("LoadState=", 0) == 0)
                load = line.substr(10);
            else if (line.rfind("ActiveState=", 0) == 0)
                active = line.substr(12);
        }
        // systemctl show can exit with 0 for a unit it does not know, so the load state has to be
        // checked separately.
        if (load != "loaded")
            return false;
        if (active == "active" || active == "reloading")
            state = service_running;
        else if (active == "activating")
            state = service_start_pending;
        else if (active == "deactivating")
            state = service_stop_pending;
        else
            state = service_stopped;
        return true;
    }
};

} // namespace

std::unique_ptr<service_manager> new_systemctl_manager() {
    return std::make_unique<systemctl_manager>();
}

bool systemd_runs() {
    // systemd makes this folder when it runs as the init system; lstat keeps a symbolic link from
    // passing as the folder.
    struct stat st {};
    return lstat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace tv
