// A stream through an HTTP proxy: CONNECT, optional Basic authentication, then transparent.
#pragma once

#include <string>

#include "transport/io.h"

namespace tv {

// What a proxy pipe asks its owner (the session, a TCP tunnel socket). Called on the pipe's loop.
class proxy_cb {
public:
    virtual ~proxy_cb() = default;
    // Where the proxy listens (IPv4 address and port, host order).
    virtual void proxy_address(uint32_t& ip, uint16_t& port) = 0;
    // The destination to put into CONNECT.
    virtual void proxy_dest(std::string& host, uint16_t& port) = 0;
    // The scheme to use next: 1 none, 2 Basic, 4 NTLM; any other value gives up. offered: the
    // schemes of the last 407 (1 plus 2 for Basic, 4 for NTLM; 0 before any); tried: those used.
    virtual uint8_t proxy_auth(uint8_t offered, uint8_t tried) = 0;
    // The text that follows "Basic " (Base64 of user:password).
    virtual void proxy_basic(std::string& text) = 0;
    // The text that follows "NTLM ".
    virtual void proxy_ntlm(std::string& text) = 0;
    // The local address of the pipe's own connection to the proxy, once the tunnel is up.
    virtual void proxy_local(uint32_t ip, uint16_t port) = 0;
};

// The pipe's states.
enum : uint32_t {
    proxy_created = 1,
    proxy_connect_due = 2,  // CONNECT goes out when the lower stream is ready
    proxy_connect_sent = 3, // awaiting the reply
    proxy_tunnel_up = 4,
};

// An io that reaches a destination through an HTTP proxy. Without a lower io it connects to the
// proxy itself (a socket under a 0x40000-byte queue), and again after a 407. Once the proxy has
// answered 200 it is transparent. Failures: "proxy::open_tcp_io", "proxy::get_auth",
// "proxy_pipe::write", "proxy::bad_response" (-1 no status line, -2 malformed or oversized header,
// -3 data after the 200 header, -4 local address unreadable, else the status) and
// "proxy::bad_auth" (the scheme byte). The owner's proxy_cb outlives it. Runs on loop 0.
class proxy_pipe final : public io_layer {
public:
    proxy_pipe(proxy_cb* cb, io* lower) : io_layer(lower), m_cb(cb) {}

    void open(io_sink* sink) override;
    size_t write(std::string_view data) override;
    void on_ready() override;
    void on_read(bytes& data) override;

    uint32_t state() const { return m_state; }

private:
    bool open_tcp_io();
    bool get_auth();
    void send_connect();
    void handle_reply();

    proxy_cb* m_cb;
    uint32_t m_state = proxy_created;
    bytes m_reply;
    int m_own_socket = -1; // the socket the pipe opened itself; -1 when the owner gave the lower io
    uint8_t m_scheme = 1;
    uint8_t m_offered = 0;
    uint8_t m_tried = 0;
    std::string m_auth;
};

// lower: a connected or connecting stream to the proxy, or null to let the pipe connect itself.
proxy_pipe* proxy_pipe_new(proxy_cb* cb, io* lower);

} // namespace tv
