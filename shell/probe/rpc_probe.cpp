// tervane-rpc-probe: connects to the running service's link as a user interface would, runs the
// handshake and prints what the service reports (identity, state, peers, networks).
//   tervane-rpc-probe [--path SOCKET] [--limit-ms N]
// Exit codes: 0 ready, 2 no service, 3 access denied, 4 not the service, 5 refused, 6 no answer,
// 7 handshake failed, 1 usage.
#include "foundation/config_registry.h"
#include "foundation/fdl.h"
#include "foundation/registry.h"
#include "shell/rpc_link.h"
#include "shell/rpc_server.h"
#include "transport/buf_io.h"
#include "transport/file_io.h"
#include "transport/frame_io.h"

#include <cstdio>
#include <cstdlib>
#include <string>

using namespace tv;

int main(int argc, char** argv) {
    std::string path = rpc_server::socket_path();
    uint64_t limit = 15000;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--path" && i + 1 < argc)
            path = argv[++i];
        else if (a == "--limit-ms" && i + 1 < argc)
            limit = std::strtoull(argv[++i], nullptr, 10);
        else {
            std::fprintf(stderr, "usage: tervane-rpc-probe [--path SOCKET] [--limit-ms N]\n");
            return 1;
        }
    }
    fdl_init();
    std::string profile;
    RegReadStr(reg_root::local_machine, vendor_key, "Profile", profile);
    unique_fd fd;
    link_result r = rpc_open_link(path, trusted_service_uids(profile), limit, fd);
    if (r != link_result::ok) {
        std::fprintf(stderr, "tervane-rpc-probe: %s: %s\n", path.c_str(), link_result_text(r));
        switch (r) {
        case link_result::no_service:
            return 2;
        case link_result::access_denied:
            return 3;
        case link_result::not_trusted:
            return 4;
        case link_result::refused:
            return 5;
        default:
            return 6;
        }
    }
    rpc_handshake h;
    if (!h.run(frame_io_new(buf_io_new(file_io_new(fd.release()), 0x100000), 0x100000, false),
               limit)) {
        std::fprintf(stderr, "tervane-rpc-probe: handshake failed: %s %d\n", h.failure().c_str(),
                     h.failure_code());
        return 7;
    }
    std::fputs(describe_link(h).c_str(), stdout);
    return 0;
}
