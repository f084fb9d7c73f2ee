// Feeds server frames of every type to a session put into every state, with every link trust level.
#include "engine/session.h"
#include "foundation/log.h"
#include "tests/support/engine_fakes.h"

#include <cstddef>
#include <cstdint>

namespace tv {

// Puts the session straight into a state, as if the login had got there.
struct session_test_access {
    static void place(session& s, uint32_t st, uint8_t sub, uint32_t mode, bool keyed,
                      bool verified, io* link, std::unique_ptr<server_sa> csx) {
        s.state = st;
        s.substate = sub;
        s.io_mode = mode;
        s.m_link_keyed = keyed;
        s.m_server_verified = verified;
        s.m_io = link;
        s.m_csx = std::move(csx);
    }
};

namespace {

// The bottom of the link: takes every write, reports nothing.
class null_io : public self_deleting_io {
public:
    void open(io_sink*) override {}
    size_t write(std::string_view d) override { return d.size(); }
    void close() override { close_self(); }
    void pause_read() override {}
    void resume_read() override {}
};

class fuzz_session : public session {
public:
    using session::session;

protected:
    io* open_bottom_io(uint32_t, uint16_t) override { return new null_io; }
    void begin_lookup(const bytes&) override {}
    bool open_udp() override { return true; }
    bool read_local_addr(uint32_t& a, int&) override {
        a = 0x7f000001;
        return true;
    }
};

// The session and its fakes, made once: building a session (its tunnels, datagram path and peer
// tables) costs several times what most inputs do. Each input ends with go_offline(), which leaves
// the session as a user's log-off does; one that leaves it with a peer, a network or a state other
// than offline gets a new one for the next input.
struct world {
    test::fake_settings cfg;
    test::fake_keys keys;
    test::fake_tap tp;
    fuzz_session s{cfg, keys};
    world() { s.set_tap(&tp); }
    bool clean() {
        std::set<uint32_t> peers;
        std::set<bytes> networks;
        s.list_peers(peers);
        s.list_networks(networks);
        return s.state == st_offline && peers.empty() && networks.empty();
    }
};

} // namespace
} // namespace tv

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tv;
    static bool once = [] {
        fdl_init();
        log_set_file("");
        return true;
    }();
    (void)once;
    if (size < 2)
        return 0;
    static std::unique_ptr<world> w;
    if (!w)
        w = std::make_unique<world>();
    w->cfg.id = data[1] & 0x80 ? 7 : 0;
    fuzz_session& s = w->s;
    uint32_t st = 1 + data[0] % 14;
    uint8_t flags = data[1];
    session_test_access::place(s, st, flags & 1, (flags & 2) ? io_ssl : io_native, flags & 4,
                               flags & 8, new null_io, w->keys.new_server_sa());
    // The rest: frames of [u8 type][u8 length][payload], each delivered whole.
    size_t i = 2;
    while (i + 2 <= size) {
        uint8_t type = data[i];
        size_t n = data[i + 1];
        i += 2;
        if (n > size - i)
            n = size - i;
        bytes f = frame_from_message(bytes(1, char(type)) +
                                     bytes(reinterpret_cast<const char*>(data + i), n));
        seal_plain_frame(f);
        s.on_read(f);
        i += n;
    }
    s.go_offline();
    if (!w->clean())
        w.reset();
    return 0;
}
