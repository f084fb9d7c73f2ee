// rtnetlink requests, acknowledgements, dumps and the link dump's parser.
#include "foundation/os/rtnl.h"

#include "foundation/log.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <linux/if_arp.h>
#include <linux/if_link.h>
#include <sys/socket.h>
#include <sys/time.h>

namespace tv::os {

namespace {

// Talks to the kernel over rtnetlink and turns link dumps into link_info records. A request begins
// with link_msg or addr_msg, grows by add and end_nest, then goes out through call or dump; both
// rest on exchange, which matches answers by sequence number and lets a callback say when the
// answer is complete. marked_taps runs the whole path: open, dump, parse, filter and sort.
constexpr size_t answer_bytes = 65536; // the kernel's dump messages come in parts smaller than this

std::string attr_text(const rtattr* a) {
    const char* d = static_cast<const char*>(RTA_DATA(a));
    // Stops at a terminating zero if the payload has one, else at the payload's end.
    return std::string(d, strnlen(d, RTA_PAYLOAD(a)));
}

link_info parse_link(const nlmsghdr& h) {
    const auto* ifi = static_cast<const ifinfomsg*>(NLMSG_DATA(&h));
    link_info li;
    li.index = ifi->ifi_index;
    li.type = ifi->ifi_type;
    li.flags = ifi->ifi_flags;
    int len = int(IFLA_PAYLOAD(&h));
    // RTA_NEXT takes each attribute's aligned size off len, and RTA_OK ends the walk when the rest
    // cannot hold a whole attribute.
    for (auto* a = IFLA_RTA(ifi); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
        if (a->rta_type == IFLA_IFNAME) {
            li.name = attr_text(a);
        } else if (a->rta_type == IFLA_IFALIAS) {
            li.alias = attr_text(a);
        } else if (a->rta_type == IFLA_LINKINFO) {
            // The link info is a nest: its payload is a row of attributes with a remaining length
            // of its own.
            int il = int(RTA_PAYLOAD(a));
            for (auto* b = static_cast<const rtattr*>(RTA_DATA(a)); RTA_OK(b, il);
                 b = RTA_NEXT(b, il))
                if (b->rta_type == IFLA_INFO_KIND)
                    li.kind = attr_text(b);
        }
    }
    return li;
}

} // namespace

rtnl_request rtnl_request::link_msg(uint16_t type, int index, uint16_t flags) {
    rtnl_request r{};
    r.h.nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg));
    r.h.nlmsg_type = type;
    r.h.nlmsg_flags = flags;
    r.link.ifi_family = AF_UNSPEC;
    r.link.ifi_index = index;
    return r;
}

rtnl_request rtnl_request::addr_msg(uint16_t type, int index, uint16_t flags) {
    rtnl_request r{};
    // 16 + 8 = 24 bytes: the first attribute starts right behind ifaddrmsg, still inside the
    // union, because ifinfomsg is 8 bytes longer.
    r.h.nlmsg_len = NLMSG_LENGTH(sizeof(ifaddrmsg));
    r.h.nlmsg_type = type;
    r.h.nlmsg_flags = flags;
    r.addr.ifa_family = AF_INET;
    r.addr.ifa_index = uint32_t(index);
    return r;
}

// Writes at the aligned end of the message. Adding 5 bytes to a bare link message of 32 sets
// rta_len to 9 and nlmsg_len to 44: the attribute keeps its exact length, the message counts the
// padding.
rtattr* rtnl_request::add(uint16_t type, const void* data, size_t len) {
    auto* a = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(this) + NLMSG_ALIGN(h.nlmsg_len));
    a->rta_type = type;
    a->rta_len = uint16_t(RTA_LENGTH(len));
    if (len)
        std::memcpy(RTA_DATA(a), data, len);
    h.nlmsg_len = uint32_t(NLMSG_ALIGN(h.nlmsg_len) + RTA_ALIGN(a->rta_len));
    return a;
}

void rtnl_request::end_nest(rtattr* nest) {
    // The nest spans from its own header to the current end of the message, so it must be closed
    // before anything outside it is added. Opened at 32 and given one 12-byte attribute, it ends
    // at 48 and gets length 16.
    nest->rta_len =
        uint16_t(reinterpret_cast<char*>(this) + h.nlmsg_len - reinterpret_cast<char*>(nest));
}

bool rtnl_socket::open(int timeout_s) {
    unique_fd s(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (!s)
        return false;
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    if (::bind(s.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0)
        return false;
    // The time limit is all that keeps a lost answer from hanging the caller: no socket without it.
    timeval tv{timeout_s, 0};
    if (::setsockopt(s.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
        // Logging may change errno, which the caller reads after a false return.
        const int e = errno;
        log_printf("rtnl: cannot limit the wait for answers to %d s, errno %d\n", timeout_s, e);
        errno = e;
        return false;
    }
    // Assigned only once everything succeeded, so a failed open leaves m_fd as it was.
    m_fd = std::move(s);
    return true;
}

unique_fd rtnl_listen(uint32_t groups) {
    unique_fd s(::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (!s)
        return s;
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    sa.nl_groups = groups;
    if (::bind(s.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
        return unique_fd();
    return s;
}

void for_each_message(const char* buf, size_t len,
                      const std::function<void(const nlmsghdr&)>& each) {
    // NLMSG_NEXT also reduces len; a message cut off at the buffer's end is not passed on.
    for (auto* h = reinterpret_cast<const nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len))
        each(*h);
}

int rtnl_socket::exchange(rtnl_request& r, const std::function<bool(const nlmsghdr&, int&)>& answer) {
    r.h.nlmsg_flags |= NLM_F_REQUEST;
    // A fresh number for each request lets a late answer to an earlier, timed-out one be skipped.
    r.h.nlmsg_seq = ++m_seq;
    if (::send(m_fd.get(), &r, r.h.nlmsg_len, 0) < 0)
        return -errno;
    std::vector<char> buf(answer_bytes);
    for (;;) {
        // When the receive time limit passes, recv fails with EAGAIN and the caller gets -EAGAIN.
        ssize_t n = ::recv(m_fd.get(), buf.data(), buf.size(), 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -errno;
        }
        if (n == 0)
            return -EIO;
        // One buffer can hold many messages and a dump can take many buffers: receiving goes on
        // until answer returns true, and messages after that are ignored.
        bool done = false;
        int rc = 0;
        for_each_message(buf.data(), size_t(n), [&](const nlmsghdr& h) {
            if (!done && h.nlmsg_seq == r.h.nlmsg_seq)
                done = answer(h, rc);
        });
        if (done)
            return rc;
    }
}

int rtnl_socket::call(rtnl_request& r) {
    r.h.nlmsg_flags |= NLM_F_ACK;
    return exchange(r, [](const nlmsghdr& h, int& rc) {
        if (h.nlmsg_type != NLMSG_ERROR)
            return false;
        // An acknowledgement is an NLMSG_ERROR with error 0; a refusal carries a negative errno,
        // so the value is returned unchanged.
        rc = static_cast<const nlmsgerr*>(NLMSG_DATA(&h))->error;
        return true;
    });
}

int rtnl_socket::dump(rtnl_request& r, const std::function<void(const nlmsghdr&)>& each) {
    r.h.nlmsg_flags |= NLM_F_DUMP;
    return exchange(r, [&](const nlmsghdr& h, int& rc) {
        // rc is still 0 here, the result of a complete dump.
        if (h.nlmsg_type == NLMSG_DONE)
            return true;
        if (h.nlmsg_type == NLMSG_ERROR) {
            rc = static_cast<const nlmsgerr*>(NLMSG_DATA(&h))->error;
            return true;
        }
        each(h);
        return false;
    });
}

int dump_links(rtnl_socket& s, std::vector<link_info>& out) {
    out.clear();
    rtnl_request r = rtnl_request::link_msg(RTM_GETLINK, 0);
    return s.dump(r, [&](const nlmsghdr& h) {
        // The length check comes first because parse_link reads the ifinfomsg without one.
        if (h.nlmsg_type == RTM_NEWLINK && h.nlmsg_len >= NLMSG_LENGTH(sizeof(ifinfomsg)))
            out.push_back(parse_link(h));
    });
}

bool is_marked_tap(const link_info& li) {
    // Kind "tun" covers both tun and tap devices; the Ethernet type picks the taps.
    return li.alias == adapter_mark && li.kind == "tun" && li.type == ARPHRD_ETHER &&
           !li.name.empty();
}

int marked_taps(std::vector<link_info>& out) {
    out.clear();
    rtnl_socket s;
    if (!s.open(5))
        return -errno;
    // Collected apart from out, so a dump that fails halfway leaves out empty.
    std::vector<link_info> all;
    int rc = dump_links(s, all);
    if (rc < 0)
        return rc;
    for (auto& li : all)
        if (is_marked_tap(li))
            out.push_back(std::move(li));
    std::sort(out.begin(), out.end(),
              [](const link_info& a, const link_info& b) { return a.index < b.index; });
    return 0;
}

} // namespace tv::os
