// TCP tunnel sockets the mediation server asks for: creation, connection, accepted connections,
// closing, and the length framing that carries a bound peer's datagrams.
#pragma once

#include "foundation/bytes.h"
#include "foundation/fdl.h"
#include "foundation/mutex.h"
#include "transport/io.h"
#include "transport/proxy_pipe.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace tv {

class msg_reader;
class tcp_tunnels;

// The largest frame a tunnel carries (a frame holds one protected datagram).
constexpr uint32_t tcp_max_frame = 65536;

// Tunnel socket states.
enum : uint8_t {
    tcp_link_created = 1,    // made, not connected yet
    tcp_link_connecting = 2, // connecting, or accepted and not ready yet
    tcp_link_ready = 3,      // connected: the only state that carries datagrams
    tcp_link_closed = 4,     // closed by the other end, failed, or given up by its peer
};

// How tunnel sockets reach their destination while the server connection runs through an HTTP
// proxy: the proxy, and the scheme and Basic credentials that got the server connection through.
struct tcp_proxy_route {
    uint32_t addr = 0; // host order
    uint16_t port = 0;
    uint8_t scheme = 1;
    std::string basic; // the text after "Basic "
};

// One TCP connection named (first, second): first chosen by the server, second by this client. A
// loop-1 object: its io runs there, and the table that owns it is changed only under loop 1's
// lock. The peer binding is changed under the tap lock as well (the packet thread reads it).
class tcp_link final : public io_sink, public proxy_cb {
public:
    tcp_link(tcp_tunnels& owner, uint32_t first_id, uint32_t second_id)
        : m_owner(owner), first(first_id), second(second_id) {}
    ~tcp_link() override;

    // Writes one protected datagram (length word first) as one frame. Loop 1.
    void send_frame(std::string_view wire);

    // io_sink, loop 1.
    void on_ready() override;
    void on_read(bytes& data) override;
    void on_close() override;
    void on_error(const char* tag, int32_t code) override;

    // proxy_cb, loop 1: answered from what the session gave when the connect began.
    void proxy_address(uint32_t& ip, uint16_t& port) override;
    void proxy_dest(std::string& host, uint16_t& port) override;
    uint8_t proxy_auth(uint8_t offered, uint8_t tried) override;
    void proxy_basic(std::string& text) override { text = proxy.basic; }
    void proxy_ntlm(std::string& text) override { text.clear(); }
    void proxy_local(uint32_t, uint16_t) override {}

    tcp_tunnels& m_owner;
    const uint32_t first, second;
    uint32_t listener = 0; // second id of the listener it was accepted on; 0: none
    bool accepted = false; // came from a listener (framed from the start)
    bool framed = false;
    std::atomic<uint8_t> state{tcp_link_created};
    io* top = nullptr; // the io stack, once there is one
    int fd = -1;       // the bare socket before that
    uint32_t remote_addr = 0;
    uint16_t remote_port = 0;
    std::atomic<uint32_t> peer_id{0}; // the peer it carries; 0: unbound
    // A round-trip test: the value sent (the echo id), the other value taken back besides it (the
    // probe id), what came back so far, and when the connection was ready (0: not a test).
    uint32_t echo_value = 0;
    uint32_t expected_back = 0;
    uint64_t rtt_start = 0;
    bool rtt = false;
    bytes rtt_got;
    // Through the proxy: the route and the destination named in CONNECT.
    bool via_proxy = false;
    tcp_proxy_route proxy;
    std::string proxy_dest_host;
    uint16_t proxy_dest_port = 0;
};

// What the tunnel sockets need from their owner.
class tcp_tunnels_host {
public:
    virtual ~tcp_tunnels_host() = default;
    // A message to the server (loop 0).
    virtual void tt_send_server(const bytes& msg) = 0;
    // The local address of the server connection, where tunnel sockets bind (loop 0).
    virtual uint32_t tt_local_addr() = 0;
    // One frame from a link bound to a peer (loop 1, loop 1's lock held).
    virtual void tt_frame(tcp_link& l, bytes& frame) = 0;
    // A link about to be destroyed still carries this peer: the peer loses it, and unless the
    // server connection is going away the server is asked for the pair again (loop 0, loop 1's
    // lock held, tap lock not held).
    virtual void tt_unbind(uint32_t peer_id, tcp_link& l, bool ask_again) = 0;
    // Loop 1 has findings for loop 0.
    virtual void tt_wake() = 0;
    // Whether the server connection runs through an HTTP proxy, and how to reach it (loop 0).
    virtual bool tt_proxy(tcp_proxy_route&) { return false; }
    // The port listening sockets take first (FixTcpPort with TcpPort); 0: any (loop 0).
    virtual uint16_t tt_listen_port() { return 0; }
};

// The session's tunnel sockets. Loop 0 runs the server's commands and drains what loop 1 found;
// both hold loop 1's lock while they touch the tables, so a link is never destroyed under a running
// callback of its own.
class tcp_tunnels {
public:
    explicit tcp_tunnels(tcp_tunnels_host& host);
    ~tcp_tunnels();
    tcp_tunnels(const tcp_tunnels&) = delete;
    tcp_tunnels& operator=(const tcp_tunnels&) = delete;

    // Messages 49 to 52 (reader after the type byte); each answers the server. Throw parser::err
    // when malformed. Loop 0, tap lock not held.
    void on_create(msg_reader& r);
    void on_connect(msg_reader& r);
    void on_accept(msg_reader& r);
    void on_close(msg_reader& r);
    // Message 53: a TCP round-trip test to each item's address; each answer that comes back right
    // is reported with message 54.
    void on_echo_request(msg_reader& r);

    // A ready link of the client table not bound to a peer, or null. Loop 1's lock held.
    tcp_link* pending(uint32_t first, uint32_t second);
    // Prepares a link for a peer's datagrams: the relay's SPI preamble (relayed only), then the
    // framing. Loop 1's lock held.
    void frame_for_peer(tcp_link& l, bool relayed, uint32_t remote_spi);

    // Loop 0: sends the answers loop 1 produced and returns the peers whose links closed.
    std::vector<std::pair<uint32_t, tcp_link*>> drain();
    // Loop 0, after the peers of closed links lost them: destroys every closed link of the client
    // table that no peer holds any more. Tap lock not held.
    void delay_close();
    // Destroys every socket (the session's server connection is gone). Loop 0, tap lock not held.
    void shutdown();

    size_t client_count() const { return m_clients.size(); }
    size_t server_count() const { return m_servers.size(); }

    // Loop 1 (link callbacks).
    void link_ready(tcp_link& l);
    void link_down(tcp_link& l, const char* what, const char* tag, int32_t code);
    void link_frame(tcp_link& l, bytes& data) { m_h.tt_frame(l, data); }
    void link_rtt(tcp_link& l, bytes& data);

private:
    using key = std::pair<uint32_t, uint32_t>;
    struct listener;

    void post(bytes msg);
    void destroy(std::unique_ptr<tcp_link> l, bool ask_again = true); // loop 1's lock held
    void accept_on(listener& ls);
    uint32_t next_id(); // loop 1's lock held

    tcp_tunnels_host& m_h;
    std::map<key, std::unique_ptr<tcp_link>> m_clients;
    std::map<key, std::unique_ptr<listener>> m_servers;
    uint32_t m_next = 0;

    mutex m_out_lock; // guards the lists loop 1 fills
    std::vector<bytes> m_out TV_GUARDED_BY(m_out_lock);
    std::vector<std::pair<uint32_t, tcp_link*>> m_lost TV_GUARDED_BY(m_out_lock);
    // round-trip tests over, destroyed by drain()
    std::vector<tcp_link*> m_rtt_done TV_GUARDED_BY(m_out_lock);
};

} // namespace tv
