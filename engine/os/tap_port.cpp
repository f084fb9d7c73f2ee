// The adapter device on Linux: marked persistent TAP interfaces found over rtnetlink, opened
// through /dev/net/tun; and the address agent that stands in for the system's DHCP client.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <arpa/inet.h>
#include <linux/if_arp.h>
#include <linux/if_tun.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
// The header names a member "class"; it is renamed while the header is read (C only).
#define class class_
#include <linux/virtio_net.h>
#undef class
// Named by newer kernel headers than some systems build with; the running kernel decides.
#ifndef TUN_F_USO4
#define TUN_F_USO4 0x20
#endif
#ifndef TUN_F_USO6
#define TUN_F_USO6 0x40
#endif
#ifndef VIRTIO_NET_HDR_GSO_UDP_L4
#define VIRTIO_NET_HDR_GSO_UDP_L4 5
#endif
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "foundation/log_throttle.h"
#include "engine/tap_device.h"
#include "foundation/bytes.h"
#include "foundation/clock.h"
#include "foundation/log.h"

namespace tv {

// The read path hands the header's kind and flags on as they are.
static_assert(offload_gso_none == VIRTIO_NET_HDR_GSO_NONE &&
              offload_gso_tcp4 == VIRTIO_NET_HDR_GSO_TCPV4 &&
              offload_gso_tcp6 == VIRTIO_NET_HDR_GSO_TCPV6 &&
              offload_gso_udp == VIRTIO_NET_HDR_GSO_UDP_L4 &&
              offload_gso_ecn == VIRTIO_NET_HDR_GSO_ECN &&
              offload_needs_csum == VIRTIO_NET_HDR_F_NEEDS_CSUM);

namespace {

constexpr const char* adapter_alias = "tervane";
constexpr size_t max_units = 7;

struct nl_request {
    nlmsghdr h;
    union {
        ifinfomsg link;
        ifaddrmsg addr;
    };
    char attrs[256];
};

void add_attr(nl_request& r, uint16_t type, const void* data, size_t len) {
    auto* a = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&r) + NLMSG_ALIGN(r.h.nlmsg_len));
    a->rta_type = type;
    a->rta_len = uint16_t(RTA_LENGTH(len));
    std::memcpy(RTA_DATA(a), data, len);
    r.h.nlmsg_len = uint32_t(NLMSG_ALIGN(r.h.nlmsg_len) + RTA_ALIGN(a->rta_len));
}

int open_rtnl() {
    int s = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (s < 0)
        return -1;
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    if (bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
        ::close(s);
        return -1;
    }
    timeval tv{2, 0}; // a kernel answer never takes this long; never hang the lease thread
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return s;
}

uint32_t next_seq() {
    static std::atomic<uint32_t> seq{1};
    return seq++;
}

// Sends one request that expects an acknowledgement; returns 0 or the negative error.
int rtnl_call(int s, nl_request& r) {
    r.h.nlmsg_flags |= NLM_F_REQUEST | NLM_F_ACK;
    r.h.nlmsg_seq = next_seq();
    if (send(s, &r, r.h.nlmsg_len, 0) < 0)
        return -errno;
    char buf[4096];
    for (;;) {
        ssize_t n = recv(s, buf, sizeof buf, 0);
        if (n < 0)
            return errno == EINTR ? -EINTR : -errno;
        for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, size_t(n));
             h = NLMSG_NEXT(h, n)) {
            if (h->nlmsg_seq != r.h.nlmsg_seq)
                continue;
            if (h->nlmsg_type == NLMSG_ERROR)
                return reinterpret_cast<nlmsgerr*>(NLMSG_DATA(h))->error;
        }
    }
}

struct marked_link {
    int index;
    std::string name;
};

// The marked TAP interfaces of the calling thread's network namespace, in ifindex order.
std::vector<marked_link> marked_taps() {
    std::vector<marked_link> out;
    int s = open_rtnl();
    if (s < 0)
        return out;
    nl_request r{};
    r.h.nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg));
    r.h.nlmsg_type = RTM_GETLINK;
    r.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    r.h.nlmsg_seq = 1;
    r.link.ifi_family = AF_UNSPEC;
    if (send(s, &r, r.h.nlmsg_len, 0) < 0) {
        ::close(s);
        return out;
    }
    std::vector<char> buf(32768);
    bool done = false;
    while (!done) {
        ssize_t n = recv(s, buf.data(), buf.size(), 0);
        if (n <= 0)
            break;
        for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, size_t(n));
             h = NLMSG_NEXT(h, n)) {
            if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
                done = true;
                break;
            }
            if (h->nlmsg_type != RTM_NEWLINK)
                continue;
            auto* ifi = static_cast<ifinfomsg*>(NLMSG_DATA(h));
            if (ifi->ifi_type != ARPHRD_ETHER)
                continue;
            std::string name, alias, kind;
            int len = int(IFLA_PAYLOAD(h));
            for (auto* a = IFLA_RTA(ifi); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
                const char* d = static_cast<const char*>(RTA_DATA(a));
                size_t dl = RTA_PAYLOAD(a);
                if (a->rta_type == IFLA_IFNAME)
                    name.assign(d, strnlen(d, dl));
                else if (a->rta_type == IFLA_IFALIAS)
                    alias.assign(d, strnlen(d, dl));
                else if (a->rta_type == IFLA_LINKINFO) {
                    int il = int(dl);
                    for (auto* b = static_cast<rtattr*>(RTA_DATA(a)); RTA_OK(b, il);
                         b = RTA_NEXT(b, il))
                        if (b->rta_type == IFLA_INFO_KIND)
                            kind.assign(
                                static_cast<const char*>(RTA_DATA(b)),
                                strnlen(static_cast<const char*>(RTA_DATA(b)), RTA_PAYLOAD(b)));
                }
            }
            if (alias == adapter_alias && kind == "tun" && !name.empty())
                out.push_back({ifi->ifi_index, name});
        }
    }
    ::close(s);
    std::sort(out.begin(), out.end(),
              [](const marked_link& a, const marked_link& b) { return a.index < b.index; });
    if (out.size() > max_units)
        out.resize(max_units);
    return out;
}

class os_tap_port : public tap_port {
public:
    ~os_tap_port() override { close(); }

    bool open() override {
        close();
        m_error.clear();
        auto units = marked_taps();
        if (units.empty()) {
            log_printf("tap: no adapter marked \"%s\"\n", adapter_alias);
            m_error = std::string("no adapter marked \"") + adapter_alias +
                      "\" (adaptctl install makes one)";
        }
        for (const auto& u : units) {
            // With a per-frame offload header first, joined TCP frames can be written and large
            // segments read; a system that refuses it gets the plain device.
            int err = 0;
            int fd = attach(u.name, true, err, m_offload);
            m_vnet = fd >= 0;
            if (fd < 0 && err != ENOENT && err != EACCES && err != EPERM)
                fd = attach(u.name, false, err, m_offload);
            if (fd >= 0) {
                m_fd = fd;
                m_name = u.name;
                m_sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                return true;
            }
            log_printf("CreateFile(%s) failed %d\n", u.name.c_str(), err);
            m_error += (m_error.empty() ? "" : "; ") + u.name + ": " + std::strerror(err);
        }
        return false;
    }
    std::string open_error() const override { return m_error; }

    // Opens the device and binds it to the interface; -1 with err set on failure. offload tells
    // whether the system hands over large segments and partial checksums.
    static int attach(const std::string& name, bool vnet, int& err, bool& offload) {
        offload = false;
        int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            err = errno;
            return -1;
        }
        ifreq ifr{};
        std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
        ifr.ifr_flags = short(IFF_TAP | IFF_NO_PI | (vnet ? IFF_VNET_HDR : 0));
        bool ok = ioctl(fd, TUNSETIFF, &ifr) == 0;
        if (ok && vnet) {
            // The interface is persistent: what an earlier owner set stays unless it is set again.
            // The header is the plain 10-byte one. The system may hand us partial checksums and
            // large TCP segments (and large UDP ones where it has them), which the read path cuts
            // as the system would have; a system that takes none of that finishes every frame
            // itself. Offloads only concern what the system sends; what we write is taken with
            // the header either way.
            int size = sizeof(virtio_net_hdr);
            ok = ioctl(fd, TUNSETVNETHDRSZ, &size) == 0;
            if (ok) {
                // The most the system takes: UDP segmentation is newer than TCP's.
                ok = false;
                const unsigned tcp = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6 | TUN_F_TSO_ECN;
                for (unsigned bits : {tcp | TUN_F_USO4 | TUN_F_USO6, tcp, 0u})
                    if (ioctl(fd, TUNSETOFFLOAD, bits) == 0) {
                        ok = true;
                        offload = bits != 0;
                        break;
                    }
            }
            if (ok)
                log_printf("tap: %s reads with offloads %s\n", name.c_str(),
                           offload ? "on" : "off");
        }
        if (!ok) {
            err = errno;
            ::close(fd);
            return -1;
        }
        return fd;
    }

    void close() override {
        // The interface keeps its offloads after we let go: whoever opens it next without the
        // per-frame header must not be handed large segments.
        if (m_fd >= 0 && m_offload)
            ioctl(m_fd, TUNSETOFFLOAD, 0u);
        if (m_fd >= 0)
            ::close(m_fd);
        if (m_sock >= 0)
            ::close(m_sock);
        m_fd = m_sock = -1;
        m_vnet = m_offload = false;
    }

    int fd() const override { return m_fd; }
    std::string name() const override { return m_name; }

    bool read_mac(uint8_t mac[6], int& err) override {
        ifreq ifr{};
        if (ioctl(m_fd, SIOCGIFHWADDR, &ifr) < 0) {
            err = errno;
            return false;
        }
        std::memcpy(mac, ifr.ifr_hwaddr.sa_data, 6);
        return true;
    }

    int set_carrier(bool connected, int& err) override {
        int on = connected ? 1 : 0;
        int rc = ioctl(m_fd, TUNSETCARRIER, &on);
        err = rc < 0 ? errno : 0;
        return rc;
    }

    int set_queue(uint32_t frames, int& err) override {
        ifreq ifr{};
        std::strncpy(ifr.ifr_name, m_name.c_str(), IFNAMSIZ - 1);
        ifr.ifr_qlen = int(frames);
        int rc = ioctl(m_sock, SIOCSIFTXQLEN, &ifr);
        err = rc < 0 ? errno : 0;
        return rc;
    }

    read_status read(uint8_t* buf, size_t cap, size_t& got, int& err) override {
        for (;;) {
            virtio_net_hdr vh{};
            iovec v[2] = {{&vh, sizeof vh}, {buf, cap}};
            ssize_t n = m_vnet ? ::readv(m_fd, v, 2) : ::read(m_fd, buf, cap);
            if (n >= 0 && m_vnet) {
                if (size_t(n) < sizeof vh)
                    continue;
                n -= ssize_t(sizeof vh);
                if (!finish_frame(vh, buf, std::min(size_t(n), cap)))
                    continue;
            }
            if (n >= 0) {
                got = size_t(n);
                return got_frame;
            }
            err = errno;
            if (err == EINTR)
                continue;
            if (err == EAGAIN)
                return nothing_more;
            // The interface was deleted or detached under us.
            if (err == EBADFD || err == EIO || err == ENODEV || err == EBADF)
                return fatal;
            return failed;
        }
    }

    bool offloads() const override { return m_offload; }

    read_status read_offloaded(uint8_t* buf, size_t cap, size_t& got, offload_hdr& h,
                               int& err) override {
        for (;;) {
            virtio_net_hdr vh{};
            iovec v[2] = {{&vh, sizeof vh}, {buf, cap}};
            ssize_t n = ::readv(m_fd, v, 2);
            if (n >= 0) {
                if (size_t(n) < sizeof vh)
                    continue;
                // The header's fields are in the machine's byte order (the legacy header of a
                // native device).
                h.flags = vh.flags;
                h.gso_type = vh.gso_type;
                h.hdr_len = vh.hdr_len;
                h.gso_size = vh.gso_size;
                h.csum_start = vh.csum_start;
                h.csum_offset = vh.csum_offset;
                got = size_t(n) - sizeof vh;
                return got_frame;
            }
            err = errno;
            if (err == EINTR)
                continue;
            if (err == EAGAIN)
                return nothing_more;
            if (err == EBADFD || err == EIO || err == ENODEV || err == EBADF)
                return fatal;
            return failed;
        }
    }

    void write(const uint8_t* hdr, size_t hn, const uint8_t* body, size_t bn) override {
        virtio_net_hdr vh{}; // a finished frame: nothing for the system to do
        iovec v[3] = {
            {&vh, sizeof vh}, {const_cast<uint8_t*>(hdr), hn}, {const_cast<uint8_t*>(body), bn}};
        iovec* first = m_vnet ? v : v + 1;
        int count = (m_vnet ? 1 : 0) + (bn ? 2 : 1);
        while (writev(m_fd, first, count) < 0 && errno == EINTR) {
        }
    }

    bool takes_runs() const override { return m_vnet; }

    bool write_run(const uint8_t* frame, size_t n, const tcp4_run& run) override {
        if (!m_vnet)
            return false;
        // The header's fields are in the machine's byte order (the legacy header of a native
        // device).
        virtio_net_hdr vh{};
        vh.flags = VIRTIO_NET_HDR_F_NEEDS_CSUM;
        vh.gso_type = VIRTIO_NET_HDR_GSO_TCPV4;
        vh.hdr_len = run.header_bytes;
        vh.gso_size = run.segment_bytes;
        vh.csum_start = run.csum_start;
        vh.csum_offset = run.csum_offset;
        iovec v[2] = {{&vh, sizeof vh}, {const_cast<uint8_t*>(frame), n}};
        for (;;) {
            if (writev(m_fd, v, 2) >= 0)
                return true;
            if (errno == EINTR)
                continue;
            // A full queue drops the frame as it drops any other; only a refusal of the header
            // counts.
            return errno != EINVAL;
        }
    }

private:
    // Makes a frame read with its offload header a plain one. We enable no offloads, so the system
    // should finish every frame itself; a partial checksum is still completed here, and a large
    // segment (which the read filter could not take) is dropped. False when the frame is dropped.
    // Offloads turned on behind our back would make every frame one of these: one limit per kind
    // for the process (one adapter).
    static bool finish_frame(const virtio_net_hdr& vh, uint8_t* buf, size_t n) {
        if (vh.gso_type != VIRTIO_NET_HDR_GSO_NONE) {
            static log_throttle lines;
            if (auto v = lines.allow(clock_ms())) {
                log_printf("tap: dropped an offloaded frame of %u bytes\n", unsigned(n));
                log_held("tap: ", v.held);
            }
            return false;
        }
        if (vh.flags & VIRTIO_NET_HDR_F_NEEDS_CSUM) {
            size_t start = vh.csum_start, at = start + vh.csum_offset;
            if (start >= n || at + 2 > n) {
                static log_throttle lines;
                if (auto v = lines.allow(clock_ms())) {
                    log_printf("tap: dropped a frame with a bad checksum offset\n");
                    log_held("tap: ", v.held);
                }
                return false;
            }
            store_be16(buf + at, checksum_fold(checksum_add(0, buf + start, n - start)));
        }
        return true;
    }

    int m_fd = -1;
    std::string m_error; // why the last open failed
    bool m_vnet = false;
    bool m_offload = false; // large segments and partial checksums are handed over
    int m_sock = -1;
    std::string m_name;
};

class os_addr_agent : public tap_addr_agent {
public:
    ~os_addr_agent() override {
        if (m_sock >= 0)
            ::close(m_sock);
    }

    bool attach(const std::string& ifname) override {
        if (m_sock >= 0)
            ::close(m_sock);
        m_sock = open_rtnl();
        m_name = ifname;
        return m_sock >= 0;
    }

    bool release() override {
        int index = int(if_nametoindex(m_name.c_str()));
        if (m_sock < 0 || index == 0)
            return false;
        bool ok = true;
        for (const auto& a : addresses(index))
            ok = remove(index, a) && ok;
        return ok;
    }

    bool renew(uint32_t own, uint32_t prefix) override {
        int index = int(if_nametoindex(m_name.c_str()));
        if (m_sock < 0 || index == 0)
            return false;
        // Any other address goes first: the system holds one virtual address, and a stale one would
        // be picked as the source of new connections. (Removing a primary address also removes the
        // secondaries of its subnet, so the own address is set again afterwards.)
        for (const auto& a : addresses(index))
            if (a.local != own)
                remove(index, a);
        uint32_t mask = prefix_mask(prefix);
        uint32_t local = htonl(own), bcast = htonl(directed_broadcast(own, mask));
        nl_request r{};
        r.h.nlmsg_len = NLMSG_LENGTH(sizeof(ifaddrmsg));
        r.h.nlmsg_type = RTM_NEWADDR;
        r.h.nlmsg_flags = NLM_F_CREATE | NLM_F_REPLACE;
        r.addr.ifa_family = AF_INET;
        r.addr.ifa_prefixlen = uint8_t(prefix > 32 ? 32 : prefix);
        r.addr.ifa_index = uint32_t(index);
        add_attr(r, IFA_LOCAL, &local, 4);
        add_attr(r, IFA_ADDRESS, &local, 4);
        add_attr(r, IFA_BROADCAST, &bcast, 4);
        int rc = rtnl_call(m_sock, r);
        if (rc < 0) {
            log_printf("tap: setting the address of %s failed %d\n", m_name.c_str(), -rc);
            return false;
        }
        nl_request l{};
        l.h.nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg));
        l.h.nlmsg_type = RTM_NEWLINK;
        l.link.ifi_family = AF_UNSPEC;
        l.link.ifi_index = index;
        l.link.ifi_flags = IFF_UP;
        l.link.ifi_change = IFF_UP;
        rc = rtnl_call(m_sock, l);
        if (rc < 0) {
            log_printf("tap: bringing %s up failed %d\n", m_name.c_str(), -rc);
            return false;
        }
        return true;
    }

private:
    struct held_address {
        uint32_t local; // host order
        uint8_t prefix;
    };

    // The interface's IPv4 addresses.
    std::vector<held_address> addresses(int index) {
        std::vector<held_address> out;
        nl_request r{};
        r.h.nlmsg_len = NLMSG_LENGTH(sizeof(ifaddrmsg));
        r.h.nlmsg_type = RTM_GETADDR;
        r.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
        r.h.nlmsg_seq = next_seq();
        r.addr.ifa_family = AF_INET;
        if (send(m_sock, &r, r.h.nlmsg_len, 0) < 0)
            return out;
        std::vector<char> buf(16384);
        for (bool done = false; !done;) {
            ssize_t n = recv(m_sock, buf.data(), buf.size(), 0);
            if (n <= 0)
                break;
            for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, size_t(n));
                 h = NLMSG_NEXT(h, n)) {
                if (h->nlmsg_seq != r.h.nlmsg_seq)
                    continue;
                if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
                    done = true;
                    break;
                }
                auto* ifa = static_cast<ifaddrmsg*>(NLMSG_DATA(h));
                if (h->nlmsg_type != RTM_NEWADDR || int(ifa->ifa_index) != index)
                    continue;
                int len = int(IFA_PAYLOAD(h));
                for (auto* a = IFA_RTA(ifa); RTA_OK(a, len); a = RTA_NEXT(a, len))
                    if (a->rta_type == IFA_LOCAL && RTA_PAYLOAD(a) == 4) {
                        uint32_t v;
                        std::memcpy(&v, RTA_DATA(a), 4);
                        out.push_back({ntohl(v), ifa->ifa_prefixlen});
                    }
            }
        }
        return out;
    }

    // Removes one address; one already gone counts as removed.
    bool remove(int index, const held_address& a) {
        nl_request r{};
        r.h.nlmsg_len = NLMSG_LENGTH(sizeof(ifaddrmsg));
        r.h.nlmsg_type = RTM_DELADDR;
        r.addr.ifa_family = AF_INET;
        r.addr.ifa_prefixlen = a.prefix;
        r.addr.ifa_index = uint32_t(index);
        uint32_t v = htonl(a.local);
        add_attr(r, IFA_LOCAL, &v, 4);
        int rc = rtnl_call(m_sock, r);
        if (rc < 0 && rc != -EADDRNOTAVAIL) {
            log_printf("tap: removing %s from %s failed %d\n", ip4_text(a.local).c_str(),
                       m_name.c_str(), -rc);
            return false;
        }
        return true;
    }

    int m_sock = -1;
    std::string m_name;
};

} // namespace

std::unique_ptr<tap_port> new_os_tap_port() { return std::make_unique<os_tap_port>(); }
std::unique_ptr<tap_addr_agent> new_os_addr_agent() { return std::make_unique<os_addr_agent>(); }

} // namespace tv
