// rtnetlink, shared by the adapter's owners: requests with attributes, a request socket that waits
// for the kernel's acknowledgement or walks a dump, the link dump and the mark that names the
// adapters.
#pragma once

#include "foundation/fd.h"

#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tv::os {

// The interface alias that marks the adapters Tervane owns: adaptctl sets it, the engine looks for
// it.
constexpr const char* adapter_mark = "tervane";

// One request: the header, a link or address message, room for attributes.
struct rtnl_request {
    nlmsghdr h;
    union {
        ifinfomsg link;
        ifaddrmsg addr;
    };
    char attrs[512];

    // A link request (RTM_*LINK) for the interface index (0: none); flags beyond NLM_F_REQUEST.
    static rtnl_request link_msg(uint16_t type, int index, uint16_t flags = 0);
    // An IPv4 address request (RTM_*ADDR) for the interface index (0: every interface).
    static rtnl_request addr_msg(uint16_t type, int index, uint16_t flags = 0);
    // Appends an attribute. A nest is opened with no data and closed with end_nest once its
    // attributes were added.
    rtattr* add(uint16_t type, const void* data, size_t len);
    void end_nest(rtattr* nest);
};

// A request socket of the calling thread's network namespace.
class rtnl_socket {
public:
    // Opens it; answers are waited for at most timeout_s seconds (the kernel answers at once: the
    // limit only keeps a broken socket from hanging its caller, so a socket whose limit cannot be
    // set is closed again). False with errno set on failure.
    bool open(int timeout_s);
    bool is_open() const { return bool(m_fd); }
    int fd() const { return m_fd.get(); }

    // Sends a request that expects an acknowledgement; 0 or the negative error.
    int call(rtnl_request& r);
    // Sends a dump request and calls each with every message of the answer; 0 or the negative
    // error.
    int dump(rtnl_request& r, const std::function<void(const nlmsghdr&)>& each);

private:
    // Sends the request and hands each message of the answer to answer, which returns true (with
    // the result in rc) once the answer is complete.
    int exchange(rtnl_request& r, const std::function<bool(const nlmsghdr&, int& rc)>& answer);

    unique_fd m_fd;
    uint32_t m_seq = 0;
};

// A non-blocking socket that receives the notifications of the groups (RTMGRP_*); empty with errno
// set on failure.
unique_fd rtnl_listen(uint32_t groups);

// Calls each with every whole message of one received buffer.
void for_each_message(const char* buf, size_t len, const std::function<void(const nlmsghdr&)>& each);

// What the link dump says about one interface.
struct link_info {
    int index = 0;
    unsigned type = 0;  // ARPHRD_*
    unsigned flags = 0; // IFF_*
    std::string name, alias, kind;
};

// Every interface of the namespace; 0 or the negative error.
int dump_links(rtnl_socket& s, std::vector<link_info>& out);
// An adapter: alias adapter_mark, link kind "tun", Ethernet type, a name.
bool is_marked_tap(const link_info& li);
// The adapters of the calling thread's namespace in ifindex order; 0 or the negative error.
int marked_taps(std::vector<link_info>& out);

} // namespace tv::os
