// The web proxy's request reader: method, target, Basic credentials, body length and the rewrite.
#include "transport/proxy_request.h"

#include <algorithm>
#include <array>

#include "foundation/text.h"

namespace tv {
namespace {

// Reads one request header from a buffer that may still be filling and, unless the method is
// CONNECT, builds the header to pass to the origin. No state is kept, so after an incomplete
// verdict the same call can be made on the longer buffer and starts from the beginning.
// parse_proxy_request checks the method, the header's end and size, the presence of a target and
// the credentials before it looks into the target and the body headers. Helpers that walk the
// headers expect each line to end in CR LF.
constexpr std::array<std::string_view, 4> methods = {"get", "post", "head", "connect"};

char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i]))
            return false;
    return true;
}

bool istarts_with(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

std::string_view skip_blanks(std::string_view s) {
    size_t i = 0;
    while (i < s.size() && is_blank(s[i]))
        ++i;
    return s.substr(i);
}

std::string_view trim_blanks(std::string_view s) {
    s = skip_blanks(s);
    while (!s.empty() && is_blank(s.back()))
        s.remove_suffix(1);
    return s;
}

// A decimal port of 1 to 65535 and nothing else.
bool parse_port(std::string_view s, uint16_t& port) {
    uint32_t v = 0;
    // The length limit keeps v at 99999 or less, so it cannot wrap into the valid range.
    if (s.empty() || s.size() > 5)
        return false;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + uint32_t(c - '0');
    }
    if (v == 0 || v > 65535)
        return false;
    port = uint16_t(v);
    return true;
}

// A host name as it may go to the resolver: 1 to 255 printable characters without blanks.
bool usable_host(std::string_view h) {
    if (h.empty() || h.size() > 255)
        return false;
    // Where char is signed, a byte above 127 would be negative without the cast and be refused as
    // a blank.
    for (char c : h)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F)
            return false;
    return true;
}

// The value of a header line whose name (colon included) is `name`, or false.
bool header_value(std::string_view line, std::string_view name, std::string_view& value) {
    // Because name includes the colon, a longer header name with the same beginning does not
    // match, nor does a blank before the colon.
    if (!istarts_with(line, name))
        return false;
    value = trim_blanks(line.substr(name.size()));
    return true;
}

// The first Proxy-Authorization line decides, and later ones are not looked at. Without such a
// line the answer is false. User and password are compared with regard to letter case, unlike the
// header name and the word "basic".
bool credentials_match(std::string_view headers, const http_proxy_auth& auth) {
    while (!headers.empty()) {
        const size_t eol = headers.find("\r\n");
        const std::string_view line = headers.substr(0, eol);
        headers.remove_prefix(eol + 2);
        std::string_view v;
        if (!header_value(line, "proxy-authorization:", v))
            continue;
        // istarts_with guarantees five characters, and the size test must precede v[5]. "Basic"
        // alone and "Basicx" are both refused.
        if (!istarts_with(v, "basic") || v.size() == 5 || !is_blank(v[5]))
            return false;
        bytes plain;
        if (!b64_decode(trim_blanks(v.substr(5)), plain))
            return false;
        // Splits at the first colon, so a password may contain colons: "u:a:b" is user "u" with
        // password "a:b".
        const size_t colon = plain.find(':');
        if (colon == bytes::npos)
            return false;
        return std::string_view(plain).substr(0, colon) == auth.user &&
               std::string_view(plain).substr(colon + 1) == auth.pass;
    }
    return false;
}

// Content-Length (all copies equal) or chunked transfer coding; false for a value that is not a
// plain decimal number or copies that disagree.
bool read_body_kind(std::string_view headers, proxy_request& req) {
    bool have_length = false, chunked = false;
    uint64_t length = 0;
    while (!headers.empty()) {
        const size_t eol = headers.find("\r\n");
        const std::string_view line = headers.substr(0, eol);
        headers.remove_prefix(eol + 2);
        std::string_view v;
        if (header_value(line, "content-length:", v)) {
            // Eighteen digits fit in 64 bits, so the sum below cannot overflow.
            if (v.empty() || v.size() > 18)
                return false;
            uint64_t n = 0;
            for (char c : v) {
                if (c < '0' || c > '9')
                    return false;
                n = n * 10 + uint64_t(c - '0');
            }
            // Differing lengths leave the end of the body undecided, so the request is refused
            // rather than one copy preferred.
            if (have_length && n != length)
                return false;
            have_length = true;
            length = n;
        } else if (header_value(line, "transfer-encoding:", v)) {
            // Finds the word anywhere in the value, as in "gzip, chunked". Written as i + 7
            // because v.size() - 7 would wrap for a short value.
            for (size_t i = 0; i + 7 <= v.size(); ++i)
                if (iequals(v.substr(i, 7), "chunked"))
                    chunked = true;
        }
    }
    // A chunked body is passed on until the connection ends: its end is not looked for.
    if (chunked)
        req.body = proxy_request::until_close;
    else if (have_length && length > 0) {
        // Reached only without chunked coding, which takes precedence over a length. A length of 0
        // leaves req.body as it was, just like no length at all.
        req.body = proxy_request::length_body;
        req.body_length = length;
    }
    return true;
}

} // namespace

// Can judge a request before its first line is complete. Without a blank in the buffer the token
// may be only a beginning, so "CON" passes; with one it must be a whole method, so "CON " fails.
// An empty buffer passes.
bool http_method_plausible(std::string_view buf) {
    size_t n = 0;
    while (n < buf.size() && !is_blank(buf[n]))
        ++n;
    const std::string_view token = buf.substr(0, n);
    for (std::string_view m : methods) {
        if (n < buf.size() ? iequals(token, m) : istarts_with(m, token))
            return true;
    }
    return false;
}

http_verdict parse_proxy_request(std::string_view buf, const http_proxy_auth& auth,
                                 proxy_request& req) {
    if (buf.empty())
        return http_verdict::incomplete;
    if (!http_method_plausible(buf))
        return http_verdict::malformed;
    const size_t end = buf.find("\r\n\r\n");
    // Without an end the whole buffer counts against the limit. Once the end is found only the
    // header counts, so body bytes that came along do no harm.
    if (end == std::string_view::npos)
        return buf.size() > http_head_max ? http_verdict::too_large : http_verdict::incomplete;
    if (end + 4 > http_head_max)
        return http_verdict::too_large;

    const std::string_view head = buf.substr(0, end + 2); // every line with its CR LF
    const size_t line_end = head.find("\r\n");
    const std::string_view line = head.substr(0, line_end);
    // With no header lines, line_end + 2 equals head.size() and headers is simply empty.
    const std::string_view headers = head.substr(line_end + 2);

    size_t p = 0;
    while (p < line.size() && !is_blank(line[p]))
        ++p;
    std::string method;
    for (char c : line.substr(0, p))
        method += lower(c);
    while (p < line.size() && is_blank(line[p]))
        ++p;
    const size_t addr_begin = p;
    while (p < line.size() && !is_blank(line[p]))
        ++p;
    const std::string_view address = line.substr(addr_begin, p - addr_begin);
    if (address.empty())
        return http_verdict::malformed;

    // Comes before the target's scheme, host and port are examined, so a client without valid
    // credentials gets no verdict about those.
    if (auth.required && !credentials_match(headers, auth))
        return http_verdict::auth_required;

    // Filled apart from req, which therefore stays untouched on every verdict but ok.
    proxy_request r;
    r.method = method;
    r.connect = method == "connect";
    r.head_size = end + 4;
    std::string_view hostport, path;
    if (r.connect) {
        hostport = address;
    } else {
        if (!istarts_with(address, "http://"))
            return http_verdict::unsupported_scheme;
        const std::string_view rest = address.substr(7);
        // npos is the largest size_t, so min yields the delimiter that exists, or npos if neither
        // does. In "a.b?x=/" the authority must end at the '?' (3), not at the '/' (6).
        const size_t auth_end = std::min(rest.find('/'), rest.find('?'));
        std::string_view authority = rest.substr(0, auth_end);
        path = auth_end == std::string_view::npos ? std::string_view() : rest.substr(auth_end);
        // User information ends at the authority's last '@'; an '@' in the path is no host.
        const size_t at = authority.rfind('@');
        hostport = at == std::string_view::npos ? authority : authority.substr(at + 1);
    }
    const size_t colon = hostport.find(':');
    const std::string_view host = hostport.substr(0, colon);
    if (!usable_host(host))
        return http_verdict::malformed;
    // Without a colon r.port keeps its initial value; a colon with nothing after it is malformed.
    if (colon != std::string_view::npos && !parse_port(hostport.substr(colon + 1), r.port))
        return http_verdict::malformed;
    r.host = std::string(host);
    // CONNECT has no header to pass on and no body to measure, so r.forward and r.body are left
    // alone.
    if (r.connect) {
        req = std::move(r);
        return http_verdict::ok;
    }
    if (!read_body_kind(headers, r))
        return http_verdict::malformed;

    // The request line with the origin's path in place of the absolute address; the version as
    // the client sent it.
    r.forward.reserve(r.head_size);
    r.forward.append(line.substr(0, addr_begin));
    if (path.empty() || path[0] != '/')
        r.forward += '/';
    r.forward.append(path);
    // Begins with the blanks after the target, so the spacing before the version is kept too.
    r.forward.append(line.substr(p));
    r.forward.append("\r\n");
    // The proxy's own headers stay here: the credentials are not the origin's business.
    std::string_view h = headers;
    while (!h.empty()) {
        const size_t eol = h.find("\r\n");
        // Takes the CR LF along, so the headers that stay are copied byte for byte and in their
        // order.
        const std::string_view l = h.substr(0, eol + 2);
        h.remove_prefix(eol + 2);
        if (istarts_with(l, "proxy-authorization:") || istarts_with(l, "proxy-connection:"))
            continue;
        r.forward.append(l);
    }
    // The empty line ends the new header. Body bytes are not copied: in buf they begin at
    // head_size.
    r.forward.append("\r\n");
    req = std::move(r);
    return http_verdict::ok;
}

} // namespace tv
