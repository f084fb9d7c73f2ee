// Drives the service's end of the link over an arbitrary stream from a user interface, in varied
// piece sizes, as an owner of the profile or as another user, with the server link busy or not.
// A sender without the rights must leave the settings that widen access or change the server as
// they were; whatever the stream, the service writes whole frames, the mirror's records only after
// the configuration record, and no file outside the configuration folder.
#include "foundation/config.h"
#include "foundation/log.h"
#include "fuzz/stream_feed.h"
#include "shell/rpc_session.h"
#include "tests/shell/rpc_fake_engine.h"
#include "transport/frame_io.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>

namespace {

using namespace tv;

// A private folder for the process, memory-backed where possible; removed when it ends.
struct fuzz_root {
    std::string path;
    fuzz_root() {
        std::error_code ec;
        const std::filesystem::path base = std::filesystem::is_directory("/dev/shm", ec)
                                               ? std::filesystem::path("/dev/shm")
                                               : std::filesystem::temp_directory_path();
        std::string t = (base / "rpc-session-fuzz-XXXXXX").string();
        if (::mkdtemp(t.data()) == nullptr)
            std::abort();
        path = t;
    }
    ~fuzz_root() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

struct owner_settings {
    bytes server_key;
    std::string srv_addr, srv_ssl_addr;
    uint16_t srv_port, srv_ssl_port;
    bool gui_anyone;
    std::set<std::u16string> gui_user;
    std::string gui_perm_file;
    explicit owner_settings(const config& c)
        : server_key(c.server_key), srv_addr(c.srv_addr), srv_ssl_addr(c.srv_ssl_addr),
          srv_port(c.srv_port), srv_ssl_port(c.srv_ssl_port), gui_anyone(c.gui_anyone),
          gui_user(c.gui_user), gui_perm_file(c.gui_perm_file) {}
    bool operator==(const owner_settings&) const = default;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzz_root root;
    static bool once = [] {
        fdl_init();
        log_set_file("");
        return true;
    }();
    (void)once;
    if (size == 0)
        return 0;
    const uint8_t flags = data[0];
    std::string_view sizes, stream;
    fuzz::split_input(data + 1, size - 1, sizes, stream);

    test::fake_engine engine;
    engine.add_peer(0x05010203).networks = {"n1"};
    engine.add_network("n1").members = {0x05010203};
    engine.busy = flags & 2;
    config cfg;
    cfg.config_folder = root.path + "/Tervane";
    cfg.identity = 0x05000001;
    cfg.nickname = "svc";
    cfg.server_key = bytes("\x00\x01k\x01\x03", 5);
    cfg.gui_anyone = false;
    const owner_settings before(cfg);
    const rpc::sender_rights rights = flags & 1 ? rpc::sender_rights::owner : rpc::sender_rights::user;
    bytes written;
    {
        rpc_session ses(engine, cfg, rights);
        auto* bottom = new fuzz::feed_io;
        bottom->written = &written;
        ses.attach(frame_io_new(bottom, rpc::max_message, false));
        bottom->feed(stream, sizes); // an error closes the stack: the bottom is not touched after
        engine.busy = false;
        fdl_wait(0, 0); // held requests are served
    }
    if (rights == rpc::sender_rights::user && !(owner_settings(cfg) == before))
        __builtin_trap();
    // Whole frames; before the configuration record only the answers and notices that go out
    // unsynchronised (the records of the mirror come after it).
    std::string_view out = written;
    bool synced = false;
    while (!out.empty()) {
        if (out.size() < 5 || load_be32(out.data()) > out.size() - 4 || load_be32(out.data()) == 0)
            __builtin_trap();
        switch (uint8_t(out[4])) {
        case rpc::op_config:
            synced = true;
            break;
        case rpc::op_hello:
        case rpc::op_server_message:
        case rpc::op_message:
        case rpc::op_peer_message:
        case rpc::op_close:
        case rpc::op_result:
            break;
        default:
            if (!synced)
                __builtin_trap();
        }
        out.remove_prefix(4 + load_be32(out.data()));
    }
    for (const auto& e : std::filesystem::directory_iterator(root.path))
        if (e.path().filename() != "Tervane")
            __builtin_trap(); // a request wrote beside the configuration folder
    return 0;
}
