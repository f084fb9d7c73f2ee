// What the adapter tool records about its adapters: the adapter list file that the boot unit reads
// to re-create them, the boot unit itself, and the checks of names and hardware addresses.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tv {

using mac_addr = std::array<uint8_t, 6>;

// One adapter as it is to be re-created.
struct adapter_entry {
    std::string name;
    mac_addr mac{};
    bool up = false;
    bool ipv6_autoconf = true;

    bool operator==(const adapter_entry&) const = default;
};

// An interface name the kernel takes as it is: 1 to 15 bytes of printable ASCII without blanks,
// '/', ':' or '%', and not "." or "..".
bool valid_adapter_name(std::string_view name);
// Exactly twelve hexadecimal digits naming a unicast address that is not all zeros.
bool parse_mac_text(std::string_view text, mac_addr& mac);
// Twelve upper-case hexadecimal digits.
std::string mac_text(const mac_addr& mac);

// The list file: comment lines, then one line per adapter, "<name> <12 hex digits> up|down
// autoconf|noautoconf". Lines that do not parse are left out and counted in bad_lines.
std::vector<adapter_entry> parse_adapter_list(std::string_view text, int& bad_lines);
std::string format_adapter_list(const std::vector<adapter_entry>& list);

// The systemd unit that runs "<tool> lumbrick restore" early at boot, sandboxed to what the
// restore needs. False when systemd would not take the tool's path or the records' folders below
// $TERVANE_ROOT (a control character, a quote, a backslash or '$' in them).
bool boot_unit_text(const std::string& tool_path, std::string& out);

// Where the records live, below $TERVANE_ROOT.
std::string adapter_list_path();   // /etc/tervane/adapter.conf
std::string boot_unit_path();      // /etc/systemd/system/tervane-adapter.service
std::string boot_unit_link_path(); // .../multi-user.target.wants/tervane-adapter.service
std::string tool_log_path();       // /var/log/tervane/adaptctl.log

} // namespace tv
