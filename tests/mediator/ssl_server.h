// The server side of the secure channel for the test mediation server: anonymous DH over the
// 2048-bit group, the same traffic digest and extra key material as the client.
#pragma once

#include "foundation/bytes.h"
#include "transport/ssl_handshake.h"

#include <memory>

namespace tv::med {

// Bytes in, bytes out: feed() takes what the client sent, take_out() gives what to send back.
// Not thread-safe; the mediator drives it under its lock.
class ssl_server {
public:
    struct options {
        bool corrupt_finished = false; // flip a bit of the server's verify data
    };
    ssl_server();
    explicit ssl_server(options o);
    ~ssl_server();

    // Raw client bytes; application data is appended to app. False once the channel has failed
    // (the alert, if any, waits in take_out()).
    bool feed(std::string_view raw, bytes& app);
    bytes take_out();
    // Application data to the client, in records of at most ssl_max_plaintext bytes.
    void send(std::string_view plain);

    bool established() const { return m_state == st_open; }
    bool failed() const { return m_state == st_failed; }
    // The alert this end sent or received (0 = none) and why, for the log.
    uint8_t alert() const { return m_alert; }
    const std::string& why() const { return m_why; }
    // After the handshake: SHA-1 of its raw records and the extra key material.
    const bytes& traffic_hash() const { return m_traffic_digest; }
    const bytes& extra_keys() const { return m_extra; }

private:
    enum state { st_hello, st_key_exchange, st_ccs, st_finished, st_open, st_failed };
    void record(uint8_t type, std::string_view fragment, bytes& app);
    void handshake(uint8_t type, std::string_view body);
    void on_client_hello(std::string_view body);
    void on_client_key_exchange(std::string_view body);
    void on_finished(std::string_view body);
    void emit(uint8_t type, std::string_view plain);
    void emit_handshake(bytes messages);
    void refuse(uint8_t alert, const char* why);

    options m_opt;
    state m_state = st_hello;
    std::unique_ptr<ssl_cipher_state> m_rx, m_tx, m_rx_pending, m_tx_pending;
    std::unique_ptr<hash_ctx> m_md5, m_sha1, m_traffic;
    bytes m_in, m_hs_in, m_out;
    bytes m_client_random, m_server_random, m_master, m_extra, m_traffic_digest;
    bignum m_y; // own private value
    uint8_t m_alert = 0;
    std::string m_why;
};

} // namespace tv::med
