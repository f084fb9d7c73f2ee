// The kernel calls behind the adapter verbs: marked persistent TAP interfaces of the tun driver,
// found and changed over rtnetlink and interface ioctls in the caller's network namespace.
#pragma once

#include "foundation/os/rtnl.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace tv::os {

using mac_addr = std::array<uint8_t, 6>;


struct tap_link {
    int index = 0;
    std::string name;
    bool up = false;
};

// The marked TAP interfaces (alias adapter_mark, link kind "tun", Ethernet type) in ifindex order.
// Returns 0 or the negative error of the dump.
int marked_taps(std::vector<tap_link>& out);
// What an interface of that name is: -ENODEV when there is none, 0 when it is a marked TAP
// (with its index), 1 when it is something else.
int classify_link(const std::string& name, int& index);

// Creates a persistent TAP interface. name may hold "%d" (the kernel takes the lowest free number);
// made receives the name given. gid < 0 leaves the group unset. Returns 0 or a negative error; on
// failure nothing is left behind.
int create_tap(const std::string& name, long gid, std::string& made);
// Re-applies persistence and the group of an existing TAP (attach, TUNSETGROUP, TUNSETPERSIST).
int set_tap_owner(const std::string& name, long gid);
// Takes persistence off (attach, TUNSETPERSIST 0), so the interface goes when its last user closes
// it. -EBUSY when another process holds it.
int drop_persist(const std::string& name);

int set_alias(int index, const std::string& alias);
int set_mtu(const std::string& name, int mtu);
int set_up(const std::string& name, bool up);
int is_up(const std::string& name, bool& up);
int rename_link(const std::string& name, const std::string& to);
int set_mac(const std::string& name, const mac_addr& mac);
int get_mac(const std::string& name, mac_addr& mac);
// No IPv6 address generation (no link-local address, so no autoconfiguration) on the interface.
int set_no_ipv6_autoconf(int index);
int delete_link(int index);
// True while an interface with this index exists.
bool link_present(int index);

// The gid of the named group; false when the group does not exist.
bool group_id(const std::string& group, long& gid);

} // namespace tv::os
