// The web proxy's request reader: verdicts, targets, body lengths and the rewritten head.
#include <gtest/gtest.h>

#include "foundation/text.h"
#include "transport/proxy_request.h"

namespace tv {
namespace {

using V = http_verdict;

struct target_row {
    const char* name;
    std::string in;
    V verdict;
    // For a refusal the host and port columns are only fillers and are not compared.
    const char* host;
    uint16_t port;
    const char* forward; // null: not checked (CONNECT or a refusal)
};

TEST(proxy_request, reads_targets_and_rewrites_the_head) {
    // The forwarded head keeps the method, separators and version as they came, and cuts the
    // target down to its path, with "/" put in where there is none. The port 4294967376 is 2^32 +
    // 80, so a sum kept in 32 bits would wrap round to a plausible 80. In "a\x01z" the z ends the
    // hex escape, as it is no hex digit.
    const target_row rows[] = {
        {"absolute GET, version kept, proxy headers dropped",
         "GET http://origin.test:8000/f?x=1 HTTP/1.0\r\nHost: origin.test:8000\r\n"
         "Proxy-Connection: Keep-Alive\r\nAccept: */*\r\nproxy-authorization: Basic eDp5\r\n\r\n",
         V::ok, "origin.test", 8000,
         "GET /f?x=1 HTTP/1.0\r\nHost: origin.test:8000\r\nAccept: */*\r\n\r\n"},
        {"lower-case method and tab separators", "get\thttp://h.test/a\tHTTP/1.1\r\n\r\n", V::ok,
         "h.test", 80, "get\t/a\tHTTP/1.1\r\n\r\n"},
        {"no path", "HEAD http://h.test HTTP/1.1\r\n\r\n", V::ok, "h.test", 80,
         "HEAD / HTTP/1.1\r\n\r\n"},
        {"query without a path", "GET http://h.test?q=1 HTTP/1.1\r\n\r\n", V::ok, "h.test", 80,
         "GET /?q=1 HTTP/1.1\r\n\r\n"},
        {"user information before the host", "GET http://u:p@h.test:81/x HTTP/1.1\r\n\r\n", V::ok,
         "h.test", 81, "GET /x HTTP/1.1\r\n\r\n"},
        {"an @ in the path names no host", "GET http://a.test/x@b.test/ HTTP/1.1\r\n\r\n", V::ok,
         "a.test", 80, "GET /x@b.test/ HTTP/1.1\r\n\r\n"},
        {"scheme in any case", "GET HTTP://h.test/ HTTP/1.1\r\n\r\n", V::ok, "h.test", 80,
         "GET / HTTP/1.1\r\n\r\n"},
        {"CONNECT with a port", "CONNECT h.test:443 HTTP/1.1\r\nHost: h.test:443\r\n\r\n", V::ok,
         "h.test", 443, nullptr},
        {"CONNECT without a port uses 80", "CONNECT h.test HTTP/1.1\r\n\r\n", V::ok, "h.test", 80,
         nullptr},
        {"highest port", "GET http://h.test:65535/ HTTP/1.1\r\n\r\n", V::ok, "h.test", 65535,
         nullptr},
        {"port past 65535", "GET http://h.test:65536/ HTTP/1.1\r\n\r\n", V::malformed, "", 0,
         nullptr},
        {"port far past 65535", "GET http://h.test:4294967376/ HTTP/1.1\r\n\r\n", V::malformed, "",
         0, nullptr},
        {"port 0", "GET http://h.test:0/ HTTP/1.1\r\n\r\n", V::malformed, "", 0, nullptr},
        {"port with letters", "GET http://h.test:8x/ HTTP/1.1\r\n\r\n", V::malformed, "", 0,
         nullptr},
        {"empty port", "GET http://h.test:/ HTTP/1.1\r\n\r\n", V::malformed, "", 0, nullptr},
        {"signed port", "GET http://h.test:+80/ HTTP/1.1\r\n\r\n", V::malformed, "", 0, nullptr},
        {"CONNECT with a bad port", "CONNECT h.test:99999 HTTP/1.1\r\n\r\n", V::malformed, "", 0,
         nullptr},
        {"empty host", "GET http:///x HTTP/1.1\r\n\r\n", V::malformed, "", 0, nullptr},
        {"host with a control character", "GET http://a\x01z/ HTTP/1.1\r\n\r\n", V::malformed, "",
         0, nullptr},
        {"no address", "GET \r\n\r\n", V::malformed, "", 0, nullptr},
        {"https address for GET", "GET https://h.test/ HTTP/1.1\r\n\r\n", V::unsupported_scheme, "",
         0, nullptr},
        {"relative address", "GET /index.html HTTP/1.1\r\n\r\n", V::unsupported_scheme, "", 0,
         nullptr},
        {"unknown method", "OPTIONS http://h.test/ HTTP/1.1\r\n\r\n", V::malformed, "", 0, nullptr},
        {"method with a known prefix", "GETS http://h.test/ HTTP/1.1\r\n\r\n", V::malformed, "", 0,
         nullptr},
        {"not a request", "\x16\x03\x01\x02\x00", V::malformed, "", 0, nullptr},
        {"head not ended", "GET http://h.test/ HTTP/1.1\r\nHost: h\r\n", V::incomplete, "", 0,
         nullptr},
        {"method still arriving", "CONN", V::incomplete, "", 0, nullptr},
    };
    for (const auto& r : rows) {
        proxy_request req;
        // The empty second argument means that no authentication is configured, so no row here can
        // end in auth_required.
        const V v = parse_proxy_request(r.in, {}, req);
        EXPECT_EQ(int(v), int(r.verdict)) << r.name;
        // The outputs mean something only for an accepted request. A wrong verdict has been
        // reported above, and comparing the fields would just add noise.
        if (v != V::ok || r.verdict != V::ok)
            continue;
        EXPECT_EQ(req.host, r.host) << r.name;
        EXPECT_EQ(req.port, r.port) << r.name;
        // Counts the head as it was received, blank line included, and not the rewritten one, so
        // the caller knows where the body starts. These inputs have no body, so it equals the
        // whole input.
        EXPECT_EQ(req.head_size, r.in.size()) << r.name;
        if (r.forward) {
            EXPECT_EQ(req.forward, r.forward) << r.name;
        }
    }
}

TEST(proxy_request, caps_the_head_at_16_kib) {
    const std::string line = "GET http://h.test/ HTTP/1.1\r\n";
    // The 7 bytes taken off are "X: " (3) and the two CR LF pairs (4). The request line has 29
    // bytes, so a total of 16384 needs 16348 filler bytes: 29 + 3 + 16348 + 4.
    auto with_head_size = [&](size_t total) {
        // "X: " + filler + CR LF, then the blank line.
        return line + "X: " + std::string(total - line.size() - 7, 'f') + "\r\n\r\n";
    };
    proxy_request req;
    // The limit itself still passes; one byte more is refused although the head is complete.
    EXPECT_EQ(parse_proxy_request(with_head_size(http_head_max), {}, req), V::ok);
    EXPECT_EQ(parse_proxy_request(with_head_size(http_head_max + 1), {}, req), V::too_large);
    // A head without its blank line. It counts as incomplete up to the limit and as too large from
    // the next byte on, so the reader does not go on collecting for an end that never comes.
    const std::string open = line + "X: " + std::string(http_head_max, 'f');
    EXPECT_EQ(parse_proxy_request(open.substr(0, http_head_max), {}, req), V::incomplete);
    EXPECT_EQ(parse_proxy_request(open.substr(0, http_head_max + 1), {}, req), V::too_large);
    // Body bytes behind a head of normal size do not count.
    EXPECT_EQ(parse_proxy_request(line + "Content-Length: 20000\r\n\r\n" + std::string(20000, 'b'),
                                  {}, req),
              V::ok);
}

TEST(proxy_request, tells_how_the_body_ends) {
    // Equal lengths given twice count as one, while different ones are refused, since the end of
    // the body would be in doubt. A chunked transfer coding wins over a Content-Length, and the
    // chunks are not measured: the body then runs until the connection closes.
    struct row {
        const char* headers;
        V verdict;
        proxy_request::body_kind body;
        // Has a meaning for length_body only; the other kinds leave it 0.
        uint64_t length;
    } rows[] = {
        {"", V::ok, proxy_request::no_body, 0},
        {"Content-Length: 0\r\n", V::ok, proxy_request::no_body, 0},
        {"content-length:  12345 \r\n", V::ok, proxy_request::length_body, 12345},
        {"Content-Length: 5\r\nContent-Length: 5\r\n", V::ok, proxy_request::length_body, 5},
        {"Content-Length: 5\r\nContent-Length: 6\r\n", V::malformed, proxy_request::no_body, 0},
        {"Content-Length: -1\r\n", V::malformed, proxy_request::no_body, 0},
        {"Content-Length: 1x\r\n", V::malformed, proxy_request::no_body, 0},
        {"Content-Length:\r\n", V::malformed, proxy_request::no_body, 0},
        {"Transfer-Encoding: gzip, Chunked\r\n", V::ok, proxy_request::until_close, 0},
        {"Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", V::ok, proxy_request::until_close,
         0},
    };
    for (const auto& r : rows) {
        proxy_request req;
        const std::string in = std::string("POST http://h.test/ HTTP/1.1\r\n") + r.headers + "\r\n";
        // An ASSERT, because after a wrong verdict the body fields say nothing about the row.
        ASSERT_EQ(int(parse_proxy_request(in, {}, req)), int(r.verdict)) << r.headers;
        if (r.verdict != V::ok)
            continue;
        EXPECT_EQ(req.body, r.body) << r.headers;
        EXPECT_EQ(req.body_length, r.length) << r.headers;
    }
}

TEST(proxy_request, checks_basic_proxy_credentials) {
    // The password holds a colon on purpose: the decoded text has to be split at its first colon,
    // giving "alice" and "s3:cret". A split at the last one would give the user "alice:s3".
    http_proxy_auth auth{true, "alice", "s3:cret"};
    // The header passed in brings its own CR LF, so the one added here is the blank line. An empty
    // string gives a complete head without credentials.
    auto with = [](const std::string& header) {
        return "GET http://h.test/ HTTP/1.1\r\nHost: h.test\r\n" + header + "\r\n";
    };
    const std::string good = b64_encode("alice:s3:cret");
    // Header name and scheme match in any case, and a space or a tab may follow the scheme, but
    // one of them must: "Basic" run together with the text is refused. Text that is not base64, or
    // that has no colon once decoded, counts as wrong credentials and not as a malformed request.
    struct row {
        std::string header;
        V verdict;
    } rows[] = {
        {"Proxy-Authorization: Basic " + good + "\r\n", V::ok},
        {"PROXY-AUTHORIZATION:basic\t" + good + "  \r\n", V::ok},
        {"", V::auth_required},
        {"Proxy-Authorization: Basic " + b64_encode("alice:wrong") + "\r\n", V::auth_required},
        {"Proxy-Authorization: Basic " + b64_encode("bob:s3:cret") + "\r\n", V::auth_required},
        {"Proxy-Authorization: Basic " + b64_encode("alice") + "\r\n", V::auth_required},
        {"Proxy-Authorization: Basic !!!!\r\n", V::auth_required},
        {"Proxy-Authorization: Digest " + good + "\r\n", V::auth_required},
        {"Proxy-Authorization: Basic" + good + "\r\n", V::auth_required},
        {"X-Proxy-Authorization: Basic " + good + "\r\n", V::auth_required},
    };
    for (const auto& r : rows) {
        proxy_request req;
        EXPECT_EQ(int(parse_proxy_request(with(r.header), auth, req)), int(r.verdict)) << r.header;
        if (r.verdict == V::ok) {
            EXPECT_EQ(req.forward.find("uthorization"), bytes::npos) << "credentials forwarded";
        }
    }
    // Without authentication configured the header is not needed, and still not forwarded.
    proxy_request req;
    ASSERT_EQ(parse_proxy_request(with("Proxy-Authorization: Basic " + good + "\r\n"), {}, req),
              V::ok);
    // Compared as a whole, to show that just the one header is gone and the Host line and the
    // blank line are still in place.
    EXPECT_EQ(req.forward, "GET / HTTP/1.1\r\nHost: h.test\r\n\r\n");
}

TEST(proxy_request, a_method_is_judged_while_it_arrives) {
    // These can still become a known method or already are one: "PO" may grow into POST, and "HEAD
    // " is complete with its separator. Nothing received yet rules nothing out.
    for (const char* s : {"", "g", "PO", "conne", "HEAD ", "connect\t"})
        EXPECT_TRUE(http_method_plausible(s)) << s;
    // "GETS" goes on past a known method without a separator, "PUT " and "DELETE /" are not among
    // the methods taken, and a leading space or line break cannot start one. Such input can be
    // turned away before the head is complete.
    for (const char* s : {"x", "GETS", "PUT ", " GET", "\r\n", "DELETE /"})
        EXPECT_FALSE(http_method_plausible(s)) << s;
}

} // namespace
} // namespace tv
