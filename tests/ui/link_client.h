// The user interface's end of a service's link, opened on the service's socket as the program
// opens it, for the tests that drive real services.
#pragma once

#include "foundation/fd.h"
#include "shell/rpc_client.h"
#include "shell/rpc_link.h"
#include "transport/buf_io.h"
#include "transport/file_io.h"
#include "transport/frame_io.h"

#include <memory>
#include <string>

namespace tv::test {

// The initialised link client, or null when the socket cannot be opened or the service refuses.
inline std::unique_ptr<rpc_client> open_link_client(const std::string& path) {
    unique_fd fd;
    if (rpc_open_link(path, {0}, 15000, fd) != link_result::ok)
        return nullptr;
    auto link = std::make_unique<rpc_client>();
    if (!link->init(frame_io_new(buf_io_new(file_io_new(fd.release()), 0x100000), 0x100000, false)))
        return nullptr;
    return link;
}

} // namespace tv::test
