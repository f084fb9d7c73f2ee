// tervane-rpc-probe: connects to the running service's link as the user interface does (through
// the same client object the window uses), and prints the state, the networks and the peers.
//   tervane-rpc-probe [--path SOCKET] [--limit-ms N] [--watch] [--create NAME PASSWORD]...
//                     [--join NAME PASSWORD ASK]...
// --create and --join send those requests as the window's network menu does (ASK 1: ask the
// owner's approval), each waiting for the server's answer ("result N"), before the view is printed.
// --watch stays connected and prints one "event ..." line per notification, until the link ends;
// then it prints "end <reason>" and the view as it last stood.
// Exit codes: 0 ready (with --watch: the link ended), 2 no service, 3 access denied, 4 not the
// service, 5 refused, 6 no answer, 7 handshake failed, 8 a request got no answer, 1 usage.
#include "engine/network.h"
#include "engine/peer.h"
#include "foundation/clock.h"
#include "foundation/config_registry.h"
#include "foundation/fdl.h"
#include "foundation/registry.h"
#include "foundation/text.h"
#include "shell/rpc_client.h"
#include "shell/rpc_link.h"
#include "shell/rpc_server.h"
#include "transport/buf_io.h"
#include "transport/file_io.h"
#include "transport/frame_io.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace tv;

namespace {

// Prints every listener call as one line, flushed, so that a script can wait for it.
class printing_listener final : public ses_cb, public result_cb {
public:
    explicit printing_listener(rpc_client& c) : m_c(c) {}
    bool ended = false;

    void on_state_changed() override { line("state %u.%u", m_c.state, m_c.substate); }
    void on_session_error(uint32_t kind, uint32_t code, uint8_t retryable) override {
        line("session_error %u %u %u", kind, code, retryable);
    }
    bool on_tap_timeout() override {
        line("tap_timeout");
        return false;
    }
    void on_peer_added(peer* p) override { peer_line("peer_added", p); }
    void on_peer_changed(peer* p) override {
        if (p == nullptr)
            line("peer_changed all");
        else
            peer_line("peer_changed", p);
    }
    void on_peer_removed(peer* p) override { peer_line("peer_removed", p); }
    void on_network_added(network* n) override { network_line("network_added", n); }
    void on_network_changed(network* n) override { network_line("network_changed", n); }
    void on_network_removed(network* n) override { network_line("network_removed", n); }
    void on_member_unknown(network* n, uint32_t id) override {
        line("join_request %s %s", text(n->name).c_str(), ip_to_str(id).c_str());
    }
    void on_server_message(const sys_message& m) override { line("server_message %u", m.kind); }
    void on_message(peer* p, msg_reader& r, uint32_t) override {
        line("message %s %u bytes", ip_to_str(p->id).c_str(), r.remaining());
    }
    void on_peer_payload(peer* p, msg_reader& r, uint32_t way) override {
        line("peer_message %s %u bytes way %u", ip_to_str(p->id).c_str(), r.remaining(), way);
    }
    uint32_t on_close_gui() override {
        ended = true;
        return 0;
    }
    void on_result(uint8_t code) override {
        ++results;
        line("result %u", code);
    }
    uint64_t results = 0;

private:
    static std::string text(std::string_view s) {
        std::string out(s.substr(0, 64));
        for (char& c : out)
            if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f)
                c = '?';
        return out;
    }
    __attribute__((format(printf, 2, 3))) void line(const char* fmt, ...) {
        std::printf("event ");
        va_list ap;
        va_start(ap, fmt);
        std::vprintf(fmt, ap);
        va_end(ap);
        std::printf("\n");
        std::fflush(stdout);
    }
    void peer_line(const char* what, peer* p) {
        line("%s %s state %u", what, ip_to_str(p->id).c_str(), p->state);
    }
    void network_line(const char* what, network* n) {
        line("%s %s members %zu online-members %zu", what, text(n->name).c_str(), n->members.size(),
             n->online_members.size());
    }
    rpc_client& m_c;
};

} // namespace

int main(int argc, char** argv) {
    std::string path = rpc_server::socket_path();
    uint64_t limit = 15000;
    bool watch = false;
    struct network_op {
        bool create;
        std::string name, password;
        uint8_t ask;
    };
    std::vector<network_op> ops;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--create" && i + 2 < argc) {
            ops.push_back({true, argv[i + 1], argv[i + 2], 0});
            i += 2;
        } else if (a == "--join" && i + 3 < argc) {
            ops.push_back({false, argv[i + 1], argv[i + 2], uint8_t(std::atoi(argv[i + 3]) != 0)});
            i += 3;
        } else if (a == "--path" && i + 1 < argc)
            path = argv[++i];
        else if (a == "--limit-ms" && i + 1 < argc)
            limit = std::strtoull(argv[++i], nullptr, 10);
        else if (a == "--watch")
            watch = true;
        else {
            std::fprintf(stderr,
                         "usage: tervane-rpc-probe [--path SOCKET] [--limit-ms N] [--watch] "
                         "[--create NAME PASSWORD]... [--join NAME PASSWORD ASK]...\n");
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
    rpc_client client;
    if (!client.init(
            frame_io_new(buf_io_new(file_io_new(fd.release()), 0x100000), 0x100000, false))) {
        std::fprintf(stderr, "tervane-rpc-probe: handshake failed: %s %d\n",
                     client.failure().c_str(), client.failure_code());
        return 7;
    }
    printing_listener events(client);
    client.set_result_cb(&events);
    for (const network_op& op : ops) {
        const uint64_t results = events.results;
        if (op.create)
            client.create_network(op.name, op.password);
        else
            client.join_network(op.name, op.password, op.ask);
        const uint64_t start = clock_ms();
        while (events.results == results && client.state_no() == rpc_client::ready &&
               clock_ms() - start < limit)
            fdl_wait(fdl_max_wait_ms, 0);
        if (events.results == results) {
            std::fprintf(stderr, "tervane-rpc-probe: no answer to the request for %s\n",
                         op.name.c_str());
            return 8;
        }
    }
    std::fputs(describe_client(client).c_str(), stdout);
    if (!watch)
        return 0;
    std::printf("watching\n");
    std::fflush(stdout);
    client.set_ses_cb(&events);
    while (!events.ended)
        fdl_wait(fdl_max_wait_ms, 0);
    std::printf("end %s\n", client.failure().c_str());
    std::fputs(describe_client(client).c_str(), stdout);
    return 0;
}
