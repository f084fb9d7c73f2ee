// The unit text and its quoting, the service operations over a service manager, and the
// start-and-wait of a user start.
#include "shell/service.h"

#include "foundation/log.h"
#include "foundation/paths.h"

#include <cctype>

namespace tv {

namespace {

std::optional<std::string> quote(const std::string& word, bool exec_line) {
    std::string out = "\"";
    for (char c : word) {
        switch (c) {
        case '\n':
        case '\r':
        case '\0':
            return std::nullopt;
        case '"':
        case '\\':
            out += '\\';
            out += c;
            break;
        case '%': // a specifier otherwise
            out += "%%";
            break;
        case '$': // a variable otherwise, on command lines only
            out += exec_line ? "$$" : "$";
            break;
        default:
            out += c;
        }
    }
    return out + "\"";
}

bool plain_user_name(const std::string& u) {
    if (u.empty() || u.size() > 32 || u[0] == '-')
        return false;
    for (char c : u)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.'))
            return false;
    return true;
}

} // namespace

std::optional<std::string> unit_quote(const std::string& word) { return quote(word, true); }

std::optional<std::string> unit_unquote(const std::string& line, size_t& pos, bool variables) {
    while (pos < line.size() && line[pos] == ' ')
        ++pos;
    if (pos >= line.size())
        return std::nullopt;
    std::string out;
    bool quoted = line[pos] == '"';
    if (quoted)
        ++pos;
    while (pos < line.size()) {
        char c = line[pos];
        if (quoted && c == '"') {
            ++pos;
            return out;
        }
        if (!quoted && c == ' ')
            return out;
        if (c == '\\' && quoted) {
            if (pos + 1 >= line.size())
                return std::nullopt;
            out += line[pos + 1];
            pos += 2;
        } else if ((c == '%' || (c == '$' && variables)) && pos + 1 < line.size() &&
                   line[pos + 1] == c) {
            out += c;
            pos += 2;
        } else if (c == '%') {
            return std::nullopt; // a specifier this reader does not expand
        } else {
            out += c;
            ++pos;
        }
    }
    if (quoted)
        return std::nullopt;
    return out;
}

// systemd runs no program whose path holds quotes or backslashes, and expands no variables in it.
static bool safe_program_path(const std::string& p) {
    if (p.empty() || p[0] != '/')
        return false;
    for (char c : p)
        if (static_cast<unsigned char>(c) < ' ' || c == 0x7F || c == '"' || c == '\\' || c == '\'')
            return false;
    return true;
}

// What the engine may touch. It runs no other program but the adapter tool (which inherits all of
// this and keeps its own capability, bounded by ours); it opens /dev/net/tun, talks UDP, TCP,
// netlink (addresses and routes) and local sockets, reads the user's profile and the machine
// store, and writes only these: the profile, the run folder, the machine store, the adapter
// records and the tool's log, and the log files beside the program when they exist. A folder that
// does not exist when the service starts stays out of its view ("-").
static std::optional<std::string> sandbox_lines(const unit_settings& s) {
    std::string lines;
    // The run folder belongs to the service's user for as long as the machine runs (a user
    // interface of that user takes its locks there too); a root-prefixed test installation keeps
    // its own below the root.
    if (s.tervane_root.empty())
        lines = "RuntimeDirectory=tervane\n"
                "RuntimeDirectoryMode=0775\n"
                "RuntimeDirectoryPreserve=yes\n";
    std::vector<std::string> writable;
    if (!s.profile.empty())
        writable.push_back(s.profile);
    for (const char* abs : {"/run/tervane", "/var/lib/tervane", "/etc/tervane", "/var/log/tervane"})
        writable.push_back(s.tervane_root + abs);
    const std::string program_folder = s.program.substr(0, s.program.rfind('/'));
    for (const char* name : {"/tervane.log", "/caramba.log"})
        writable.push_back(program_folder + name);
    std::string paths;
    for (const std::string& w : writable) {
        auto q = quote("-" + w, false);
        if (!q)
            return std::nullopt;
        paths += " " + *q;
    }
    return lines +
           "NoNewPrivileges=yes\n"
           "ProtectSystem=strict\n"
           "ProtectHome=read-only\n"
           "ReadWritePaths=" +
           paths.substr(1) +
           "\n"
           "PrivateTmp=yes\n"
           "PrivateMounts=yes\n"
           "DevicePolicy=closed\n"
           "DeviceAllow=/dev/net/tun rw\n"
           "ProtectKernelTunables=yes\n"
           "ProtectKernelModules=yes\n"
           "ProtectKernelLogs=yes\n"
           "ProtectControlGroups=yes\n"
           "ProtectClock=yes\n"
           "ProtectHostname=yes\n"
           "ProtectProc=invisible\n"
           "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK\n"
           "RestrictNamespaces=yes\n"
           "RestrictRealtime=yes\n"
           "RestrictSUIDSGID=yes\n"
           "LockPersonality=yes\n"
           "MemoryDenyWriteExecute=yes\n"
           "SystemCallArchitectures=native\n"
           "SystemCallFilter=@system-service\n"
           "SystemCallErrorNumber=EPERM\n";
}

std::optional<std::string> unit_text(const unit_settings& s) {
    if (!safe_program_path(s.program) || !plain_user_name(s.user))
        return std::nullopt;
    auto exec = quote(s.program, false);
    if (!exec)
        return std::nullopt;
    std::string t = "# Made by tervane -install; tervane -remove deletes it.\n"
                    "[Unit]\n"
                    "Description=Tervane Service\n"
                    "Wants=network-online.target\n"
                    "After=network-online.target\n"
                    // A service that keeps failing at once is given up after five starts.
                    "StartLimitIntervalSec=60\n"
                    "StartLimitBurst=5\n"
                    "\n"
                    "[Service]\n"
                    "Type=notify\n"
                    "NotifyAccess=main\n"
                    "ExecStart=" +
                    *exec + " -service\n";
    if (!s.tervane_root.empty()) {
        auto env = quote("TERVANE_ROOT=" + s.tervane_root, false);
        if (!env)
            return std::nullopt;
        t += "Environment=" + *env + "\n";
    }
    // The engine runs as the user whose profile it serves, so everything it writes there is
    // theirs; the one right it needs beyond that is to configure its adapter.
    t += "User=" + s.user + "\n";
    if (s.supplementary_group)
        t += "SupplementaryGroups=tervane\n";
    t += "AmbientCapabilities=CAP_NET_ADMIN\n"
         "CapabilityBoundingSet=CAP_NET_ADMIN\n"
         "KillMode=mixed\n"
         "TimeoutStopSec=30\n"
         "Restart=on-failure\n"
         "RestartSec=5\n";
    auto sandbox = sandbox_lines(s);
    if (!sandbox)
        return std::nullopt;
    t += *sandbox;
    t += "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
    return t;
}

std::string unit_path() { return system_path("/etc/systemd/system/tervane.service"); }

bool InstallService(service_manager& sm, const unit_settings& s) {
    RemoveService(sm);
    log_printf("InstallService()\n");
    auto text = unit_text(s);
    if (!text) {
        log_printf("InstallService(): [%s] cannot be written into a unit\n", s.program.c_str());
        return false;
    }
    bool ok = sm.install(*text);
    log_printf("CreateService() %d\n", ok ? 1 : 0);
    return ok;
}

bool RemoveService(service_manager& sm) {
    log_printf("RemoveService()\n");
    bool ok = sm.remove();
    log_printf("DeleteService() %d\n", ok ? 1 : 0);
    return ok;
}

bool StartService(service_manager& sm) {
    log_printf("StartService()\n");
    bool ok = sm.start();
    log_printf("StartService() %d\n", ok ? 1 : 0);
    return ok;
}

bool QueryServiceState(service_manager& sm, uint32_t& state) { return sm.query(state); }

bool CheckServiceState(service_manager& sm, service_wait_host& host, bool no_splash) {
    if (!no_splash)
        host.show_starting(true);
    struct close_dialog {
        service_wait_host& h;
        bool shown;
        ~close_dialog() {
            if (shown)
                h.show_starting(false);
        }
    } closer{host, !no_splash};
    host.pump(1000);
    if (!StartService(sm))
        return false;
    for (int pass = 0; pass < 60; ++pass) {
        host.pump(1000);
        uint32_t state = 0;
        if (!QueryServiceState(sm, state))
            return false;
        log_printf("CheckServiceState() = %u\n", state);
        if (state == service_stopped)
            return false;
        if (state == service_running)
            return true;
    }
    return false;
}

} // namespace tv
