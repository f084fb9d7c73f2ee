// HTTP CONNECT client: request, reply parsing, 407 retry over a new connection.
#include "transport/proxy_pipe.h"

#include <cstring>

#include "foundation/log.h"
#include "transport/buf_io.h"
#include "transport/sock_io.h"

namespace tv {
namespace {

// Takes a stream through the CONNECT exchange and then passes data straight through. open prepares
// the lower stream and the authorisation text, on_ready sends the request, and on_read gathers the
// reply until handle_reply can judge a whole header. A 200 opens the way for write, on_read and
// on_ready to reach the other side; a 407 goes back to the state before the request, over a new
// connection. m_state decides what each call may do, so it is changed before any call that could
// lead back into the pipe.
constexpr uint32_t proxy_queue_bytes = 0x40000;
// A reply header larger than this is refused rather than buffered without end.
constexpr size_t max_reply_bytes = 16 * 1024;

// Only s is lowered: prefix must be given in lower case, since one with a capital would never
// match.
bool starts_with_nocase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size())
        return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        char a = s[i], b = prefix[i];
        if (a >= 'A' && a <= 'Z')
            a = char(a - 'A' + 'a');
        if (a != b)
            return false;
    }
    return true;
}

// A host that would break the request line or inject headers.
bool host_is_safe(const std::string& host) {
    if (host.empty())
        return false;
    // Unsigned, so that bytes above 127 are not negative and refused as blanks. CR and LF fall
    // under the first test.
    for (unsigned char c : host)
        if (c <= ' ' || c == 0x7F)
            return false;
    return true;
}

// The status of "HTTP/1.x nnn ..." (letters in any case), or -2 when the line is malformed.
int parse_status(std::string_view line) {
    if (!starts_with_nocase(line, "http/1."))
        return -2;
    const size_t sp = line.find(' ');
    // Three characters must follow the blank: in "HTTP/1.0 200" sp is 8 and the length exactly 12.
    if (sp == std::string_view::npos || line.size() < sp + 4)
        return -2;
    int status = 0;
    for (size_t i = sp + 1; i < sp + 4; ++i) {
        if (line[i] < '0' || line[i] > '9')
            return -2;
        status = status * 10 + (line[i] - '0');
    }
    // The status must end after three digits, so "2000" is malformed while a line without a reason
    // text is fine.
    if (line.size() > sp + 4 && line[sp + 4] != ' ')
        return -2;
    return status;
}

} // namespace

proxy_pipe* proxy_pipe_new(proxy_cb* cb, io* lower) { return new proxy_pipe(cb, lower); }

// Serves the first connection and the one after a 407, so it first lets go of the previous lower
// stream and its socket number.
bool proxy_pipe::open_tcp_io() {
    set_lower(nullptr);
    m_own_socket = -1;
    uint32_t ip = 0;
    uint16_t port = 0;
    m_cb->proxy_address(ip, port);
    const int s = tcp_connect_start(ip, port);
    if (s < 0)
        return false;
    fdl_entry* entry = nullptr;
    io* sock = sock_io_new(s, &entry);
    m_own_socket = entry->socket;
    set_lower(buf_io_new(sock, proxy_queue_bytes));
    lower()->open(this);
    // What is left of a 407 must not stay, or handle_reply would find the old status line in front
    // of the new reply.
    m_reply.clear();
    return true;
}

// Lets the owner choose the scheme and prepares the header value for it. m_scheme is stored on
// refusal too, because handle_reply reports it with "proxy::bad_auth". m_tried gains only accepted
// schemes: 1 followed by 2 makes 3.
bool proxy_pipe::get_auth() {
    const uint8_t scheme = m_cb->proxy_auth(m_offered, m_tried);
    std::string text;
    switch (scheme) {
    case 1:
        // An empty text makes send_connect leave out the Proxy-Authorization line.
        m_auth.clear();
        break;
    case 2:
        m_cb->proxy_basic(text);
        m_auth = "Basic " + text;
        break;
    case 4:
        m_cb->proxy_ntlm(text);
        m_auth = "NTLM " + text;
        break;
    default:
        m_scheme = scheme;
        return false;
    }
    m_scheme = scheme;
    m_tried = uint8_t(m_tried | scheme);
    return true;
}

void proxy_pipe::open(io_sink* sink) {
    busy_scope busy(*this);
    io_layer::open(sink); // upper := sink; opens the lower io, if any, with the pipe as its sink
    // A repeated open must not restart an exchange under way, and opening the lower stream may
    // already have failed the pipe.
    if (m_state >= proxy_connect_due || failed())
        return;
    if (!lower() && !open_tcp_io()) {
        fail("proxy::open_tcp_io", 0);
        return;
    }
    if (!get_auth()) {
        fail("proxy::get_auth", 0);
        return;
    }
    // Set last: until now on_ready sends nothing, so CONNECT cannot leave before its authorisation
    // text is ready.
    m_state = proxy_connect_due;
}

size_t proxy_pipe::write(std::string_view data) {
    busy_scope busy(*this);
    // Nothing goes to the proxy in the middle of the CONNECT exchange.
    if (failed() || !upper() || m_state != proxy_tunnel_up)
        return 0;
    return lower()->write(data);
}

void proxy_pipe::on_ready() {
    busy_scope busy(*this);
    if (failed())
        return;
    if (m_state == proxy_connect_due)
        send_connect();
    else if (m_state == proxy_tunnel_up && upper())
        upper()->on_ready();
}

void proxy_pipe::send_connect() {
    std::string host;
    uint16_t port = 0;
    m_cb->proxy_dest(host, port);
    if (failed())
        return;
    if (!host_is_safe(host)) {
        log_printf("pxy: refusing CONNECT to an unsafe host name\n");
        fail("proxy_pipe::write", 0);
        return;
    }
    const std::string hp = host + ":" + std::to_string(unsigned(port));
    std::string req =
        "CONNECT " + hp + " HTTP/1.0\r\nHost: " + hp + "\r\nProxy-Connection: Keep-Alive\r\n";
    if (!m_auth.empty())
        req += "Proxy-Authorization: " + m_auth + "\r\n";
    req += "\r\n";
    // Changed before the write, so that an on_ready arriving during it does not send a second
    // CONNECT.
    m_state = proxy_connect_sent;
    // A partial write is a failure because the unsent rest is not kept for later.
    if (lower()->write(req) < req.size())
        fail("proxy_pipe::write", 0);
}

void proxy_pipe::on_read(bytes& data) {
    busy_scope busy(*this);
    if (failed())
        return;
    if (m_state == proxy_tunnel_up) {
        if (upper())
            upper()->on_read(data);
    } else if (m_state == proxy_connect_sent) {
        // The reply may come in pieces; handle_reply looks at all of it again after each one.
        m_reply.append(data);
        handle_reply();
    }
}

void proxy_pipe::handle_reply() {
    const size_t end = m_reply.find("\r\n\r\n");
    const bool starts_empty = m_reply.compare(0, 2, "\r\n") == 0;
    if (end == std::string::npos && !starts_empty) {
        // Limits a header that never ends. One that arrives complete but too large is caught by
        // the test on header_end.
        if (m_reply.size() > max_reply_bytes)
            fail("proxy::bad_response", -2);
        return;
    }
    if (starts_empty) { // an empty line before any status line
        fail("proxy::bad_response", -1);
        return;
    }
    const size_t header_end = end + 4;
    if (header_end > max_reply_bytes) {
        fail("proxy::bad_response", -2);
        return;
    }
    // With the last CR LF kept, each search for a line end below succeeds and neither eol nor next
    // can be npos.
    std::string_view head(m_reply.data(), end + 2); // every line with its CR LF
    const size_t eol = head.find("\r\n");
    const int status = parse_status(head.substr(0, eol));
    if (status < 0) {
        fail("proxy::bad_response", status);
        return;
    }
    if (status == 200) {
        // Bytes behind the header would be lost in the clear below, so they fail the pipe instead.
        if (m_reply.size() > header_end) {
            fail("proxy::bad_response", -3);
            return;
        }
        m_reply.clear();
        if (m_own_socket >= 0) {
            uint32_t ip = 0;
            uint16_t port = 0;
            if (!socket_local_address(m_own_socket, ip, port)) {
                fail("proxy::bad_response", -4);
                return;
            }
            m_cb->proxy_local(ip, port);
            if (failed())
                return;
        }
        // Set before on_ready so that the sink can write from within that call; write returns 0 in
        // any other state.
        m_state = proxy_tunnel_up;
        if (upper())
            upper()->on_ready();
        return;
    }
    if (status == 407) {
        // Starts anew for each 407, so earlier offers do not linger. Basic and NTLM together give
        // 7.
        m_offered = 1;
        for (size_t pos = eol + 2; pos < head.size();) {
            const size_t next = head.find("\r\n", pos);
            const std::string_view line = head.substr(pos, next - pos);
            // Bits, not sums: a scheme offered on two lines is still one scheme.
            if (starts_with_nocase(line, "proxy-authenticate: basic"))
                m_offered |= 2;
            else if (starts_with_nocase(line, "proxy-authenticate: ntlm"))
                m_offered |= 4;
            pos = next + 2;
        }
        if (!get_auth()) {
            fail("proxy::bad_auth", m_scheme);
            return;
        }
        // The proxy may close the connection after a 407: ask again over a new one.
        if (!open_tcp_io()) {
            fail("proxy::open_tcp_io", 0);
            return;
        }
        // Only the state is set here; CONNECT goes out again when the new connection reports
        // ready.
        m_state = proxy_connect_due;
        return;
    }
    fail("proxy::bad_response", status);
}

} // namespace tv
