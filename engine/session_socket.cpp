// The bottom of the server link: a connecting TCP socket, its output queue and the obfuscation.
#include "engine/os/udp_os.h"
#include "engine/session.h"
#include "foundation/log.h"
#include "foundation/text.h"

#include "transport/buf_io.h"
#include "transport/obf_io.h"
#include "transport/sock_io.h"

namespace tv {

io* session::open_bottom_io(uint32_t addr, uint16_t port) {
    int err = 0;
    const char* stage = "";
    int fd = tcp_os_connect(addr, port, m_cfg.bind_to(), err, stage);
    if (fd < 0) {
        // The stage decides the error kind: failing to create the socket is a local error, which
        // classify_error() treats as fatal, while any later stage counts as a link error and may
        // be retried.
        if (std::string_view(stage) == "socket") {
            raise_error(34, err_local, uint32_t(err));
        } else {
            log_printf("connect to %s failed\n", ip_to_str(addr).c_str());
            raise_error(35, err_link, uint32_t(err));
        }
        return nullptr;
    }
    log_printf("connecting to %s (%d) ..\n", ip_to_str(addr).c_str(), err);
    log_printf("c2s: connecting to %s ...\n", ip_to_str(addr).c_str());
    m_sock_fd = fd;
    io* stack = buf_io_new(sock_io_new(fd), 0x40000);
    if (m_cfg.obfuscate())
        stack = obf_io_new(stack);
    return stack;
}

void session::begin_lookup(const bytes& name) { m_resolver.resolve_async(name.c_str(), this); }

// A null name is the cancel request. begin_lookup() never passes null, not even for an empty name.
void session::cancel_lookup() { m_resolver.resolve_async(nullptr, this); }

} // namespace tv
