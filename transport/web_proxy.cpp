// The built-in web proxy: listener, proxy sessions, target look-up and the two-way relay.
#include "transport/web_proxy.h"

#include <algorithm>
#include <string>

#include "foundation/clock.h"
#include "foundation/log.h"
#include "foundation/text.h"
#include "transport/sock_io.h"
#include "transport/tcp_listen.h"

namespace tv {
namespace {

constexpr int listen_backlog = 128;
constexpr uint32_t accepts_per_event = 16;
constexpr std::string_view vendor_web_address = "http://www.coravell.example";
constexpr std::string_view answer_407 =
    "HTTP/1.0 407 Proxy authentication required\r\n"
    "Proxy-Authenticate: Basic realm=\"Tervane Proxy Login\"\r\nContent-Length: 0\r\n\r\n";
constexpr std::string_view answer_connected =
    "HTTP/1.0 200 Connection established\r\nProxy-agent: Tervane\r\n\r\n";
constexpr uint64_t idle_check_ms = 1000; // how often the sessions are looked at for idleness

// A line of a kind that a client can cause as often as it likes.
template <class... A> void limited_log(log_throttle& t, const char* fmt, A... args) {
    if (auto v = t.allow(clock_ms())) {
        if constexpr (sizeof...(A) == 0)
            log_printf("%s", fmt);
        else
            log_printf(fmt, args...);
        log_held("wpx: ", v.held);
    }
}

} // namespace

std::string html_escape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '&':
            out += "&amp;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

bytes web_proxy_error_page(uint32_t status, std::string_view message, uint32_t code,
                           uint32_t own_ip) {
    bytes page = "HTTP/1.0 " + std::to_string(status) + " ";
    page.append(message);
    page += "\r\nContent-Type: text/html\r\n\r\n<html>\n<head><title>Tervane Proxy Message</title>"
            "</head>\n<body>\n<h2>";
    page.append(message);
    page += "</h2>\nFor more information please <a href=\"";
    page.append(vendor_web_address);
    page += "/proxy/error.php?e=" + std::to_string(code);
    page += "\">click here</a><br>\n<br>\n<hr>\n<i>Tervane Web Proxy at ";
    page += ip_to_str(own_ip);
    page += "</i>\n</body>\n</html>\n";
    return page;
}

// One client connection: its leg, the leg to the current target, and the request being read.
// Owned by the web_proxy; loop 0.
class proxy_session final : public resolve_cb {
public:
    proxy_session(web_proxy& owner, uint64_t id, int fd, uint32_t source)
        : m_owner(owner), m_id(id), m_source(source), m_last_active(clock_ms()), m_client(*this),
          m_resolver(owner.m_options.lookup) {
        ++m_owner.m_per_source[m_source];
        m_client.m_connected = true;
        m_client.m_io = sock_io_new(fd);
        m_client.m_io->open(&m_client);
    }
    ~proxy_session() override {
        auto it = m_owner.m_per_source.find(m_source);
        if (it != m_owner.m_per_source.end() && --it->second == 0)
            m_owner.m_per_source.erase(it);
    }

    uint32_t source() const { return m_source; }
    // Ends the session when nothing moved either way since idle_ms before now; true when it did.
    bool end_if_idle(uint64_t now_ms, uint64_t idle_ms) {
        if (m_phase == phase::ended || now_ms - m_last_active < idle_ms)
            return false;
        end();
        return true;
    }

    void on_resolved(int32_t error, int32_t count, const uint32_t* addresses) override;

private:
    // One side of the session: its socket io and what still has to be written to it.
    struct leg final : io_sink {
        explicit leg(proxy_session& s) : m_s(s) {}
        ~leg() override { retire(); }
        void on_ready() override { m_s.leg_ready(*this); }
        void on_read(bytes& data) override { m_s.leg_read(*this, data); }
        void on_close() override { m_s.leg_gone(*this, nullptr, 0); }
        void on_error(const char* tag, int32_t code) override { m_s.leg_gone(*this, tag, code); }
        // Closes the io; the leg takes no more part.
        void retire() {
            if (m_io)
                m_io->close();
            m_io = nullptr;
            m_closed = true;
        }

        proxy_session& m_s;
        io* m_io = nullptr;
        bytes m_pending;
        bool m_connected = false;
        bool m_closed = false;
        bool m_paused = false;
    };

    enum class phase : uint8_t {
        request,    // reading requests (and passing bodies on)
        resolving,  // the target's name is being looked up
        connecting, // a CONNECT waits for the target to accept
        tunnel,     // CONNECT established: bytes pass both ways untouched
        finishing,  // the last bytes go out to one leg, then the session ends
        ended,      // waiting to be removed
    };

    bool is_server(const leg& l) const { return m_server && &l == m_server.get(); }
    void leg_ready(leg& l);
    void leg_read(leg& l, bytes& data);
    void leg_gone(leg& l, const char* tag, int32_t code);
    void send(leg& to, std::string_view data);
    void flush(leg& l);
    void process_client();
    void error_page(uint32_t status, const std::string& message, uint32_t code);
    void failed_to_connect() {
        error_page(504, "Failed to connect to <i>" + html_escape(m_host) + "</i>", 5041);
    }
    void finish_toward(leg& l, std::string_view last);
    void end();
    void update_reading();
    void set_reading(leg& l, bool on);

    web_proxy& m_owner;
    const uint64_t m_id;
    const uint32_t m_source;  // the client's address
    uint64_t m_last_active;   // when a leg last read or took bytes (ms)
    leg m_client;
    std::unique_ptr<leg> m_server;
    phase m_phase = phase::request;
    leg* m_finish = nullptr; // the leg whose last bytes are awaited while finishing
    bytes m_buf;             // client bytes not yet handled
    proxy_request m_request;  // the request whose target is being looked up
    std::string m_host;      // the current target
    uint16_t m_port = 0;
    uint64_t m_body_left = 0; // body bytes of the last request still to pass on
    bool m_body_open = false; // the last request's body runs until the connection ends
    resolver m_resolver;      // last: destroyed first, so no answer reaches a half-gone session
};

void proxy_session::send(leg& to, std::string_view data) {
    if (to.m_closed || data.empty())
        return;
    if (to.m_connected && to.m_pending.empty()) {
        const size_t n = to.m_io->write(data);
        data.remove_prefix(std::min(n, data.size()));
    }
    if (!to.m_closed)
        to.m_pending.append(data);
    m_owner.m_stats.max_pending = std::max(m_owner.m_stats.max_pending, to.m_pending.size());
}

void proxy_session::flush(leg& l) {
    if (l.m_closed || !l.m_connected || l.m_pending.empty())
        return;
    const size_t n = l.m_io->write(l.m_pending);
    if (!l.m_closed)
        l.m_pending.erase(0, n);
}

void proxy_session::set_reading(leg& l, bool on) {
    if (l.m_closed || !l.m_io || l.m_paused == !on)
        return;
    l.m_paused = !on;
    if (on) {
        l.m_io->resume_read();
    } else {
        l.m_io->pause_read();
        const leg* other = &l == &m_client ? m_server.get() : &m_client;
        if (other && !other->m_pending.empty())
            ++m_owner.m_stats.source_pauses;
    }
}

// Reading follows from the phase and the pending bytes: a leg reads only while the other leg's
// socket has taken everything given to it, so at most one read waits in memory per direction.
void proxy_session::update_reading() {
    bool client = true, server = false;
    switch (m_phase) {
    case phase::request:
    case phase::tunnel:
        client = !m_server || m_server->m_pending.empty();
        server = m_client.m_pending.empty();
        break;
    case phase::resolving:
    case phase::connecting:
        client = false;
        server = false;
        break;
    case phase::finishing:
    case phase::ended:
        // Whatever the client still sends is read and dropped, so that closing the socket does
        // not reset the connection before the client has read our answer.
        client = true;
        server = false;
        break;
    }
    set_reading(m_client, client);
    if (m_server)
        set_reading(*m_server, server);
}

void proxy_session::leg_ready(leg& l) {
    if (m_phase == phase::ended)
        return;
    m_last_active = clock_ms();
    const bool first = !l.m_connected;
    l.m_connected = true;
    if (is_server(l) && first && m_phase == phase::connecting) {
        m_phase = phase::tunnel;
        send(m_client, answer_connected);
        // Bytes that came right behind the CONNECT head belong to the tunnel.
        send(*m_server, m_buf);
        m_buf.clear();
    }
    flush(l);
    if (m_phase == phase::finishing && m_finish == &l && l.m_pending.empty()) {
        end();
        return;
    }
    if (m_phase == phase::request)
        process_client();
    update_reading();
}

void proxy_session::leg_read(leg& l, bytes& data) {
    m_last_active = clock_ms();
    switch (m_phase) {
    case phase::finishing:
    case phase::ended:
        return;
    case phase::tunnel:
        send(is_server(l) ? m_client : *m_server, data);
        break;
    default:
        if (is_server(l)) {
            send(m_client, data);
        } else {
            m_buf += data;
            process_client();
        }
    }
    update_reading();
}

void proxy_session::leg_gone(leg& l, const char* tag, int32_t code) {
    const bool server = is_server(l);
    const bool was_connected = l.m_connected;
    if (tag)
        limited_log(m_owner.m_log_answer, "wpx: %s leg failed: %s %d\n",
                    server ? "server" : "client", tag, int(code));
    l.m_closed = true;
    if (m_phase == phase::ended)
        return;
    if (m_phase == phase::finishing) {
        if (m_finish == &l)
            end();
        return;
    }
    if (!server) {
        // The client went away: what it sent last still goes to the target.
        if (m_server && m_server->m_connected && !m_server->m_closed)
            finish_toward(*m_server, {});
        else
            end();
        return;
    }
    if (!was_connected) {
        failed_to_connect();
        return;
    }
    // The target ended its answer (or failed): the client gets what is left, then the session ends.
    finish_toward(m_client, {});
}

void proxy_session::process_client() {
    while (m_phase == phase::request) {
        if (m_body_left > 0 || m_body_open) {
            if (m_buf.empty())
                return;
            const size_t n =
                m_body_open ? m_buf.size() : size_t(std::min<uint64_t>(m_body_left, m_buf.size()));
            send(*m_server, std::string_view(m_buf).substr(0, n));
            m_buf.erase(0, n);
            if (!m_body_open)
                m_body_left -= n;
            continue;
        }
        // The next request is read once the last one has been handed to the target's socket.
        if (m_buf.empty() || (m_server && !m_server->m_pending.empty()))
            return;
        proxy_request req;
        switch (parse_proxy_request(m_buf, m_owner.m_options.auth, req)) {
        case http_verdict::incomplete:
            return;
        case http_verdict::malformed:
            error_page(400, "Malformed HTTP request", 4000);
            return;
        case http_verdict::too_large:
            error_page(413, "Request entity is too large", 4130);
            return;
        case http_verdict::unsupported_scheme:
            error_page(501, "Only http:// and https:// protocols are supported", 5010);
            return;
        case http_verdict::auth_required:
            limited_log(m_owner.m_log_answer, "wpx: proxy authentication required\n");
            finish_toward(m_client, answer_407);
            return;
        case http_verdict::ok:
            break;
        }
        m_buf.erase(0, req.head_size);
        limited_log(m_owner.m_log_request, "wpx: %s %s:%u\n", req.method.c_str(), req.host.c_str(),
                    unsigned(req.port));
        if (!req.connect && m_server && !m_server->m_closed && req.host == m_host &&
            req.port == m_port) {
            send(*m_server, req.forward);
            m_body_left = req.body == proxy_request::length_body ? req.body_length : 0;
            m_body_open = req.body == proxy_request::until_close;
            continue;
        }
        m_host = req.host;
        m_port = req.port;
        m_request = std::move(req);
        m_phase = phase::resolving;
        m_resolver.resolve_async(m_host.c_str(), this);
        return;
    }
}

void proxy_session::on_resolved(int32_t error, int32_t count, const uint32_t* addresses) {
    if (m_phase != phase::resolving)
        return;
    if (error != 0 || count == 0) {
        limited_log(m_owner.m_log_answer, "wpx: look-up of %s failed %d\n", m_host.c_str(),
                    int(error));
        error_page(504, "Server name <i>" + html_escape(m_host) + "</i> is invalid", 5040);
        return;
    }
    const uint32_t ip = addresses[0];
    if (m_owner.m_options.refuse_loopback && ((ip >> 24) == 127 || ip == 0)) {
        limited_log(m_owner.m_log_answer, "wpx: %s is this machine, refused\n", m_host.c_str());
        failed_to_connect();
        return;
    }
    const int fd = tcp_connect_start(ip, m_port);
    if (fd < 0) {
        failed_to_connect();
        return;
    }
    ++m_owner.m_stats.connects;
    m_server = std::make_unique<leg>(*this);
    m_server->m_io = sock_io_new(fd);
    m_server->m_io->open(m_server.get());
    if (m_request.connect) {
        m_phase = phase::connecting;
    } else {
        m_phase = phase::request;
        send(*m_server, m_request.forward);
        m_body_left = m_request.body == proxy_request::length_body ? m_request.body_length : 0;
        m_body_open = m_request.body == proxy_request::until_close;
        process_client();
    }
    if (m_phase != phase::ended)
        update_reading();
}

void proxy_session::error_page(uint32_t status, const std::string& message, uint32_t code) {
    limited_log(m_owner.m_log_answer, "wpx: answered %u, code %u\n", unsigned(status),
                unsigned(code));
    finish_toward(m_client, web_proxy_error_page(status, message, code, m_owner.m_ip));
}

// Sends `last` to the leg, stops everything else, and ends the session once the leg has taken
// every byte still owed to it.
void proxy_session::finish_toward(leg& l, std::string_view last) {
    send(l, last);
    m_phase = phase::finishing;
    m_finish = &l;
    m_resolver.resolve_async(nullptr, nullptr);
    if (m_server && m_server.get() != &l)
        m_server->retire();
    if (l.m_closed || l.m_pending.empty()) {
        end();
        return;
    }
    update_reading();
}

void proxy_session::end() {
    if (m_phase == phase::ended)
        return;
    m_phase = phase::ended;
    if (m_server)
        m_server->retire();
    update_reading();
    m_owner.end_later(m_id);
}

web_proxy::web_proxy(web_proxy_options options)
    : m_options(std::move(options)), m_entry(this, 0), m_self(std::make_shared<web_proxy*>(this)) {}

web_proxy::~web_proxy() { stop(); }

bool web_proxy::start(uint32_t ip, uint16_t port) {
    stop();
    unique_fd fd(tcp_listen_start(ip, port, listen_backlog));
    if (!fd) {
        log_printf("wpx: cannot listen on %s:%u\n", ip_to_str(ip).c_str(), unsigned(port));
        return false;
    }
    uint32_t bound_ip = ip;
    uint16_t bound_port = port;
    socket_local_address(fd.get(), bound_ip, bound_port);
    m_entry.socket = fd.get();
    m_entry.interest = fdl_readable;
    m_entry.period = 0; // every pass: idle sessions are looked for once a second
    if (fdl_add(m_entry) != 0) {
        log_printf("wpx: cannot register the listener\n");
        return false;
    }
    m_listener = std::move(fd);
    m_ip = ip;
    m_port = bound_port;
    log_printf("wpx: listening on %s:%u\n", ip_to_str(ip).c_str(), unsigned(m_port));
    return true;
}

void web_proxy::stop() {
    if (!m_listener)
        return;
    fdl_remove(m_entry);
    m_entry.socket = -1;
    m_accept_resume = 0;
    m_listener.reset();
    m_sessions.clear();
    log_printf("wpx: stopped\n");
}

void web_proxy::on_event(fdl_entry&, uint32_t bits) {
    if (!m_listener)
        return;
    const uint64_t now = clock_ms();
    close_idle(now);
    if (m_accept_resume != 0) {
        if (now < m_accept_resume)
            return;
        m_accept_resume = 0;
        m_entry.interest = fdl_readable;
        fdl_modify(m_entry);
        return; // the next pass reports whether a connection waits
    }
    if (!(bits & fdl_readable))
        return;
    for (uint32_t i = 0; i < accepts_per_event; ++i) {
        uint32_t from = 0;
        bool exhausted = false;
        unique_fd fd(tcp_accept(m_listener.get(), &from, &exhausted));
        if (exhausted) {
            // The connection stays in the backlog and keeps the listener readable: without a
            // pause every pass of the loop would try again at once.
            if (m_stats.accept_failures++ == 0)
                log_printf("wpx: no descriptor left for a connection, waiting\n");
            m_entry.interest = 0;
            fdl_modify(m_entry);
            m_accept_resume = now + web_proxy_accept_retry_ms;
            return;
        }
        if (!fd)
            return;
        accept_one(std::move(fd), from);
    }
}

// A connection is served only from an admitted source, and while neither the whole proxy nor its
// source has used up its sessions; otherwise it is closed at once.
void web_proxy::accept_one(unique_fd fd, uint32_t from) {
    const char* why = nullptr;
    if (m_options.admit && !m_options.admit(from))
        why = "not a member";
    else if (m_sessions.size() >= web_proxy_max_sessions)
        why = "every session in use";
    else if (auto it = m_per_source.find(from);
             it != m_per_source.end() && it->second >= web_proxy_max_per_source)
        why = "its sessions in use";
    if (why) {
        ++m_stats.refused;
        limited_log(m_log_refused, "wpx: connection from %s closed: %s\n", ip_to_str(from).c_str(),
                    why);
        return;
    }
    ++m_stats.sessions;
    const uint64_t id = m_next_id++;
    m_sessions.emplace(id, std::make_unique<proxy_session>(*this, id, fd.release(), from));
}

void web_proxy::close_idle(uint64_t now_ms) {
    if (now_ms < m_next_idle_check)
        return;
    m_next_idle_check = now_ms + idle_check_ms;
    for (auto& [id, s] : m_sessions) {
        const uint32_t from = s->source();
        if (s->end_if_idle(now_ms, m_options.idle_ms)) {
            ++m_stats.idle_closed;
            limited_log(m_log_idle, "wpx: session of %s idle, closed\n", ip_to_str(from).c_str());
        }
    }
}

void web_proxy::end_later(uint64_t id) {
    fdl_post(0, [self = std::weak_ptr<web_proxy*>(m_self), id] {
        if (auto p = self.lock())
            (*p)->m_sessions.erase(id);
    });
}

} // namespace tv
