// The built-in web proxy: a small HTTP forward proxy that the client offers its peers on its own
// virtual address.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>

#include "foundation/fd.h"
#include "foundation/fdl.h"
#include "transport/proxy_request.h"
#include "transport/resolver.h"

namespace tv {

struct web_proxy_options {
    http_proxy_auth auth;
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
    uint64_t connects = 0;      // connections to targets started
    uint64_t source_pauses = 0; // a leg stopped reading because the other leg's socket was full
    size_t max_pending = 0;     // the most bytes that ever waited for one leg's socket
};

// Connections served at once; further ones are closed as soon as they are accepted.
constexpr size_t web_proxy_max_sessions = 256;

class proxy_session;

// The listener and its live proxy sessions. Owned by the session engine while it is logged in;
// everything runs on loop 0. Each proxy session reads one request at a time, looks the target up
// without blocking the loop, connects and then relays both ways with flow control: a leg whose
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

    web_proxy_options m_options;
    unique_fd m_listener;
    fdl_entry m_entry;
    uint32_t m_ip = 0;
    uint16_t m_port = 0;
    uint64_t m_next_id = 1;
    std::map<uint64_t, std::unique_ptr<proxy_session>> m_sessions;
    web_proxy_stats m_stats;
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
