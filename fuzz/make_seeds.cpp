// Writes the seeds that no one can write by hand: a server's side of a whole secure-channel
// handshake for ssl_io_fuzz (bound to the fixed random sequence and key pair of that target), and
// a service's answers up to the ready state for rpc_client_stream_fuzz. Run again after a change to
// either exchange: fuzz_make_seeds <fuzz/corpus folder>.
#include "engine/network.h"
#include "engine/peer.h"
#include "foundation/config.h"
#include "foundation/fdl.h"
#include "foundation/log.h"
#include "fuzz/fixed_random.h"
#include "fuzz/stream_feed.h"
#include "shell/rpc_session.h"
#include "tests/mediator/ssl_server.h"
#include "tests/shell/rpc_fake_engine.h"
#include "transport/ssl_io.h"

#include <cstdio>
#include <fstream>

namespace {

using namespace tv;

void write_seed(const std::string& dir, const char* name, std::string_view data) {
    std::ofstream out(dir + "/" + name, std::ios::binary | std::ios::trunc);
    out.write(data.data(), std::streamsize(data.size()));
    if (!out)
        std::fprintf(stderr, "cannot write %s/%s\n", dir.c_str(), name), std::exit(1);
}

// The client side as ssl_io_fuzz runs it.
struct fixed_owner : ssl_cb {
    bool offer_dh_key(const dh_params& group, bignum& x, bignum& y) override {
        x.from_bytes(bytes(32, '\x5A'));
        return dh_public(group, x, y);
    }
    void on_traffic_hash(const bytes&, const bytes&) override {}
};

struct quiet_sink : io_sink {
    bool ready = false;
    void on_ready() override { ready = true; }
    void on_read(bytes&) override {}
    void on_close() override {}
    void on_error(const char* tag, int32_t code) override {
        std::fprintf(stderr, "client failed: %s %d\n", tag, code), std::exit(1);
    }
};

// The server's stream of a whole handshake, then application data.
bytes server_stream() {
    fuzz::use_fixed_random();
    bytes to_server;
    auto* bottom = new fuzz::feed_io;
    bottom->written = &to_server;
    fixed_owner own;
    quiet_sink sink;
    ssl_io* ch = ssl_io_new(bottom, &own);
    ch->open(&sink);
    ch->on_ready();
    med::ssl_server server;
    bytes stream, app;
    while (!sink.ready) {
        if (to_server.empty() || !server.feed(to_server, app))
            std::fprintf(stderr, "handshake stalled\n"), std::exit(1);
        to_server.clear();
        const bytes out = server.take_out();
        stream += out;
        bottom->feed(out, {});
    }
    server.send("first application record");
    server.send(bytes(300, 'd'));
    stream += server.take_out();
    ch->close();
    return stream;
}

// What a service sends a new user interface: the handshake, the mirror's records, then events.
bytes service_stream() {
    fdl_init();
    test::fake_engine engine;
    peer& p = engine.add_peer(0x05010203);
    p.networks = {"lan"};
    p.state = ps_direct;
    p.status = "busy";
    engine.add_peer(0x05010204).networks = {"lan"};
    network& n = engine.add_network("lan");
    n.members = {0x05010203, 0x05010204};
    n.online_members = {0x05010203};
    n.welcome = "welcome";
    config cfg;
    cfg.identity = 0x05000001;
    cfg.nickname = "alice";
    cfg.srv_addr = "srv.example";
    cfg.lookup_peer_info(0x05010203, false).text = "bob";
    bytes out;
    auto* bottom = new fuzz::feed_io;
    bottom->written = &out;
    {
        rpc_session ses(engine, cfg, rpc::sender_rights::owner);
        ses.attach(bottom);
        bytes hello = rpc::encode(rpc::hello{}), sync = rpc::encode(rpc::sync_request{});
        ses.on_read(hello);
        ses.on_read(sync);
        if (ses.state() != rpc_session::synchronised)
            std::fprintf(stderr, "service not synchronised\n"), std::exit(1);
        // Events after the ready state.
        p.state = ps_refused;
        ses.on_peer_changed(&p);
        sys_message m;
        m.text1 = "[b]maintenance[/b] at https://example.com/";
        ses.on_server_message(m);
        bytes text("\x02hi", 3);
        msg_reader r(text);
        ses.on_message(&p, r, 0);
        ses.on_network_changed(&n);
        ses.on_member_unknown(&n, 0x05010299);
        ses.on_peer_removed(engine.get_peer(0x05010204));
        ses.on_peer_changed(nullptr);
        ses.on_result(1);
    }
    return out;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2)
        return std::fprintf(stderr, "usage: fuzz_make_seeds <corpus folder>\n"), 2;
    log_set_file("");
    const std::string dir = argv[1];
    const bytes ssl = server_stream();
    // No piece sizes: one feed; then pieces of 1 + 40 and 1 + 7 bytes.
    write_seed(dir + "/ssl_io_fuzz", "established", bytes(1, '\0') + ssl);
    write_seed(dir + "/ssl_io_fuzz", "established_in_pieces", bytes("\x02\x28\x07", 3) + ssl);
    const bytes rpc = service_stream();
    write_seed(dir + "/rpc_client_stream_fuzz", "ready_then_events", rpc);
    // Without the events: the ready state alone.
    write_seed(dir + "/rpc_client_stream_fuzz", "ready",
               rpc.substr(0, rpc.find(std::string_view("\x00\x00\x00\x02\x02\x01", 6)) + 6));
    std::printf("seeds written under %s\n", dir.c_str());
    return 0;
}
