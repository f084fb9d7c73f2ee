// The built-in web proxy: a small HTTP forward proxy that the client offers its peers on its own
// virtual address.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "foundation/fd.h"
#include "foundation/fdl.h"
#include "foundation/log_throttle.h"
#include "transport/proxy_request.h"
#include "transport/resolver.h"

namespace tv {

// Connections served at once; further ones are closed as soon as they are accepted.
// (After an accept fails for lack of descriptors, the listener waits accept_retry_ms before it
// tries again: the waiting connection keeps it readable.)
constexpr uint64_t web_proxy_accept_retry_ms = 100;
constexpr size_t web_proxy_max_sessions = 256;
// Connections served at once for one source address: one client cannot take every session.
constexpr size_t web_proxy_max_per_source = 16;
// A session in which nothing moved either way for this long is closed (ms): a browser keeps an
// unused connection for less, and a client that only holds sessions open loses them.
constexpr uint64_t web_proxy_idle_ms = 120000;

struct web_proxy_options {
    http_proxy_auth auth;
    // Whether a source address (host order) may use the proxy; empty: every source may.
    std::function<bool(uint32_t ip)> admit;
    uint64_t idle_ms = web_proxy_idle_ms;
    // Targets on this machine's loopback network or the unspecified address are refused, so that a
    // peer cannot reach services that listen only locally. Tests with origin servers on loopback
    // turn this off.
    bool refuse_loopback = true;
    // The blocking look-up that the proxy's resolver runs on its own threads.
    resolve_lookup_fn lookup = system_lookup;
};

// What the proxy has done so far, for the log and for tests.
struct web_proxy_stats {
    uint64_t sessions = 0;      // connections accepted
    uint64_t refused = 0;       // connections closed at once: a source not admitted, or over a cap
    uint64_t idle_closed = 0;   // sessions closed for being idle
    uint64_t connects = 0;      // connections to targets started
    uint64_t source_pauses = 0; // a leg stopped reading because the other leg's socket was full
    size_t max_pending = 0;     // the most bytes that ever waited for one leg's socket
    uint64_t accept_failures = 0; // accepts that failed for lack of descriptors
};

class proxy_session;

// The listener and its live proxy sessions. Owned by the session engine while it is logged in;
// everything runs on loop 0. Only admitted sources are served, each with a share of the sessions,
// and idle sessions are closed. Each proxy session reads one request at a time, looks the target
// up without blocking the loop, connects and then relays both ways with flow control: a leg whose
// socket does not take everything stops the other leg's reading until it has drained.
class web_proxy final : public fdl_handler {
public:
    explicit web_proxy(web_proxy_options options = {});
    ~web_proxy() override;
    web_proxy(const web_proxy&) = delete;
    web_proxy& operator=(const web_proxy&) = delete;

    // Listens on the address and port (host order; port 0 lets the system choose, see port()).
    // Stops first; false when the socket cannot be bound or registered (logged).
    bool start(uint32_t ip, uint16_t port);
    // Closes the listener and ends every proxy session.
    void stop();

    bool listening() const { return static_cast<bool>(m_listener); }
    uint32_t address() const { return m_ip; }
    uint16_t port() const { return m_port; }
    size_t session_count() const { return m_sessions.size(); }
    const web_proxy_stats& stats() const { return m_stats; }
    const web_proxy_options& options() const { return m_options; }

    void on_event(fdl_entry& entry, uint32_t bits) override;

private:
    friend class proxy_session;
    // Removes the session at the end of the loop's round, after its sockets have been drained.
    void end_later(uint64_t id);
    void accept_one(unique_fd fd, uint32_t from);
    void close_idle(uint64_t now_ms);

    web_proxy_options m_options;
    unique_fd m_listener;
    fdl_entry m_entry;
    uint32_t m_ip = 0;
    uint16_t m_port = 0;
    uint64_t m_next_id = 1;
    std::map<uint32_t, size_t> m_per_source; // live sessions by source address (they count down)
    std::map<uint64_t, std::unique_ptr<proxy_session>> m_sessions;
    uint64_t m_next_idle_check = 0;           // ms
    uint64_t m_accept_resume = 0; // ms; while not 0, accepting waits for descriptors until then
    web_proxy_stats m_stats;
    // A peer decides how many requests and connections come: their lines are limited.
    log_throttle m_log_request{10}, m_log_answer{10}, m_log_refused{4}, m_log_idle{4};
    // Work posted to the loop finds the proxy through this; it is gone once the proxy is.
    std::shared_ptr<web_proxy*> m_self;
};

// The error page the proxy answers with: status line, HTML body naming the message and the code,
// and the proxy's own address. message is HTML already (the caller escapes what it puts in).
bytes web_proxy_error_page(uint32_t status, std::string_view message, uint32_t code,
                           uint32_t own_ip);
// Text made safe to show inside an HTML page.
std::string html_escape(std::string_view s);

} // namespace tv
