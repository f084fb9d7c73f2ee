// Drives the user interface's end of the link over a stream of arbitrary messages from the service:
// the input is a sequence of framed messages (length word, opcode, fields) as the framing layer
// hands them over. The mirror must stay consistent and every record the window is handed must be
// alive while it holds it.
#include "engine/network.h"
#include "engine/peer.h"
#include "foundation/fdl.h"
#include "shell/rpc_client.h"

#include <cstddef>
#include <cstdint>

namespace {

using namespace tv;

// A window that reads every record it is handed, so that a record freed too early shows up under
// the sanitizers.
struct touching_window final : ses_cb, result_cb {
    rpc_client* c = nullptr;
    uint64_t sum = 0;
    void peer_seen(peer* p) {
        if (p == nullptr || c->get_peer(p->id) != p)
            __builtin_trap();
        sum += p->id + p->state + p->status.size() + p->networks.size();
    }
    void network_seen(network* n) {
        if (n == nullptr || !c->is_network(n) || c->get_network(n->name) != n)
            __builtin_trap();
        sum += n->members.size() + n->name.size();
    }
    void on_peer_added(peer* p) override { peer_seen(p); }
    void on_peer_changed(peer* p) override {
        if (p != nullptr)
            peer_seen(p);
    }
    void on_peer_removed(peer* p) override { peer_seen(p); }
    void on_network_added(network* n) override { network_seen(n); }
    void on_network_changed(network* n) override { network_seen(n); }
    void on_network_removed(network* n) override { network_seen(n); }
    void on_member_unknown(network* n, uint32_t) override { network_seen(n); }
    void on_message(peer* p, msg_reader& r, uint32_t) override {
        peer_seen(p);
        sum += r.remaining();
    }
    void on_peer_payload(peer* p, msg_reader& r, uint32_t) override {
        peer_seen(p);
        sum += r.remaining();
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fdl_init();
    {
        rpc_client client;
        touching_window w;
        w.c = &client;
        client.set_ses_cb(&w);
        client.set_result_cb(&w);
        std::string_view in(reinterpret_cast<const char*>(data), size);
        while (in.size() >= 4 && client.state_no() != rpc_client::failed) {
            uint32_t len = load_be32(in.data());
            if (len > in.size() - 4)
                break;
            bytes msg(in.substr(0, 4 + len));
            in.remove_prefix(4 + len);
            client.on_read(msg);
        }
        // The queries answer from a mirror that holds what it lists.
        std::set<uint32_t> ids;
        client.list_peers(ids);
        for (uint32_t id : ids)
            if (client.get_peer(id) == nullptr || client.get_peer(id)->id != id)
                __builtin_trap();
        std::set<bytes> names;
        client.list_networks(names);
        for (const bytes& n : names)
            if (client.get_network(n) == nullptr || client.get_network(n)->name != n)
                __builtin_trap();
        client.any_network_marked();
        client.any_peer_ghost();
        client.flush_save();
    }
    fdl_wait(0, 0); // work the client posted finds it gone
    return 0;
}
