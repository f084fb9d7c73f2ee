// Marked TAP interfaces over rtnetlink and interface ioctls: listing, creation with persistence and
// group, alias, MTU, up/down, name, hardware address, IPv6 address generation, deletion.
#include "adaptctl/os/tap_links.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <net/if.h>
#include <linux/if_addr.h>
#include <linux/if_arp.h>
#include <linux/if_link.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "foundation/fd.h"
#include "foundation/os/rtnl.h"

namespace tv::os {

namespace {

// Sends one request that expects an acknowledgement on a socket of its own; 0 or the negative
// error.
int rtnl_call(rtnl_request& r) {
    rtnl_socket s;
    if (!s.open(5))
        return -errno;
    return s.call(r);
}

// Every interface of the namespace; 0 or the negative error.
int dump_links(std::vector<link_info>& out) {
    out.clear();
    rtnl_socket s;
    if (!s.open(5))
        return -errno;
    return os::dump_links(s, out);
}

// Accepts 1 to 15 bytes: IFNAMSIZ is 16, and the zero fill supplies the terminator. The fill also
// wipes the whole request, so callers must set flags, MTU or address after this call, never before
// it.
bool fill_name(ifreq& ifr, const std::string& name) {
    if (name.empty() || name.size() >= IFNAMSIZ)
        return false;
    std::memset(&ifr, 0, sizeof ifr);
    std::memcpy(ifr.ifr_name, name.data(), name.size());
    return true;
}

// An interface ioctl on a datagram socket; 0 or the negative error.
int if_ioctl(unsigned long req, ifreq& ifr) {
    unique_fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!s)
        return -errno;
    // For the SIOCGIF* requests the kernel writes its answer into ifr, which callers read only
    // when this returns 0.
    return ::ioctl(s.get(), req, &ifr) < 0 ? -errno : 0;
}

// Opens /dev/net/tun bound to a TAP interface (made when it does not exist and name allows it).
int attach_tap(const std::string& name, unique_fd& fd, std::string* made) {
    ifreq ifr{};
    if (!fill_name(ifr, name))
        return -EINVAL;
    fd.reset(::open("/dev/net/tun", O_RDWR | O_CLOEXEC));
    if (!fd)
        return -errno;
    // IFF_NO_PI keeps the tun driver from putting its packet information header before each frame.
    ifr.ifr_flags = short(IFF_TAP | IFF_NO_PI);
    if (::ioctl(fd.get(), TUNSETIFF, &ifr) < 0) {
        // Saved first, because closing the descriptor may overwrite errno.
        int e = errno;
        fd.reset();
        return -e;
    }
    // The driver writes the name it really gave back into the request: for a pattern such as
    // "tap%d" that may be "tap0".
    if (made)
        *made = std::string(ifr.ifr_name, strnlen(ifr.ifr_name, IFNAMSIZ));
    return 0;
}

// A negative gid skips only the group step, so a group set earlier stays. Persistence is requested
// either way.
int apply_owner(int fd, long gid) {
    if (gid >= 0 && ::ioctl(fd, TUNSETGROUP, static_cast<unsigned long>(gid)) < 0)
        return -errno;
    if (::ioctl(fd, TUNSETPERSIST, 1) < 0)
        return -errno;
    return 0;
}

} // namespace

int marked_taps(std::vector<tap_link>& out) {
    out.clear();
    std::vector<link_info> taps;
    int rc = os::marked_taps(taps);
    if (rc < 0)
        return rc;
    // IFF_UP is the administrative state, what set_up changes, and says nothing about whether a
    // program holds the TAP open.
    for (const auto& li : taps)
        out.push_back({li.index, li.name, (li.flags & IFF_UP) != 0});
    return 0;
}

int classify_link(const std::string& name, int& index) {
    std::vector<link_info> all;
    int rc = dump_links(all);
    if (rc < 0)
        return rc;
    for (const auto& li : all)
        if (li.name == name) {
            // Written for a foreign interface too, and left alone on errors. Installation starts
            // with 0 and relies on that to choose between delete_link and drop_persist. A TAP just
            // made has no alias yet, so it counts as 1 there.
            index = li.index;
            return is_marked_tap(li) ? 0 : 1;
        }
    return -ENODEV;
}

int create_tap(const std::string& name, long gid, std::string& made) {
    unique_fd fd;
    int rc = attach_tap(name, fd, &made);
    if (rc < 0)
        return rc;
    // The descriptor has to stay open until here: without persistence the interface vanishes when
    // its last descriptor closes.
    rc = apply_owner(fd.get(), gid);
    if (rc < 0)
        ::ioctl(fd.get(), TUNSETPERSIST, 0); // closing the descriptor then deletes it
    return rc;
}

// The name must be that of an existing TAP: attach_tap would make a missing one, and apply_owner
// would then keep it. The verbs take -EBUSY, another process holding the device, as no failure.
int set_tap_owner(const std::string& name, long gid) {
    unique_fd fd;
    int rc = attach_tap(name, fd, nullptr);
    return rc < 0 ? rc : apply_owner(fd.get(), gid);
}

int drop_persist(const std::string& name) {
    unique_fd fd;
    int rc = attach_tap(name, fd, nullptr);
    if (rc < 0)
        return rc;
    // If nothing else holds the interface, it disappears when fd closes on return.
    return ::ioctl(fd.get(), TUNSETPERSIST, 0) < 0 ? -errno : 0;
}

int set_alias(int index, const std::string& alias) {
    auto r = rtnl_request::link_msg(RTM_NEWLINK, index);
    // The length leaves out the string's terminating zero.
    r.add(IFLA_IFALIAS, alias.data(), alias.size());
    return rtnl_call(r);
}

int set_mtu(const std::string& name, int mtu) {
    ifreq ifr{};
    if (!fill_name(ifr, name))
        return -EINVAL;
    ifr.ifr_mtu = mtu;
    return if_ioctl(SIOCSIFMTU, ifr);
}

int is_up(const std::string& name, bool& up) {
    ifreq ifr{};
    if (!fill_name(ifr, name))
        return -EINVAL;
    int rc = if_ioctl(SIOCGIFFLAGS, ifr);
    // Cleared on failure as well, so a caller that ignores the return code sees the interface as
    // down.
    up = rc == 0 && (ifr.ifr_flags & IFF_UP) != 0;
    return rc;
}

int set_up(const std::string& name, bool up) {
    ifreq ifr{};
    if (!fill_name(ifr, name))
        return -EINVAL;
    // SIOCSIFFLAGS takes the whole flag word, so the current flags are read first and only IFF_UP
    // is changed; sending IFF_UP alone would clear other settable flags such as promiscuous mode.
    int rc = if_ioctl(SIOCGIFFLAGS, ifr);
    if (rc < 0)
        return rc;
    if (up)
        ifr.ifr_flags = short(ifr.ifr_flags | IFF_UP);
    else
        ifr.ifr_flags = short(ifr.ifr_flags & ~IFF_UP);
    return if_ioctl(SIOCSIFFLAGS, ifr);
}

int rename_link(const std::string& name, const std::string& to) {
    ifreq ifr{};
    if (!fill_name(ifr, name) || to.empty() || to.size() >= IFNAMSIZ)
        return -EINVAL;
    std::memcpy(ifr.ifr_newname, to.data(), to.size());
    return if_ioctl(SIOCSIFNAME, ifr);
}

int set_mac(const std::string& name, const mac_addr& mac) {
    ifreq ifr{};
    if (!fill_name(ifr, name))
        return -EINVAL;
    // The kernel refuses an address whose family differs from the device's type, and a TAP is an
    // Ethernet device.
    ifr.ifr_hwaddr.sa_family = ARPHRD_ETHER;
    std::memcpy(ifr.ifr_hwaddr.sa_data, mac.data(), mac.size());
    return if_ioctl(SIOCSIFHWADDR, ifr);
}

int get_mac(const std::string& name, mac_addr& mac) {
    ifreq ifr{};
    if (!fill_name(ifr, name))
        return -EINVAL;
    int rc = if_ioctl(SIOCGIFHWADDR, ifr);
    if (rc == 0)
        std::memcpy(mac.data(), ifr.ifr_hwaddr.sa_data, mac.size());
    return rc;
}

int set_no_ipv6_autoconf(int index) {
    auto r = rtnl_request::link_msg(RTM_NEWLINK, index);
    // The mode sits two levels deep: IFLA_AF_SPEC holds an attribute whose type is the address
    // family, and that one holds the mode. Both nests are closed after the mode is added, so that
    // their lengths cover it.
    rtattr* spec = r.add(IFLA_AF_SPEC, nullptr, 0);
    rtattr* inet6 = r.add(AF_INET6, nullptr, 0);
    uint8_t mode = IN6_ADDR_GEN_MODE_NONE;
    r.add(IFLA_INET6_ADDR_GEN_MODE, &mode, sizeof mode);
    r.end_nest(inet6);
    r.end_nest(spec);
    return rtnl_call(r);
}

// Goes by index, which a rename does not change. Removal takes -ENODEV as already gone.
int delete_link(int index) {
    auto r = rtnl_request::link_msg(RTM_DELLINK, index);
    return rtnl_call(r);
}

// Removal polls this after delete_link; the name itself is not used.
bool link_present(int index) {
    char name[IF_NAMESIZE];
    return ::if_indextoname(unsigned(index), name) != nullptr;
}

bool group_id(const std::string& name, long& gid) {
    struct group g {};
    struct group* found = nullptr;
    std::vector<char> buf(16384);
    // getgrnam_r returns 0 with a null result when no such group exists, so both are tested. An
    // entry too big for the 16384-byte buffer also gives false.
    if (::getgrnam_r(name.c_str(), &g, buf.data(), buf.size(), &found) != 0 || !found)
        return false;
    gid = long(found->gr_gid);
    return true;
}

} // namespace tv::os
