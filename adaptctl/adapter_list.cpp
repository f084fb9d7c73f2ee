// The adapter list file, the boot unit text and the checks of names and hardware addresses.
#include "adaptctl/adapter_list.h"
#include "foundation/text.h"

#include <cstdio>

#include "foundation/paths.h"

namespace tv {

namespace {

constexpr size_t max_name_bytes = 15; // the kernel's IFNAMSIZ less its terminating zero

std::vector<std::string_view> split_blanks(std::string_view line) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            ++i;
        size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t')
            ++i;
        if (i > start)
            out.push_back(line.substr(start, i - start));
    }
    return out;
}

} // namespace

bool valid_adapter_name(std::string_view name) {
    if (name.empty() || name.size() > max_name_bytes || name == "." || name == "..")
        return false;
    for (char c : name) {
        auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7f || c == '/' || c == ':' || c == '%')
            return false;
    }
    return true;
}

bool parse_mac_text(std::string_view text, mac_addr& mac) {
    if (text.size() != 12)
        return false;
    bytes raw;
    if (!hex_decode(text, raw))
        return false;
    mac_addr m{};
    for (size_t i = 0; i < 6; ++i)
        m[i] = uint8_t(raw[i]);
    // Bit 0 of the first byte marks a group (multicast or broadcast) address, which no interface
    // may carry; all zeros is no address at all.
    if (m[0] & 1)
        return false;
    if (m == mac_addr{})
        return false;
    mac = m;
    return true;
}

std::string mac_text(const mac_addr& mac) {
    char s[16];
    std::snprintf(s, sizeof s, "%02X%02X%02X%02X%02X%02X", mac[0], mac[1], mac[2], mac[3], mac[4],
                  mac[5]);
    return s;
}

std::vector<adapter_entry> parse_adapter_list(std::string_view text, int& bad_lines) {
    std::vector<adapter_entry> out;
    bad_lines = 0;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        auto words = split_blanks(line);
        if (words.empty() || words[0][0] == '#')
            continue;
        adapter_entry e;
        bool ok = words.size() == 4 && valid_adapter_name(words[0]) &&
                  parse_mac_text(words[1], e.mac) && (words[2] == "up" || words[2] == "down") &&
                  (words[3] == "autoconf" || words[3] == "noautoconf");
        if (!ok) {
            ++bad_lines;
            continue;
        }
        e.name = std::string(words[0]);
        e.up = words[2] == "up";
        e.ipv6_autoconf = words[3] == "autoconf";
        bool dup = false;
        for (const auto& o : out)
            dup = dup || o.name == e.name;
        if (dup)
            ++bad_lines;
        else
            out.push_back(std::move(e));
    }
    return out;
}

std::string format_adapter_list(const std::vector<adapter_entry>& list) {
    std::string s = "# Tervane's virtual adapters, re-created at boot by \"adaptctl lumbrick "
                    "restore\".\n# name, hardware address, up|down, "
                    "autoconf|noautoconf (IPv6 address generation)\n";
    for (const auto& e : list)
        s += e.name + " " + mac_text(e.mac) + (e.up ? " up" : " down") +
             (e.ipv6_autoconf ? " autoconf\n" : " noautoconf\n");
    return s;
}

// Quoted for systemd's command line and path lists, '%' (its specifiers) doubled; false for a
// path systemd takes with no escaping: quotes, backslashes or '$' in it, however they are escaped.
static bool unit_quoted(const std::string& path, std::string& out) {
    out = "\"";
    for (char c : path) {
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f || c == '"' || c == '\\' || c == '\'' || c == '$')
            return false;
        if (c == '%')
            out += c;
        out += c;
    }
    out += '"';
    return true;
}

bool boot_unit_text(const std::string& tool_path, std::string& out) {
    std::string tool, records, log;
    // "-": a folder that is not there when the unit starts stays out of its view.
    if (!unit_quoted(tool_path, tool) ||
        !unit_quoted("-" + parent_folder(adapter_list_path()), records) ||
        !unit_quoted("-" + parent_folder(tool_log_path()), log))
        return false;
    out = "# Made by adaptctl: persistent TAP interfaces do not survive a restart, so the virtual\n"
          "# adapters listed in /etc/tervane/adapter.conf are made again at boot.\n"
          "[Unit]\n"
          "Description=Tervane virtual adapter\n"
          "DefaultDependencies=no\n"
          // The device node of a tun driver built as a module is made by the static nodes' setup.
          "After=local-fs.target systemd-tmpfiles-setup-dev.service\n"
          "Before=network-pre.target shutdown.target\n"
          "Wants=network-pre.target\n"
          "Conflicts=shutdown.target\n"
          "\n"
          "[Service]\n"
          "Type=oneshot\n"
          "RemainAfterExit=yes\n"
          "ExecStart=" +
          tool +
          " lumbrick restore\n"
          // The restore opens /dev/net/tun, sets the interfaces up through netlink and ioctls on an
          // AF_INET socket (no traffic), takes the records' lock and appends to the tool's log; it
          // needs nothing else of the machine. It stays root: the lock and the log are root's. No
          // private /tmp: it writes none, and one would stay behind for as long as the unit counts
          // as active, which is until the machine stops.
          "CapabilityBoundingSet=CAP_NET_ADMIN\n"
          "NoNewPrivileges=yes\n"
          "ProtectSystem=strict\n"
          "ProtectHome=yes\n"
          "ReadWritePaths=" +
          records + " " + log +
          "\n"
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
          "ProcSubset=pid\n"
          "RestrictAddressFamilies=AF_UNIX AF_INET AF_NETLINK\n"
          "IPAddressDeny=any\n"
          "RestrictNamespaces=yes\n"
          "RestrictRealtime=yes\n"
          "RestrictSUIDSGID=yes\n"
          "LockPersonality=yes\n"
          "MemoryDenyWriteExecute=yes\n"
          "SystemCallArchitectures=native\n"
          "SystemCallFilter=@system-service\n"
          "SystemCallFilter=~@privileged @resources\n"
          "SystemCallErrorNumber=EPERM\n"
          "\n"
          "[Install]\n"
          "WantedBy=multi-user.target\n";
    return true;
}

std::string adapter_list_path() { return system_path("/etc/tervane/adapter.conf"); }
std::string boot_unit_path() { return system_path("/etc/systemd/system/tervane-adapter.service"); }
std::string boot_unit_link_path() {
    return system_path("/etc/systemd/system/multi-user.target.wants/tervane-adapter.service");
}
std::string tool_log_path() { return system_path("/var/log/tervane/adaptctl.log"); }

} // namespace tv
