// The session: the engine's one object, its link to the mediation server and its login.
#pragma once

#include "foundation/log_throttle.h"
#include "engine/membership.h"
#include "engine/protocol.h"
#include "engine/result_router.h"
#include "engine/session_api.h"
#include "engine/session_policy.h"
#include "engine/session_settings.h"
#include "engine/tap.h"
#include "engine/udp_sock.h"
#include "foundation/fdl.h"
#include "transport/io.h"
#include "transport/proxy_discovery.h"
#include "transport/proxy_pipe.h"
#include "transport/resolver.h"
#include "transport/ssl_io.h"
#include "transport/upnp.h"
#include "transport/web_proxy.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace tv {

class tunnels;
class tunnels_host;
struct dg_event;
struct dg_options;
class login_keys;
class server_sa;

// Timings and bounds of the server link, milliseconds where timed.
constexpr uint64_t login_timeout_ms = 300000; // HELO sent until the adapter step
constexpr uint64_t keepalive_ms = 90000;      // server keepalive from state 11 on
constexpr uint32_t max_redirects = 8;         // redirects followed per going online
constexpr uint32_t max_probe_datagrams = 256; // datagrams one probe message may ask for
// Log lines a second of each server frame (the server relays as many frames as peers send; a
// login writes fewer) and of the messages that find no link (one per request of a user interface).
constexpr uint32_t frame_lines_per_s = 20;
constexpr uint32_t cant_send_lines_per_s = 4;
// The server link's queue holds 0x40000 bytes; past half of it the link counts as busy, and the
// service holds its user interface's requests until it has drained.
constexpr size_t server_link_busy_bytes = 0x20000;

// The wait before a reconnect once the machine's addresses or routes changed, ms.
constexpr uint64_t net_change_retry_ms = 5000;
// The peers' nicknames are asked for again at the first login this long after the last time, s.
constexpr uint64_t nick_refresh_s = 21600;

// The engine's core: one per process, created by the engine host or the shell. It
// owns the server link (a stack of ios), the login state and the shared UDP socket. Threads: the
// operations, the server link's callbacks, the timer, on_tap_ready and on_tap_fatal run on loop 0;
// the adapter's frame callbacks (on_tap_ip4, on_tap_ipx with the tap lock held; the round's begin
// and end without it) run on loop 1 with loop 1's lock held. Each asserts its rule. Two protected
// seams (the bottom of the server link and the host-name look-up) let tests run it over memory ios.
class session : public session_api,
                public io_sink,
                public resolve_cb,
                public tap_cb,
                public fdl_handler,
                public netchange_cb,
                public ssl_cb,
                public proxy_cb,
                public proxy_detect_cb {
public:
    session(session_settings& cfg, login_keys& keys);
    ~session() override;
    session(const session&) = delete;
    session& operator=(const session&) = delete;

    // The adapter object the engine drives (not owned); set by the host after it is created (a
    // device tap is made with table_lock()). The crypto workers also write its joined frames.
    void set_tap(tap* t);
    tap* current_tap() const { return m_tap; }
    // Where the discovery reads the machine's proxy settings; tests give their own.
    void set_proxy_sources(proxy_discovery::sources_fn sources);
    // The tap lock over the session's tables; it outlives the adapter the host makes with it.
    tap_lock& table_lock() { return m_tap_lock; }

    // session_api
    void set_ses_cb(ses_cb* cb) override;
    void set_result_cb(result_cb* cb) override;
    result_cb& result_listener() override { return m_results.listener(); }
    void start(uint8_t flag) override;
    void go_online() override;
    void reconnect(uint32_t delay_ms) override;
    void go_offline() override;
    uint32_t close_gui() override;
    void create_network(const bytes& name, const bytes& password) override;
    void change_network(const bytes& name, const bytes& payload) override;
    void join_network(const bytes& name, const bytes& password, uint8_t approval) override;
    void send_netop(const bytes& name, uint8_t op) override;
    void query_network(const bytes& name) override;
    void req_nickname(uint32_t peer_id) override;
    void req_public_key(uint32_t peer_id) override;
    void reset_peer(uint32_t peer_id) override;
    void resolve_ghost(uint32_t peer_id) override;
    void set_peer_flag(uint32_t peer_id, uint8_t value) override;
    bool get_peer_traffic(uint32_t peer_id, traffic_block& tx, traffic_block& rx,
                          uint32_t unused) override;
    uint32_t get_flags() override { return m_flags; }
    void change_info(const bytes& payload) override;
    void set_own_bits() override;
    void set_status_text() override;
    void confirm_join(const bytes& name, uint8_t answer) override;
    void enqueue_rim(uint32_t peer_id, const bytes& text) override;
    void queue_peer_message(uint32_t peer_id, const bytes& data) override;
    void send_via_server(uint32_t peer_id, const bytes& blob) override;
    bool any_peer_ghost() override;
    bool any_peer_in_state_6() override;
    bool any_peer_in_state_4() override;
    bool any_network_marked() override;
    bool is_network(const network* n) override;
    void list_peers(std::set<uint32_t>& out) override;
    void list_networks(std::set<bytes>& out) override;
    peer* get_peer(uint32_t peer_id) override;
    network* get_network(const bytes& name) override;
    void set_network_field(const bytes& name, uint32_t value) override;
    void set_peer_field(uint32_t peer_id, uint32_t value) override;
    bool server_link_busy() override;

    // io_sink of the server link.
    void on_ready() override;
    void on_read(bytes& frame) override;
    void on_close() override;
    void on_error(const char* tag, int32_t code) override;

    // tap_cb
    void on_tap_ready() override;
    void on_tap_fatal() override;
    void on_tap_ip4(uint8_t link, const uint8_t* pkt, size_t len, peer* to) override;
    void on_tap_ipx(uint8_t link, const uint8_t* pkt, size_t len, peer* to) override;
    void on_tap_round_begin() override;
    void on_tap_round_end() override;

    // The session timer (every pass of loop 0).
    void on_event(fdl_entry& entry, uint32_t bits) override;
    void tick();
    // How long loop 0 may sleep before the timer must run: its period while a short timer is set
    // (a reliable item or acknowledgement, a key exchange's repeat, a step of the login), else a
    // second; see session.cpp.
    int32_t wait_period(const fdl_entry& entry) override;

    // netchange_cb
    void on_addr_change() override;
    void on_route_change() override;

    // ssl_cb: the secure channel's report of its finished handshake (modes 2 and 4): digest and
    // extra keys. The channel's DH job runs inline (the default run_job).
    void on_traffic_hash(const bytes& digest, const bytes& keymat) override;

    // proxy_cb of the server link's proxy pipe (mode 4).
    void proxy_address(uint32_t& ip, uint16_t& port) override;
    void proxy_dest(std::string& host, uint16_t& port) override;
    uint8_t proxy_auth(uint8_t offered, uint8_t tried) override;
    void proxy_basic(std::string& text) override;
    void proxy_ntlm(std::string& text) override;
    void proxy_local(uint32_t ip, uint16_t port) override;

    // resolve_cb: the answer of the host-name look-up started by begin_lookup: error 0 and the
    // addresses (host order), or the look-up's error.
    void on_resolved(int32_t error, int32_t count, const uint32_t* addrs) override;

    // Sends one message (starting with its type byte) to the server; dropped below state 6.1.
    // Frames and sends one message; false when no link can take it. A request answered with a
    // code is remembered with its asker: the installed result listener when asked, else nobody.
    bool send_to_server(std::string_view message, bool asked = false);

    // A ping datagram from the server (under the server SPI) carrying ping_id, from addr:port (host
    // order): answered with message 27. Called by the datagram path on loop 0.
    void on_server_ping(uint32_t ping_id, uint32_t addr, uint16_t port);

    // Connects straight to an address (a redirect), with the current IO mode.
    void connect_to(uint32_t addr, uint16_t port);

    // Read-only views for the host and tests.
    uint32_t server_addr() const { return m_server_addr; }
    uint16_t server_port() const { return m_server_port; }
    uint32_t local_addr() const { return m_local_addr; }
    uint32_t server_spi() const { return m_server_spi; }
    uint32_t reconnect_count() const { return m_reconnect_count; }
    uint32_t disc_retries() const { return m_disc_retries; }
    std::optional<uint64_t> next_attempt() const { return m_next_attempt; }
    // The packet thread's settings (read them under the tap lock).
    const dg_options& path_options() const;
    const bytes& psk() const { return m_psk; }
    uint32_t sync_second_word() const { return m_sync_second; }
    bool link_up() const { return m_io != nullptr; }
    // The port-mapping client (the process-wide one unless a test gives its own; it must outlive
    // the session), and what the session knows of it.
    void set_port_mapper(port_mapper* m) { m_upnp = m; }
    bool upnp_initialised() const { return m_upnp_init; }
    bool upnp_mapped() const { return m_upnp_mapped; }
    udp_sock* udp() const { return m_udp.get(); }
    // The built-in web proxy while it runs (logged in with HttpProxy on), else null.
    const web_proxy* local_web_proxy() const { return m_web_proxy.get(); }
    // The peer and network tables.
    membership& members() { return *m_members; }

protected:
    // The bottom of the server link for IO modes 1 and 2 (socket, output queue, optional
    // obfuscation); null after a failure that has already been raised as an error.
    virtual io* open_bottom_io(uint32_t addr, uint16_t port);
    // The secure channel over the bottom (modes 2 and 4); null when it cannot be made here.
    virtual io* open_secure_channel(io* bottom);
    // The bottom of the server link in mode 4: a proxy pipe that connects to the proxy itself.
    virtual io* open_proxy_io();
    // The HTTP proxy for mode 4: the configured one, or with SrvProxyAuto the one the system
    // proxy discovery finds (not in this build: then there is none). False = no proxy to use.
    // The proxy of a mode-4 attempt when SrvProxyAuto is off (SrvProxyAddr and SrvProxyPort).
    virtual bool configured_proxy(bytes& host, uint16_t& port);
    // The system proxy discovery (state 3) reports here, on loop 0.
    void on_proxy_detected(const proxy_result& r) override;
    // Starts the asynchronous look-up of host; the answer comes through on_resolved.
    virtual void begin_lookup(const bytes& host);
    virtual void cancel_lookup();
    // Reads the local address of the server link's socket; false with an error code.
    virtual bool read_local_addr(uint32_t& addr, int& err);
    // Opens the shared UDP socket on the local address; false on failure.
    virtual bool open_udp();
    virtual void close_udp();
    // Random numbers (host selection, delays, address choice).
    virtual uint32_t random();

    // The error handler (kind, code, optional reader over the message that carried the error).
    void raise_error(int place, uint32_t kind, uint32_t code, msg_reader* data = nullptr);

private:
    friend struct session_test_access;
    friend class session_member_host;
    friend class session_tunnel_host;

    void set_state(uint32_t state, uint8_t sub);
    void make_members();
    // The tunnels (session_tunnels.cpp).
    void make_tunnels();
    void tunnel_tick(uint64_t now, bool slow);
    // Copies the settings the packet thread reads (own address, server SPI, port blocking).
    void sync_path_options();
    // The packet thread's copies of RoutedTunneling, the aliases and the routes.
    void sync_path_routing();
    // Rim pumps and rdd senders of the peers with a tunnel; queues of peers without one dropped.
    void reliable_tick(uint64_t now);
    void on_unpeered_datagram(const dg_event& ev);
    bool select_io_mode();
    void initiate_connection();
    void open_link();
    void close_link();
    void handle_error(uint32_t kind, uint32_t code, msg_reader* data);
    void handle_error_once(error_class cls, uint32_t kind, uint32_t code, msg_reader* data);
    void dispatch(bytes& frame);
    void call_handler(uint8_t type, msg_reader& r);
    bool choose_ssl_host();
    bytes login_digest(bool client) const;

    // Login (session_login.cpp).
    void send_helo();
    void on_helo(msg_reader& r);
    void send_enrl();
    void on_enrl(msg_reader& r);
    void send_auth();
    void on_auth(msg_reader& r);
    void on_secret(msg_reader& r);
    void on_error_msg(msg_reader& r);

    // After login (session_sync.cpp).
    void upnp_step();
    void on_upnp_done(int result);
    void upnp_offline();
    void send_disc();
    void on_disc(msg_reader& r);
    void on_h2_preq(msg_reader& r);
    void on_h5_ereq(msg_reader& r);
    void start_tap();
    void send_sync();
    void on_sync(msg_reader& r);
    void tidy_peer_info();
    void note_net_change();
    void send_status();
    void start_web_proxy();
    void on_relay_ack(msg_reader& r);
    void on_result_msg(uint8_t type, msg_reader& r);

    session_settings& m_cfg;
    login_keys& m_keys;
    tap* m_tap = nullptr;
    tap_lock m_tap_lock; // before the tables it guards, so that it outlives them
    ses_cb* m_cb;
    // The result listener and the requests whose answer codes are still to come.
    result_router m_results{"ses: "};

    uint8_t m_start_flag = 0;
    uint32_t m_tried_modes = 0;
    uint32_t m_disc_retries = 0;
    uint32_t m_flags = 0;
    uint32_t m_sync_second = 0xFFFFFFFFu;
    uint32_t m_reconnect_count = 0;
    uint32_t m_redirects = 0; // redirects followed since going online
    std::optional<uint64_t> m_next_attempt;
    // The machine's addresses or routes changed since the session last went online: a link lost
    // after that was most likely lost to the change, and is tried again soon.
    bool m_net_changed = false;
    std::optional<uint64_t> m_login_deadline;
    std::optional<uint64_t> m_tap_deadline;
    uint64_t m_last_keepalive = 0;
    uint64_t m_last_slow_tick = 0;
    bool m_slow_tick_ran = false;

    io* m_io = nullptr; // top of the server link (owned until closed)
    uint32_t m_server_addr = 0, m_last_server_addr = 0;
    uint16_t m_server_port = 0;
    uint32_t m_proxy_addr = 0;
    bytes m_proxy_host; // the proxy of this mode-4 attempt
    uint16_t m_proxy_port = 0;
    uint8_t m_proxy_scheme = 0;      // the scheme the pipe was last told to use
    uint8_t m_proxy_scheme_good = 0; // the scheme of the last link that got through (0 = none)
    uint32_t m_local_addr = 0;
    uint32_t m_server_spi = 0;
    bool m_server_verified = false; // the server's signature verified on this link
    bool m_link_keyed = false;      // native link: the csx derived its keys
    std::unique_ptr<server_sa> m_csx;
    uint64_t m_disc_sent = 0;
    // UDP echo probes waiting for their echo, by probe id (reported in message 35) with the echo id
    // the datagram carries; a returning echo is matched on either.
    struct echo_probe {
        uint32_t echo_id;
        uint64_t sent;
    };
    std::map<uint32_t, echo_probe> m_echo_probes;
    // Lines of echoes and server datagrams, which anyone can send to the shared socket.
    log_throttle m_log_echo, m_log_srv_decrypt, m_log_srv_type;
    // Lines of every server frame (a peer decides how many frames the server relays) and of
    // messages that find no link (a user interface decides how many it asks for).
    log_throttle m_log_read{frame_lines_per_s}, m_log_msg{frame_lines_per_s},
        m_log_cant_send{cant_send_lines_per_s};
    bytes m_psk;
    bytes m_traffic_hash;
    bytes m_status_sent; // the status text last sent to the server (it keeps it across logins)
    udp_ref m_udp;
    // The session's port mapping: its request reports back through on_upnp_done.
    struct upnp_request : upnp_req {
        session* owner = nullptr;
        bool pending = false;
        void on_done(int code) override {
            pending = false;
            owner->on_upnp_done(code);
        }
    };
    port_mapper* m_upnp = &upnp_instance();
    upnp_request m_upnp_req;
    bool m_upnp_init = false, m_upnp_mapped = false;
    uint32_t m_rate_tx = 0, m_rate_rx = 0;

    std::mt19937 m_rng{0};
    int m_sock_fd = -1; // the server link's socket (not owned), -1 when none
    bool m_error_guard = false;
    std::optional<std::pair<uint32_t, uint32_t>> m_pending_error; // raised while the handler ran
    bool m_started = false;
    fdl_entry m_timer;
    std::unique_ptr<netchange_watcher> m_watcher;
    std::unique_ptr<membership_host> m_member_host;
    std::unique_ptr<membership> m_members;
    std::unique_ptr<tunnels_host> m_tunnel_host;
    std::unique_ptr<tunnels> m_tunnels;
    // Peers whose data items this pass of loop 0 received and has not acknowledged yet.
    std::vector<uint32_t> m_rdd_owed;
    std::unique_ptr<proxy_discovery> m_discovery;
    bool m_proxy_fresh = false; // the next discovery forgets what automatic configuration gave
    std::unique_ptr<web_proxy> m_web_proxy; // on the virtual address while logged in
    resolver m_resolver; // last member: destroyed first, so no answer reaches a half-gone session
};

} // namespace tv
