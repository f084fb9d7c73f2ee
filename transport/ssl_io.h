// The secure channel of the server link: the client side of TLS 1.0 with anonymous DH, as an io
// layer that hands its owner the traffic digest and extra key material.
#pragma once

#include "transport/io.h"
#include "transport/ssl_handshake.h"

#include <memory>

namespace tv {

// The Diffie-Hellman work of one handshake, handed to the owner: run() does the arithmetic (it
// touches only the channel's numbers and may run on another thread), done() completes the step on
// the channel's loop. The channel stays alive until done() has returned.
class ssl_job {
public:
    virtual void run() = 0;
    virtual void done() = 0;

protected:
    ~ssl_job() = default;
};

// The channel's owner (the session). Called on the channel's loop.
class ssl_cb {
public:
    virtual ~ssl_cb() = default;
    // May supply a key pair (x, g^x mod p) for the server's group; false = the channel makes one.
    virtual bool offer_dh_key(const dh_params& group, bignum& x, bignum& y) {
        (void)group, (void)x, (void)y;
        return false;
    }
    // Must call job.run() and then job.done(); the default does both at once.
    virtual void run_job(ssl_job& job) {
        job.run();
        job.done();
    }
    // The handshake is over: SHA-1 of every raw record that crossed the channel during it, and
    // ssl_extra_key_bytes of key material. The owner may close the channel from here.
    virtual void on_traffic_hash(const bytes& digest, const bytes& keymat) = 0;
};

// Channel states; the 0x100 bit marks states in which received records wait.
enum : uint32_t {
    ssl_st_created = 64,
    ssl_st_hello_sent = 65,
    ssl_st_await_key_exchange = 66,
    ssl_st_job_keys = 323,    // key pair and shared secret to compute
    ssl_st_job_offered = 324, // owner's key pair; shared secret to compute
    ssl_st_job_ran = 325,
    ssl_st_await_hello_done = 70,
    ssl_st_flight_sent = 71,
    ssl_st_await_finished = 72,
    ssl_st_established = 240,
    ssl_st_failed = 497,
    ssl_st_closed = 498,
};
constexpr uint32_t ssl_st_paused_bit = 0x100;

// Errors it reports upward: "ssl_error" (the alert it sent), "ssl_alert" (level * 256 +
// description received; every alert is fatal), "ssl_alert_syntax" (length of a malformed alert),
// "ssl_write_error", "io->write()" (count the lower io took), "report_traffic_hash()"; the lower
// io's own tags pass through. Writes are split into records of at most ssl_max_plaintext bytes,
// each after an empty record. Loop of the lower io only.
class ssl_io final : public io_layer, private ssl_job {
public:
    ssl_io(io* lower, ssl_cb* owner);
    ~ssl_io() override;

    void open(io_sink* sink) override;
    size_t write(std::string_view data) override;
    void close() override;

    void on_ready() override;
    void on_read(bytes& data) override;
    void on_close() override;
    void on_error(const char* tag, int32_t code) override;

    uint32_t state() const { return m_state; }

private:
    void run() override;
    void done() override;

    bool final_state() const { return m_state == ssl_st_failed || m_state == ssl_st_closed; }
    void fail_with(const char* tag, int32_t code);
    void record_loop();
    void process_record(uint8_t type, uint16_t version, bytes& fragment);
    void handshake_records(std::string_view fragment);
    void handshake_messages();
    void handshake_message(uint8_t type, std::string_view body);
    bool make_running_hashes();
    void send_client_hello();
    void on_server_hello(std::string_view body);
    void on_server_key_exchange(std::string_view body);
    void on_server_hello_done(std::string_view body);
    void on_finished(std::string_view body);
    void on_change_cipher_spec();
    void on_alert(std::string_view fragment);
    bool derive_keys();
    void queue_handshake(uint8_t type, std::string_view body);
    bool seal(uint8_t type, bytes rec);
    bool seal_handshake();
    bool flush();
    void send_alert(uint8_t description);
    void discard_handshake();

    ssl_cb* m_owner;
    uint32_t m_state = ssl_st_created;
    std::unique_ptr<ssl_cipher_state> m_rx, m_rx_pending, m_tx, m_tx_pending;
    bytes m_in;      // raw bytes not yet taken as whole records
    bytes m_hs_in;   // handshake bytes not yet taken as whole messages
    bytes m_hs_out;  // outgoing handshake messages not yet sealed
    bytes m_rec_out; // sealed records not yet written
    bytes m_client_random, m_server_random;
    ssl_dh_offer m_dh;
    bignum m_x, m_own_public, m_z;
    bytes m_master, m_extra;
    std::unique_ptr<hash_ctx> m_md5, m_sha1; // running handshake hashes
    bytes m_md5_snap, m_sha1_snap;           // before the server's Finished
    std::unique_ptr<hash_ctx> m_traffic;     // every raw record until the handshake ends
    bool m_in_loop = false;
    std::unique_ptr<busy_scope> m_job_busy; // held from handing the job over until done()
};

ssl_io* ssl_io_new(io* lower, ssl_cb* owner);

} // namespace tv
