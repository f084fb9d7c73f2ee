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
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "foundation/fd.h"

namespace tv::os {

namespace {

struct nl_request {
    nlmsghdr h;
    ifinfomsg link;
    char attrs[512];
};

rtattr* add_attr(nl_request& r, uint16_t type, const void* data, size_t len) {
    auto* a = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&r) + NLMSG_ALIGN(r.h.nlmsg_len));
    a->rta_type = type;
    a->rta_len = uint16_t(RTA_LENGTH(len));
    if (len)
        std::memcpy(RTA_DATA(a), data, len);
    r.h.nlmsg_len = uint32_t(NLMSG_ALIGN(r.h.nlmsg_len) + RTA_ALIGN(a->rta_len));
    return a;
}

// Closes a nest opened by add_attr(..., nullptr, 0): its length covers what was added since.
void end_nest(nl_request& r, rtattr* nest) {
    nest->rta_len =
        uint16_t(reinterpret_cast<char*>(&r) + r.h.nlmsg_len - reinterpret_cast<char*>(nest));
}

unique_fd open_rtnl() {
    unique_fd s(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (!s)
        return s;
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    if (::bind(s.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0)
        return unique_fd();
    // The kernel answers at once; the limit only keeps a broken socket from hanging the tool.
    timeval tv{5, 0};
    ::setsockopt(s.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return s;
}

// Sends one request that expects an acknowledgement; 0 or the negative error.
int rtnl_call(nl_request& r) {
    unique_fd s = open_rtnl();
    if (!s)
        return -errno;
    r.h.nlmsg_flags |= NLM_F_REQUEST | NLM_F_ACK;
    r.h.nlmsg_seq = 1;
    if (::send(s.get(), &r, r.h.nlmsg_len, 0) < 0)
        return -errno;
    char buf[8192];
    for (;;) {
        ssize_t n = ::recv(s.get(), buf, sizeof buf, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -errno;
        }
        if (n == 0)
            return -EIO;
        for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, size_t(n));
             h = NLMSG_NEXT(h, n)) {
            if (h->nlmsg_seq == r.h.nlmsg_seq && h->nlmsg_type == NLMSG_ERROR)
                return reinterpret_cast<nlmsgerr*>(NLMSG_DATA(h))->error;
        }
    }
}

nl_request link_request(uint16_t type, int index) {
    nl_request r{};
    r.h.nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg));
    r.h.nlmsg_type = type;
    r.link.ifi_family = AF_UNSPEC;
    r.link.ifi_index = index;
    return r;
}

std::string attr_text(const rtattr* a) {
    const char* d = static_cast<const char*>(RTA_DATA(a));
    return std::string(d, strnlen(d, RTA_PAYLOAD(a)));
}

struct link_info {
    int index = 0;
    unsigned type = 0;
    unsigned flags = 0;
    std::string name, alias, kind;
};

// Every interface of the namespace; 0 or the negative error.
int dump_links(std::vector<link_info>& out) {
    out.clear();
    unique_fd s = open_rtnl();
    if (!s)
        return -errno;
    nl_request r = link_request(RTM_GETLINK, 0);
    r.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    r.h.nlmsg_seq = 1;
    if (::send(s.get(), &r, r.h.nlmsg_len, 0) < 0)
        return -errno;
    std::vector<char> buf(65536);
    for (;;) {
        ssize_t n = ::recv(s.get(), buf.data(), buf.size(), 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -errno;
        }
        if (n == 0)
            return -EIO;
        for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, size_t(n));
             h = NLMSG_NEXT(h, n)) {
            if (h->nlmsg_type == NLMSG_DONE)
                return 0;
            if (h->nlmsg_type == NLMSG_ERROR)
                return reinterpret_cast<nlmsgerr*>(NLMSG_DATA(h))->error;
            if (h->nlmsg_type != RTM_NEWLINK)
                continue;
            auto* ifi = static_cast<ifinfomsg*>(NLMSG_DATA(h));
            link_info li;
            li.index = ifi->ifi_index;
            li.type = ifi->ifi_type;
            li.flags = ifi->ifi_flags;
            int len = int(IFLA_PAYLOAD(h));
            for (auto* a = IFLA_RTA(ifi); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
                if (a->rta_type == IFLA_IFNAME)
                    li.name = attr_text(a);
                else if (a->rta_type == IFLA_IFALIAS)
                    li.alias = attr_text(a);
                else if (a->rta_type == IFLA_LINKINFO) {
                    int il = int(RTA_PAYLOAD(a));
                    for (auto* b = static_cast<rtattr*>(RTA_DATA(a)); RTA_OK(b, il);
                         b = RTA_NEXT(b, il))
                        if (b->rta_type == IFLA_INFO_KIND)
                            li.kind = attr_text(b);
                }
            }
            out.push_back(std::move(li));
        }
    }
}

bool is_marked_tap(const link_info& li) {
    return li.alias == adapter_mark && li.kind == "tun" && li.type == ARPHRD_ETHER &&
           !li.name.empty();
}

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
    ifr.ifr_flags = short(IFF_TAP | IFF_NO_PI);
    if (::ioctl(fd.get(), TUNSETIFF, &ifr) < 0) {
        int e = errno;
        fd.reset();
        return -e;
    }
    if (made)
        *made = std::string(ifr.ifr_name, strnlen(ifr.ifr_name, IFNAMSIZ));
    return 0;
}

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
    std::vector<link_info> all;
    int rc = dump_links(all);
    if (rc < 0)
        return rc;
    for (const auto& li : all)
        if (is_marked_tap(li))
            out.push_back({li.index, li.name, (li.flags & IFF_UP) != 0});
    std::sort(out.begin(), out.end(),
              [](const tap_link& a, const tap_link& b) { return a.index < b.index; });
    return 0;
}

int classify_link(const std::string& name, int& index) {
    std::vector<link_info> all;
    int rc = dump_links(all);
    if (rc < 0)
        return rc;
    for (const auto& li : all)
        if (li.name == name) {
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
    rc = apply_owner(fd.get(), gid);
    if (rc < 0)
        ::ioctl(fd.get(), TUNSETPERSIST, 0); // closing the descriptor then deletes it
    return rc;
}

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
    return ::ioctl(fd.get(), TUNSETPERSIST, 0) < 0 ? -errno : 0;
}

int set_alias(int index, const std::string& alias) {
    nl_request r = link_request(RTM_NEWLINK, index);
    add_attr(r, IFLA_IFALIAS, alias.data(), alias.size());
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
    up = rc == 0 && (ifr.ifr_flags & IFF_UP) != 0;
    return rc;
}

int set_up(const std::string& name, bool up) {
    ifreq ifr{};
    if (!fill_name(ifr, name))
        return -EINVAL;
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
    nl_request r = link_request(RTM_NEWLINK, index);
    rtattr* spec = add_attr(r, IFLA_AF_SPEC, nullptr, 0);
    rtattr* inet6 = add_attr(r, AF_INET6, nullptr, 0);
    uint8_t mode = IN6_ADDR_GEN_MODE_NONE;
    add_attr(r, IFLA_INET6_ADDR_GEN_MODE, &mode, sizeof mode);
    end_nest(r, inet6);
    end_nest(r, spec);
    return rtnl_call(r);
}

int delete_link(int index) {
    nl_request r = link_request(RTM_DELLINK, index);
    return rtnl_call(r);
}

bool link_present(int index) {
    char name[IF_NAMESIZE];
    return ::if_indextoname(unsigned(index), name) != nullptr;
}

bool group_id(const std::string& name, long& gid) {
    struct group g {};
    struct group* found = nullptr;
    std::vector<char> buf(16384);
    if (::getgrnam_r(name.c_str(), &g, buf.data(), buf.size(), &found) != 0 || !found)
        return false;
    gid = long(found->gr_gid);
    return true;
}

} // namespace tv::os
