// One client connection of the test mediation server: framing, the link's crypto and the login.
#pragma once

#include "foundation/bytes.h"
#include "tests/mediator/mediator.h"
#include "tests/mediator/srv_crypto.h"

#include <memory>
#include <utility>

namespace tv::med {

class ssl_server;

// Owned by the mediator (its link map) and driven by its loop thread, always under its lock.
class link {
public:
    // secure: the client speaks through the secure channel (its server side runs here).
    link(mediator& m, uint64_t key, unique_fd fd, endpoint from, bool secure = false);
    ~link();
    int fd() const { return m_fd.get(); }
    uint64_t key() const { return m_info.id; }
    const link_info& info() const { return m_info; }
    link_info& info() { return m_info; }
    bool closing() const { return m_closing; }
    // Closed and drained: the mediator removes it.
    bool dead() const { return m_dead; }

    void on_readable();
    // Client bytes as they came off the stream (on_readable, or a detached link's feed).
    void on_bytes(std::string_view data);
    // Without a socket (fd -1) what the link sends collects here.
    bytes take_captured() { return std::exchange(m_captured, {}); }
    void on_writable();
    // Nothing waits to go out: no bytes held back and none unread or unacknowledged in the socket.
    bool quiet() const { return m_out.empty() && (!m_fd || sock_drained(m_fd.get())); }
    // Message = type byte + payload; protected as the link's state requires.
    void send(const bytes& msg);
    void send_udp_ping(uint32_t ping_id);
    void close(const char* why);

private:
    void on_plain(std::string_view data);
    void on_frame(bytes frame);
    bytes hash_i() const;
    bytes hash_r() const;
    void dispatch(uint8_t type, msg_reader& r);
    void on_helo(msg_reader& r);
    void on_enrol(msg_reader& r);
    void on_auth(msg_reader& r);
    void on_disc(msg_reader& r);
    void on_sync(msg_reader& r);
    void violation(const std::string& what);
    bool take_refusal(std::deque<refusal>& q, uint8_t type);
    bytes server_signature(const bytes& hash_r, const bytes& psk);
    void logged_in(uint32_t identity, link_info::method how);
    void send_probes();
    void flush();
    void update_interest();

    mediator& m_med;
    unique_fd m_fd;
    link_info m_info;
    std::unique_ptr<link_crypto> m_csx;
    std::unique_ptr<ssl_server> m_ssl; // secure links only
    bytes m_traffic_hash;              // the secure channel's handshake digest
    bytes m_ni, m_gi;                  // the client's nonce and DH value from HELO
    bytes m_in, m_out, m_captured;
    uint32_t m_rx_seq = 0;
    bool m_closing = false;
    bool m_dead = false;
    bool m_want_out = false;
};

} // namespace tv::med
