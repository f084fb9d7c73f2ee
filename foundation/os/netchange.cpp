// The address and route change watcher over an rtnetlink socket.
#include "foundation/fdl.h"
#include "foundation/log.h"
#include "foundation/os/rtnl.h"

#include <cerrno>
#include <sys/socket.h>

namespace tv {

// Turns kernel notices about IPv4 addresses and routes into calls on the owner. start subscribes a
// socket and registers it with the fdl loop, on_event drains it when readable, and the destructor
// takes the entry out of the loop before the members go.
netchange_watcher::~netchange_watcher() { fdl_remove(m_entry); }

bool netchange_watcher::start() {
    unique_fd s = os::rtnl_listen(RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE);
    if (!s) {
        log_printf("netchange: socket failed, errno %d\n", errno);
        return false;
    }
    // The old entry leaves the loop before m_sock is replaced. Since the new socket is already
    // open, a failure above keeps an earlier watch running.
    fdl_remove(m_entry);
    m_sock = std::move(s);
    m_entry.handler = this;
    m_entry.loop = 0;
    m_entry.socket = m_sock.get();
    m_entry.interest = fdl_readable;
    return fdl_add(m_entry) == 0;
}

void netchange_watcher::on_event(fdl_entry&, uint32_t bits) {
    if (!(bits & fdl_readable))
        return;
    // Changes are only noted while draining, so a burst of 50 route messages ends in one
    // on_route_change.
    bool addr = false, route = false;
    alignas(nlmsghdr) char buf[16384];
    for (;;) {
        ssize_t n = ::recv(m_sock.get(), buf, sizeof buf, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == ENOBUFS) {
                // Notifications were lost: anything may have changed.
                addr = route = true;
                continue;
            }
            break; // EAGAIN: drained
        }
        if (n == 0)
            break;
        os::for_each_message(buf, static_cast<size_t>(n), [&](const nlmsghdr& h) {
            switch (h.nlmsg_type) {
            case RTM_NEWADDR:
            case RTM_DELADDR:
                addr = true;
                break;
            case RTM_NEWROUTE:
            case RTM_DELROUTE:
                route = true;
                break;
            default:
                break;
            }
        });
    }
    if (addr && m_owner != nullptr)
        m_owner->on_addr_change();
    if (route && m_owner != nullptr)
        m_owner->on_route_change();
}

bool watch_net_changes(netchange_cb* owner) {
    static netchange_watcher* w = nullptr; // process-wide, never destroyed
    // Only the first call's owner is kept; later calls just restart the same watcher.
    if (w == nullptr)
        w = new netchange_watcher(owner);
    return w->start();
}

} // namespace tv
