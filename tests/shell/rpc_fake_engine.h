// A stand-in for the engine's control interface that records every call, with peers and networks
// a test puts in, and a client end of the link that a test drives frame by frame.
#pragma once

#include "engine/network.h"
#include "engine/peer.h"
#include "engine/session_api.h"
#include "foundation/fdl.h"
#include "shell/rpc_message.h"
#include "tests/support/run_loop.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace tv::test {

// Gives tests both sides of the link without a real engine behind it. Commands arriving through
// session_api become text lines in calls, while lookups answer from peers and networks, which a
// test fills through add_peer and add_network. On the client side, send writes bytes to a socket,
// pump gathers whatever has arrived into m_in, and take cuts whole frames from it. next and
// wait_closed repeat pump while loop 0 runs, so an end served by that loop can make progress on
// the same thread.
inline std::string hex_of(const bytes& b) {
    static const char* d = "0123456789ABCDEF";
    std::string s;
    // Unsigned, so a byte of 0x80 or more can't give a negative index: 0xA5 gives d[10] and d[5],
    // "A5".
    for (unsigned char c : b) {
        s += d[c >> 4];
        s += d[c & 15];
    }
    return s;
}

class fake_engine final : public session_api {
public:
    std::vector<std::string> calls;
    // Starts at a shared do-nothing listener, so close_gui can call through it before a test
    // installs one.
    ses_cb* cb = &no_ses_cb();
    result_cb* rcb = &no_result_cb();
    std::map<uint32_t, std::unique_ptr<peer>> peers;
    std::map<bytes, std::unique_ptr<network>> networks;
    uint32_t flags = 0x1A3004;

    void rec(std::string s) { calls.push_back(std::move(s)); }
    // Widens a uint8_t to a number, so start(1) is recorded as "start 1" and not as a raw
    // character.
    static std::string n(uint32_t v) { return std::to_string(v); }

    // Null puts the do-nothing listener back, which keeps cb callable.
    void set_ses_cb(ses_cb* c) override { cb = c != nullptr ? c : &no_ses_cb(); }
    void set_result_cb(result_cb* c) override { rcb = c != nullptr ? c : &no_result_cb(); }
    result_cb& result_listener() override { return *rcb; }
    void start(uint8_t f) override { rec("start " + n(f)); }
    void go_online() override { rec("go_online"); }
    void reconnect(uint32_t d) override { rec("reconnect " + n(d)); }
    void go_offline() override { rec("go_offline"); }
    uint32_t close_gui() override {
        // Recorded before the callback runs, so this line precedes any that the callback causes.
        // The callback's answer is the result.
        rec("close_gui");
        return cb->on_close_gui();
    }
    void create_network(const bytes& a, const bytes& b) override {
        // Arguments go in raw, parted by single spaces: "n1" and "pw!" give "create_network n1
        // pw!", and an empty last one leaves a trailing space.
        rec("create_network " + a + " " + b);
    }
    void change_network(const bytes& a, const bytes& b) override {
        rec("change_network " + a + " " + b);
    }
    void join_network(const bytes& a, const bytes& b, uint8_t f) override {
        rec("join_network " + a + " " + b + " " + n(f));
    }
    void send_netop(const bytes& a, uint8_t f) override { rec("send_netop " + a + " " + n(f)); }
    void query_network(const bytes& a) override { rec("query_network " + a); }
    void req_nickname(uint32_t id) override { rec("req_nickname " + n(id)); }
    void req_public_key(uint32_t id) override { rec("req_public_key " + n(id)); }
    void reset_peer(uint32_t id) override { rec("reset_peer " + n(id)); }
    void resolve_ghost(uint32_t id) override { rec("resolve_ghost " + n(id)); }
    void set_peer_flag(uint32_t id, uint8_t v) override {
        rec("set_peer_flag " + n(id) + " " + n(v));
        // As the engine: the record keeps the block.
        if (peer* p = get_peer(id))
            p->blocked = v;
    }
    bool get_peer_traffic(uint32_t, traffic_block&, traffic_block&, uint32_t) override {
        return false;
    }
    uint32_t get_flags() override { return flags; }
    void change_info(const bytes& p) override { rec("change_info " + p); }
    void set_own_bits() override { rec("set_own_bits"); }
    void set_status_text() override { rec("set_status_text"); }
    void confirm_join(const bytes& a, uint8_t f) override { rec("confirm_join " + a + " " + n(f)); }
    void enqueue_rim(uint32_t id, const bytes& t) override {
        rec("enqueue_rim " + n(id) + " " + t);
    }
    void queue_peer_message(uint32_t id, const bytes& t) override {
        rec("queue_peer_message " + n(id) + " " + t);
    }
    void send_via_server(uint32_t id, const bytes& t) override {
        rec("send_via_server " + n(id) + " " + t);
    }
    bool any_peer_ghost() override { return false; }
    bool any_peer_in_state_6() override { return false; }
    bool any_peer_in_state_4() override { return false; }
    bool any_network_marked() override { return false; }
    bool is_network(const network*) override { return false; }
    // Adds to out without clearing it, and leaves no line in calls.
    void list_peers(std::set<uint32_t>& out) override {
        for (auto& [id, p] : peers)
            out.insert(id);
    }
    void list_networks(std::set<bytes>& out) override {
        for (auto& [name, nw] : networks)
            out.insert(name);
    }
    // The map keeps ownership; the pointer holds until that id's entry is replaced or removed.
    peer* get_peer(uint32_t id) override {
        auto it = peers.find(id);
        return it == peers.end() ? nullptr : it->second.get();
    }
    network* get_network(const bytes& name) override {
        auto it = networks.find(name);
        return it == networks.end() ? nullptr : it->second.get();
    }
    // Neither this nor set_peer_field leaves a record or changes anything.
    void set_network_field(const bytes&, uint32_t) override {}
    void set_peer_field(uint32_t, uint32_t) override {}
    bool busy = false; // the server link's queue is past its mark
    bool server_link_busy() override { return busy; }

    peer& add_peer(uint32_t id) {
        auto p = std::make_unique<peer>();
        p->id = id;
        // Taken before the move, which leaves p null. The reference survives later additions under
        // other ids, but adding the same id again destroys this peer.
        peer& r = *p;
        peers[id] = std::move(p);
        return r;
    }
    network& add_network(const bytes& name) {
        auto nw = std::make_unique<network>(name);
        network& r = *nw;
        networks[name] = std::move(nw);
        return r;
    }
};

// The user interface's end of a link, driven by hand: writes frames, and reads whole frames while
// loop 0 runs.
class link_client {
public:
    // Takes over the descriptor and closes it on destruction; a negative one is left alone.
    explicit link_client(int fd) : m_fd(fd) {}
    ~link_client() {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    // A copy would close the same descriptor twice.
    link_client(const link_client&) = delete;
    link_client& operator=(const link_client&) = delete;

    int fd() const { return m_fd; }
    void send(const bytes& b) {
        // MSG_NOSIGNAL turns a write to a closed end into a failed check instead of a SIGPIPE that
        // kills the test process. A short write fails too.
        ASSERT_EQ(::send(m_fd, b.data(), b.size(), MSG_NOSIGNAL), ssize_t(b.size()));
    }

    // Reads what is there without waiting; false once the other end has closed.
    bool pump() {
        char buf[4096];
        for (;;) {
            // Must not block: the thread waiting here may be the one that has to run loop 0 for
            // the other end to answer.
            ssize_t n = recv(m_fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) {
                m_in.append(buf, size_t(n));
                continue;
            }
            // Zero means the other end closed. With nothing waiting, recv gives -1 and m_closed
            // stays as it was.
            if (n == 0)
                m_closed = true;
            return !m_closed;
        }
    }
    // The next whole frame, running loop 0 until it is there; nullopt when the link closed first.
    std::optional<bytes> next() {
        std::optional<bytes> f;
        run_until([&] {
            pump();
            // Tried before the closed check, so a frame that arrived just ahead of the close is
            // still returned.
            f = take();
            return f.has_value() || m_closed;
        });
        return f;
    }
    // Runs loop 0 until the other end has closed; false if it never did.
    bool wait_closed() {
        return run_until([&] {
            pump();
            return m_closed;
        });
    }
    bool closed() const { return m_closed; }
    // Frames that are complete now, without running the loop.
    std::optional<bytes> take() {
        // The length word itself may arrive in parts.
        if (m_in.size() < 4)
            return std::nullopt;
        // The length leaves out its own four bytes: 00000002 01 03 has len 2 and is a frame of 6
        // bytes.
        size_t len = load_be32(m_in.data());
        if (m_in.size() < 4 + len)
            return std::nullopt;
        // The frame keeps its length word, as the message decoders expect. Bytes after it stay in
        // m_in for the next call.
        bytes f = m_in.substr(0, 4 + len);
        m_in.erase(0, 4 + len);
        return f;
    }
    // The live buffer of bytes not yet taken; changing it changes what take sees.
    bytes& raw() { return m_in; }

private:
    int m_fd;
    bytes m_in;
    bool m_closed = false;
};

} // namespace tv::test
