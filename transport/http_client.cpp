// The HTTP client: response, URL and address parsing, and one request per connection.
#include "transport/http_client.h"

#include "foundation/clock.h"
#include "foundation/log.h"
#include "foundation/text.h"
#include "transport/sock_io.h"

#include <cctype>

namespace tv {
namespace {

// Parses HTTP text into views and runs a single exchange over an io. http_start makes the socket
// and http_start_over attaches the request to it; on_ready then sends the text, on_read gathers
// the answer, and on_close ends a body that has no stated length. m_length carries the body rule
// from one read to the next, while m_done and m_released silence later reports. Handlers take an
// extra reference around calls to the owner, since the owner may release the request from inside
// them.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// A decimal number made of digits only (surrounding spaces and tabs allowed), at most limit.
std::optional<int64_t> read_decimal(std::string_view s, int64_t limit) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    if (s.empty())
        return std::nullopt;
    int64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return std::nullopt;
        v = v * 10 + (c - '0');
        // Checking after each digit keeps v from overflowing, as it is at most limit before the
        // next multiplication. With limit 100, "101" is refused at its third digit.
        if (v > limit)
            return std::nullopt;
    }
    return v;
}

} // namespace

size_t find_nocase(std::string_view hay, std::string_view needle, size_t from) {
    if (needle.size() > hay.size())
        return std::string_view::npos;
    // The bound is a sum, so a from past the end skips the loop and gives npos instead of reading
    // outside hay.
    for (size_t i = from; i + needle.size() <= hay.size(); ++i) {
        size_t k = 0;
        while (k < needle.size() && lower(hay[i + k]) == lower(needle[k]))
            ++k;
        if (k == needle.size())
            return i;
    }
    return std::string_view::npos;
}

bool equal_nocase(std::string_view a, std::string_view b) {
    // Equal sizes leave position 0 as the sole place where a match can start.
    return a.size() == b.size() && find_nocase(a, b) == 0;
}

std::optional<std::string_view> http_msg::header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (equal_nocase(n, name))
            return v;
    return std::nullopt;
}

int http_msg::status_code() const {
    // "HTTP/x.y NNN reason": the code is the three digits after the first run of spaces.
    size_t sp = status.find(' ');
    if (sp == std::string_view::npos || find_nocase(status, "HTTP/") != 0)
        return -1;
    while (sp < status.size() && status[sp] == ' ')
        ++sp;
    std::string_view rest = status.substr(sp);
    // "HTTP/1.1 200 OK" leaves "200 OK" here and yields 200; "2000" is refused because its fourth
    // character is not a space.
    if (rest.size() < 3 || (rest.size() > 3 && rest[3] != ' '))
        return -1;
    int code = 0;
    for (size_t i = 0; i < 3; ++i) {
        if (rest[i] < '0' || rest[i] > '9')
            return -1;
        code = code * 10 + (rest[i] - '0');
    }
    return code;
}

bool parse_http_msg(std::string_view text, http_msg& out) {
    if (text.empty())
        return false;
    const size_t end = text.find("\r\n\r\n");
    if (end == std::string_view::npos)
        return false;
    out = http_msg{};
    out.text = text;
    out.body = text.substr(end + 4);
    std::string_view head = text.substr(0, end + 2); // every line with its CR LF
    size_t eol = head.find("\r\n");
    out.status = head.substr(0, eol);
    size_t pos = eol + 2;
    // head ends in CR LF, so the find below succeeds for each line. With no headers, pos already
    // equals head.size() and the loop is skipped.
    while (pos < head.size()) {
        eol = head.find("\r\n", pos);
        std::string_view line = head.substr(pos, eol - pos);
        pos = eol + 2;
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            out.headers.emplace_back(line, std::string_view{});
            continue;
        }
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        out.headers.emplace_back(line.substr(0, colon), value);
    }
    return true;
}

bool parse_http_url(std::string_view text, http_url& out) {
    static constexpr std::string_view scheme = "http://";
    if (find_nocase(text.substr(0, scheme.size()), scheme) != 0)
        return false;
    out = http_url{};
    out.text = text;
    out.scheme = text.substr(0, scheme.size());
    std::string_view rest = text.substr(scheme.size());
    const size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    if (slash != std::string_view::npos)
        out.path = rest.substr(slash);
    const size_t colon = authority.find(':');
    out.host = authority.substr(0, colon);
    if (colon != std::string_view::npos)
        out.port = authority.substr(colon + 1);
    return true;
}

bool parse_http_addr(const http_url& url, uint32_t& addr, uint16_t& port) {
    if (url.host.empty() || !str_to_ip(url.host, addr))
        return false;
    if (url.port.empty()) {
        port = 80;
        return true;
    }
    // The leading number of the port text; a port outside 1..65535 is refused, not wrapped.
    uint32_t v = 0;
    size_t i = 0;
    // Stopping once v passes 65535 keeps it within 655359, far from wrapping 32 bits. "8080x"
    // gives 8080, while "70000" ends the loop at 70000 and is refused below.
    while (i < url.port.size() && url.port[i] >= '0' && url.port[i] <= '9' && v <= 65535)
        v = v * 10 + uint32_t(url.port[i++] - '0');
    if (i == 0 || v == 0 || v > 65535)
        return false;
    port = uint16_t(v);
    return true;
}

http_request::http_request(io* lower, std::string_view request, http_cb* owner)
    : m_io(lower), m_owner(owner), m_request(request),
      m_connect_deadline(clock_ms() + http_connect_ms), m_timer(this, 0) {
    m_timer.period = 0;
    if (fdl_add(m_timer) != 0)
        log_printf("http: no connect timer\n");
}

http_request::~http_request() {
    // The timer entry refers back to this object, so it has to leave the loop before the memory
    // goes.
    fdl_remove(m_timer);
    if (m_io)
        m_io->close();
}

void http_request::on_event(fdl_entry&, uint32_t) {
    // Passes before the deadline change nothing. The first one at or after it takes the entry out
    // of the loop, so a timeout is handled once.
    if (clock_ms() < m_connect_deadline)
        return;
    fdl_remove(m_timer);
    if (m_done || m_released)
        return;
    log_printf("http: no connection within %u ms\n", unsigned(http_connect_ms));
    ++m_refs;
    fail();
    unref(); // may delete this
}

http_request* http_start(uint32_t ip, uint16_t port, std::string_view request, http_cb* owner) {
    const int fd = tcp_connect_start(ip, port);
    if (fd < 0) {
        log_printf("http: connect to %s:%u failed\n", ip_to_str(ip).c_str(), unsigned(port));
        return nullptr;
    }
    return http_start_over(sock_io_new(fd), request, owner);
}

http_request* http_start_over(io* lower, std::string_view request, http_cb* owner) {
    auto* r = new http_request(lower, request, owner);
    lower->open(r);
    return r;
}

void http_release(http_request* r) {
    if (!r || r->m_released)
        return;
    // Set before unref because a handler on the stack may still hold a reference: the object then
    // outlives this call, and the flag stops that handler from reporting again.
    r->m_released = true;
    r->unref();
}

void http_request::unref() {
    if (--m_refs == 0)
        delete this;
}

void http_request::fail() {
    if (m_done || m_released)
        return;
    // Set before the call, so anything the owner triggers from on_failure finds the request
    // finished and cannot report a second failure.
    m_done = true;
    m_owner->on_failure();
}

void http_request::on_ready() {
    fdl_remove(m_timer); // connected
    if (m_request.empty() || m_done || m_released)
        return;
    ++m_refs;
    const size_t n = m_io->write(m_request);
    // The request has to be taken by a single write; the rest of a short one is not kept for
    // later. Clearing the text below makes a repeated on_ready do nothing.
    if (n < m_request.size()) {
        log_printf("http: short write, %zu of %zu\n", n, m_request.size());
        fail();
    }
    m_request.clear();
    unref();
}

void http_request::on_read(bytes& data) {
    if (m_done || m_released)
        return;
    ++m_refs;
    m_received += data;
    http_msg msg;
    // msg holds views into m_received, and appending may move that buffer, so the text is parsed
    // again on each read. The owner must copy what it wants to keep beyond the callback.
    const bool head = parse_http_msg(m_received, msg);
    // The smaller header limit applies while the blank line is still awaited; the response limit
    // applies on each read.
    if (m_received.size() > http_max_response || (!head && m_received.size() > http_max_header)) {
        log_printf("http: response too large, %zu bytes\n", m_received.size());
        fail();
    } else if (head && m_length == -1) {
        // The first read that completes the header block settles how the body ends.
        const auto te = msg.header("Transfer-Encoding");
        const auto cl = msg.header("Content-Length");
        if (te && find_nocase(*te, "chunked") != std::string_view::npos) {
            log_printf("http: chunked body refused\n");
            fail();
        } else if (cl) {
            auto v = read_decimal(*cl, int64_t(http_max_response));
            if (!v) {
                log_printf("http: bad Content-Length\n");
                fail();
            } else {
                m_length = *v;
            }
        } else if (find_nocase(msg.status, "HTTP/1.1") != std::string_view::npos) {
            log_printf("http: HTTP/1.1 response without Content-Length\n");
            fail();
        } else {
            m_length = -2;
        }
    }
    if (head && m_length != -1 && !m_done && !m_released) {
        // With a length of 5, three body bytes are passed on as incomplete, and seven are complete
        // and cut to five. A length of -2 stays incomplete here, because on_close reports the end.
        const bool complete = m_length >= 0 && msg.body.size() >= size_t(m_length);
        if (complete)
            msg.body = msg.body.substr(0, size_t(m_length)); // whatever follows is not the body's
        m_owner->on_response(msg, complete);
    }
    unref();
}

void http_request::on_close() {
    if (m_done || m_released)
        return;
    ++m_refs;
    http_msg msg;
    // Without a stated length, the close itself marks the end of the body. If the owner releases
    // the request in on_response, the fail below sees m_released and does nothing; a close that
    // cuts a stated length short goes straight to fail.
    if (m_length == -2 && parse_http_msg(m_received, msg))
        m_owner->on_response(msg, true);
    // Whoever still holds the request after the close has no answer it can use.
    fail();
    unref();
}

void http_request::on_error(const char* tag, int32_t code) {
    if (m_done || m_released)
        return;
    log_printf("http: %s %d\n", tag, int(code));
    ++m_refs;
    fail();
    unref();
}

} // namespace tv
