// The service's end of one user-interface connection: serves the requests of the link against the
// engine and the configuration, and turns every engine event into a notification. Runs on loop 0,
// where the engine calls its listeners.
#pragma once

#include "engine/session_api.h"
#include "foundation/fdl.h"
#include "foundation/log_throttle.h"
#include "shell/rpc_message.h"
#include "transport/io.h"

#include <cstdint>
#include <deque>

namespace tv {

class config;

class rpc_session final : public io_sink, public ses_cb, public result_cb {
public:
    enum state_no : uint32_t { detached = 0, attached = 1, hello_accepted = 2, synchronised = 4 };

    // rights: what a record B from this connection may change.
    rpc_session(session_api& api, config& cfg, rpc::sender_rights rights);
    ~rpc_session() override;
    rpc_session(const rpc_session&) = delete;
    rpc_session& operator=(const rpc_session&) = delete;

    // Detaches first, then opens top with this object as its sink and installs it as the engine's
    // listeners.
    void attach(io* top);
    // Closes the io and gives the engine back its built-in listeners. The stop byte stays.
    void detach();

    uint32_t state() const { return m_state; }
    // Set when the user interface asked the service to end.
    bool stop_requested() const { return m_stop; }

    // io_sink
    void on_ready() override {}
    void on_read(bytes& data) override;
    void on_close() override { on_error("closed", 0); }
    void on_error(const char* tag, int32_t code) override;

    // ses_cb
    void on_state_changed() override;
    void on_session_error(uint32_t kind, uint32_t code, uint8_t retryable) override;
    bool on_tap_timeout() override;
    void on_peer_added(peer* p) override;
    void on_peer_changed(peer* p) override;
    void on_peer_removed(peer* p) override;
    void on_network_added(network* n) override;
    void on_network_changed(network* n) override;
    void on_network_removed(network* n) override;
    void on_member_unknown(network* n, uint32_t peer_id) override;
    void on_server_message(const sys_message& m) override;
    void on_message(peer* p, msg_reader& text, uint32_t value) override;
    void on_peer_payload(peer* p, msg_reader& payload, uint32_t way) override;
    uint32_t on_close_gui() override;

    // result_cb
    void on_result(uint8_t code) override;

private:
    void serve_one(bytes& data);
    void serve_held(); // each pass of loop 0 while requests wait for the server link
    void serve(std::string_view msg);
    void serve_request(const rpc::request& q);
    void sync();
    void send(const bytes& msg, bool ready_only);

    session_api& m_api;
    config& m_cfg;
    rpc::sender_rights m_rights;
    io* m_io = nullptr;
    uint32_t m_state = detached;
    bool m_stop = false;
    // Messages read while the server link was busy, in order; the link is not read meanwhile.
    std::deque<bytes> m_held;
    bool m_paused = false;
    struct drain_tick final : fdl_handler {
        rpc_session* s = nullptr;
        void on_event(fdl_entry&, uint32_t) override { s->serve_held(); }
    } m_drain;
    fdl_entry m_drain_entry;
    log_throttle m_log_held{4};
    // Configuration records naming addresses the engine does not know (each sent at every save
    // of the user interface).
    log_throttle m_log_unknown_peers{4};
};

} // namespace tv
