// The test mediation server: the server side of the native login, discovery and SYNC, with knobs.
#pragma once

#include "foundation/bytes.h"
#include "tests/mediator/accounts.h"
#include "tests/mediator/manage.h"
#include "tests/mediator/med_log.h"
#include "tests/mediator/networks.h"
#include "tests/mediator/os/net.h"
#include "tests/mediator/pairing.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tv::med {

class server_key;
class link;

// A refusal to put in place of the next answer of one kind: the code, then the data bytes.
// as_error = send message 14 (error) with code and data instead of the answer itself.
struct refusal {
    uint8_t code = 0;
    bytes data;
    bool as_error = false;
};

// One probe of messages 34 (UDP echo) and 53 (TCP echo); echo id and probe id are sent as given.
struct echo_probe {
    endpoint to;
    uint32_t echo_id = 0;
    uint32_t probe_id = 0;
};
// One item of message 25: the datagram goes to ports first..first+nports-1 with the given TTL.
struct ping_item {
    endpoint to;
    uint16_t nports = 1;
    uint8_t ttl = 0;
    bytes datagram;
};

// What the server saw of one client connection; copied out under the lock.
struct link_info {
    uint64_t id = 0;
    endpoint from;
    bool secure = false; // came in through the secure channel
    enum class phase { helo, login, disc, sync, online, closed } at = phase::helo;
    uint32_t identity = 0;
    enum class method { none, enrol, rsa, psk } login = method::none;
    uint32_t server_spi = 0;
    endpoint disc; // local UDP endpoint from DISC
    uint32_t disc_flags = 0;
    uint32_t disc_count = 0;
    uint32_t sync_bits = 0;
    uint32_t sync_count = 0;
    uint32_t keepalives = 0;
    bool logged_out = false;
    bytes helo_fingerprint;
    bytes build_tag, machine_fp;
    std::vector<uint32_t> psk_refusals; // identities whose psk AUTH was refused on this link
    // Echo probes of message 34 sent after DISC (the echo id and the distinct probe id).
    std::vector<echo_probe> probes;
    // Reports from the client: 27 (ping id, source), 35 (probe id, ms), 54 (echo value, ms).
    std::vector<std::pair<uint32_t, endpoint>> ping_answers;
    std::vector<std::pair<uint32_t, uint32_t>> echo_results;
    std::vector<std::pair<uint32_t, uint32_t>> rtt_results;
    // Everything the client did wrong, one line each (bad state, unknown type, malformed, bad seq).
    std::vector<std::string> violations;
};

// Knobs: set before or while clients connect; each queue is consumed one entry per answer.
struct knobs {
    std::deque<refusal> helo; // in place of the HELO answer (4 = redirect, 236 = delay, ...)
    std::deque<refusal> enrol;
    std::deque<refusal> auth;
    std::deque<refusal> disc; // 128 = repeat the port mapping step, other = failure
    bool refuse_psk = false;  // answer every psk AUTH with code 2 (the client retries with RSA)
    uint32_t corrupt_signatures = 0; // the next n ENRL/AUTH answers carry a damaged SigR
    uint32_t drop_after_login = 0;   // close the next n links right after the SYNC answer
    // Message 33 after the SYNC answer (the account keeps it for psk logins); empty = none.
    bytes secret_after_login;
    // Message 33 sent in clear before the HELO answer, as an on-path attacker would; the account
    // does not learn it. Empty = none.
    bytes secret_before_helo;
    uint32_t sync_second_word = 0;
    uint32_t sync_third_word = 0;
    uint32_t server_spi = 0; // 0 = a random non-zero SPI per link
    // The private value of every link's Diffie-Hellman half (big-endian); empty = a fresh random
    // one per link. A short one makes a link cheap to set up (the fuzz target makes thousands).
    bytes link_dh_secret;
    // After DISC: an echo probe towards the server's UDP socket (echo id and probe id differ)
    // and one UDP ping.
    bool probe_after_disc = false;
    // Every client that comes online becomes a member of this network (made on first use, owned
    // by nobody, no password). Empty = none.
    bytes auto_join;
    // The way value that relayed peer payloads (message 43) carry.
    uint32_t relay_way = 0;
    // Tunnels between online clients: none, direct UDP, or through the server's UDP relay.
    pair_mode pairing = pair_mode::none;
    // A poor path through the UDP relay: every n-th datagram it would forward is lost (0 = none),
    // and with swap each datagram waits for the next one, which overtakes it.
    uint32_t relay_drop_every = 0;
    bool relay_swap = false;
    // Queries for a public key go unanswered, as from a server that lost them.
    bool ignore_key_queries = false;
};

// The server. start() binds loopback (or the given address) on ephemeral ports unless told
// otherwise and runs its own epoll loop on its own thread; or call poll() from the test's thread
// instead of start_thread(). Every public operation may be called from any thread.
class mediator {
public:
    struct options {
        endpoint tcp{0x7f000001, 0};   // control protocol (native mode)
        endpoint udp{0x7f000001, 0};   // echoes and pings
        endpoint rtt{0x7f000001, 0};   // TCP round-trip echo
        endpoint ssl{0x7f000001, 0};   // control protocol inside the secure channel (modes 2, 4)
        endpoint relay{0x7f000001, 0}; // the TCP relay of relayed TCP tunnels
        std::string key_file;          // private key record to use; empty = generate
        bytes key_record;              // or the record itself (takes precedence)
        std::shared_ptr<const server_key> key; // or a key already made (takes precedence)
        int key_bits = 2048;
        std::string accounts_file; // persisted accounts; empty = memory only
    };
    mediator();
    ~mediator();
    mediator(const mediator&) = delete;
    mediator& operator=(const mediator&) = delete;

    // Makes or loads the key and loads the accounts; start() does it when not done yet. Enough for
    // a detached_link.
    bool prepare(const options& o);
    bool start(const options& o);
    bool start() { return start(options{}); }
    void start_thread();
    void stop();               // ends the thread and closes every socket
    void poll(int timeout_ms); // one round when no thread runs

    endpoint tcp_endpoint() const { return m_tcp_at; }
    endpoint udp_endpoint() const { return m_udp_at; }
    endpoint rtt_endpoint() const { return m_rtt_at; }
    endpoint ssl_endpoint() const { return m_ssl_at; }
    endpoint relay_endpoint() const { return m_relay_at; }
    // Cuts every connection of the TCP relay, as a relay that goes away mid-transfer would.
    void kill_tcp_relay();

    // The server key: public record with two-byte counts (the client's "tervane.key"), and its
    // 20-byte fingerprint (HELO carries it as 40 lowercase hex digits). write_key_file writes
    // dir + "/tervane.key".
    bytes key_file_record() const;
    bytes key_fingerprint() const;
    bool write_key_file(const std::string& dir) const;
    bytes private_key_record() const;

    // Knobs under the lock: mediator.with_knobs([](knobs& k) { k.helo.push_back(...); });
    void with_knobs(const std::function<void(knobs&)>& fn);
    // Short forms of the common knobs.
    void redirect_next_helo(endpoint to);
    void redirect_next_helo_short(endpoint to); // 5 data bytes: malformed for the client
    void delay_next_helo(uint32_t ms);

    // Sends to every online link of the identity (0 = every link past the login).
    void send_error(uint32_t identity, uint8_t code, const bytes& data);
    void send_secret(uint32_t identity, const bytes& psk);
    void send_ping_request(uint32_t identity, const std::vector<ping_item>& items);
    // Echo probes (34 over UDP, 53 over TCP): give equal echo and probe ids, the only choice under
    // which every reading of the client's bookkeeping meets. The TCP form usually targets
    // rtt_endpoint(), which returns the client's 4-byte value.
    void send_udp_echo_request(uint32_t identity, const std::vector<echo_probe>& probes);
    void send_tcp_echo_request(uint32_t identity, const std::vector<echo_probe>& probes);
    void send_udp_ping(uint32_t identity, uint32_t ping_id);
    // Raw message (type byte first) to every link of the identity, protected as usual.
    void send_message(uint32_t identity, const bytes& msg);
    void drop_links(uint32_t identity);

    // Networks: a snapshot, and the network messages clients sent (in order).
    std::map<bytes, net_record> networks() const;
    std::vector<net_event> net_events() const;
    // How many members the network admits (0: the default); false for an unknown network.
    bool set_capacity(const bytes& network, uint32_t capacity);
    // A system message (23) to every online link of the identity: kind, then the kind's fields.
    void send_system_message(uint32_t identity, uint8_t kind, const bytes& fields);
    // Someone (user, e-mail) asks to manage the account of `identity`, as through the server's web
    // side: a system message of kind 2 goes to its online links now and at each later login until
    // the client answers (message 36 with the user's name); the answers, in order.
    void ask_to_manage(uint32_t identity, const bytes& user, const bytes& email);
    std::vector<manage_answer> manage_answers() const;
    // Waits until at least `count` answers came, or timeout_ms passes (-1 = forever).
    bool wait_manage_answers(size_t count, int timeout_ms);

    // Snapshots.
    std::vector<link_info> links() const;
    relay_stats relay_counts() const;
    std::map<uint32_t, account> accounts() const;
    void add_account(account a); // a pre-made account (identity must be set)
    // An account for a client that already has an identity: its public key record (kind 0, compact
    // counts), as ENRL would carry it. False for a malformed record.
    bool add_account(uint32_t identity, const bytes& public_record, const bytes& nickname = {});
    // Waits until pred holds for the current links and accounts, or timeout_ms passes (-1 =
    // forever). The predicate runs under the lock, after every round. Needs start_thread() (with
    // poll() nobody else runs the rounds).
    bool wait_until(const std::function<bool(const std::vector<link_info>&,
                                             const std::map<uint32_t, account>&)>& pred,
                    int timeout_ms);
    // Short form: a link of the identity reached the online phase.
    bool wait_online(uint32_t identity, int timeout_ms);
    // Between two rounds: no client link has bytes unread, held back or unacknowledged, so nothing
    // the server was sent waits to be handled and everything it sent has reached the client.
    bool links_quiet() const;
    // Between two rounds: no datagram waits unread on the UDP socket, so every one sent to the
    // server so far has been answered, relayed, held back or dropped.
    bool udp_quiet() const;

private:
    friend class link;
    friend class detached_link;
    friend class net_service;
    friend class pairing;
    // Whether two online clients get a tunnel to each other.
    bool should_pair(uint32_t a, uint32_t b) const;
    void run_round(int timeout_ms);
    void on_udp();
    void on_rtt_accept();
    void accept_links(int listener, bool secure);
    void close_link(uint64_t id);
    void changed();
    template <class F> void for_links(uint32_t identity, F&& f);

    mutable std::mutex m_mu;
    std::condition_variable m_cv;
    uint64_t m_generation = 0;
    poller m_poll;
    unique_fd m_tcp, m_udp, m_rtt, m_ssl, m_relay;
    endpoint m_tcp_at, m_udp_at, m_rtt_at, m_ssl_at, m_relay_at;
    std::shared_ptr<const server_key> m_key;
    account_store m_accounts;
    std::string m_accounts_file;
    std::set<uint32_t> m_restored; // accounts the accounts file held at start
    knobs m_knobs;
    std::unique_ptr<net_service> m_nets;
    manage_book m_manage;
    pairing m_pairing{*this};
    std::map<uint64_t, std::unique_ptr<link>> m_links;
    std::vector<link_info> m_closed; // kept so tests see links that ended
    struct rtt_conn {
        unique_fd fd;
        bytes got;
    };
    std::map<uint64_t, rtt_conn> m_rtt_conns;
    uint64_t m_next_key = 16;
    std::thread m_thread;
    bool m_stop = false;
};

// A link without a socket, driven by the caller (fuzzing the message handlers): feed() hands it
// client bytes; what it would send collects for take_output(). The mediator must be prepared.
class detached_link {
public:
    explicit detached_link(mediator& m);
    ~detached_link();
    void feed(std::string_view client_bytes);
    bytes take_output();
    link_info info() const;

private:
    mediator& m_med;
    std::unique_ptr<link> m_link;
};

} // namespace tv::med
