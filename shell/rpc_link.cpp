// Opening the service link from the user interface's side, with a limit on every wait.
#include "shell/rpc_link.h"

#include "foundation/clock.h"
#include "foundation/fdl.h"
#include "foundation/log.h"
#include "foundation/text.h"
#include "shell/rpc_socket.h"

#include <cerrno>
#include <cstdio>

namespace tv {

const char* link_result_text(link_result r) {
    switch (r) {
    case link_result::ok:
        return "ok";
    case link_result::no_service:
        return "no service listens";
    case link_result::access_denied:
        return "access denied";
    case link_result::not_trusted:
        return "the listening end is not the service";
    case link_result::refused:
        return "the service refused this user";
    case link_result::no_answer:
        return "no answer";
    case link_result::failed:
        return "handshake failed";
    }
    return "?";
}

link_result rpc_open_link(const std::string& path, const std::set<uint32_t>& trusted_uids,
                          uint64_t limit_ms, unique_fd& out) {
    // The limit covers the connect and the greeting together.
    const uint64_t deadline = clock_ms() + limit_ms;
    unique_fd fd;
    for (;;) {
        fd = unique_fd(rpc_connect(path));
        if (fd)
            break;
        int err = errno;
        // The service's queue of new connections is full: it is busy, not gone.
        if (err == EAGAIN && clock_ms() < deadline) {
            fdl_wait(fdl_max_wait_ms, 0);
            continue;
        }
        log_printf("CreateFile(pipe) %d\n", err);
        if (err == EAGAIN)
            return link_result::no_answer;
        return err == EACCES || err == EPERM ? link_result::access_denied : link_result::no_service;
    }
    // Anyone may bind a socket where a stale one was; only the service is told anything.
    std::optional<uint32_t> server = rpc_peer_uid(fd.get());
    if (!server || trusted_uids.count(*server) == 0) {
        log_printf("rpc: the link's other end runs as uid %d, not the service\n",
                   server ? int(*server) : -1);
        return link_result::not_trusted;
    }
    if (!rpc_write_byte(fd.get(), 0))
        return link_result::no_answer;
    for (;;) {
        uint8_t b = 0;
        int got = rpc_read_byte(fd.get(), b);
        if (got < 0)
            return link_result::no_answer;
        if (got == 1) {
            log_printf("RpcHelo = %d\n", b);
            if (b != 0)
                return link_result::refused;
            out = std::move(fd);
            return link_result::ok;
        }
        if (clock_ms() >= deadline)
            return link_result::no_answer;
        fdl_wait(fdl_max_wait_ms, 0);
    }
}

std::set<uint32_t> trusted_service_uids(const std::string& profile_folder) {
    std::set<uint32_t> s{0};
    if (auto owner = owner_of_path(profile_folder))
        s.insert(*owner);
    return s;
}

} // namespace tv
