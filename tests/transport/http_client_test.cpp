// The HTTP client: its parsers, how a response's end is found, and real servers on loopback.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/process.h"
#include "foundation/text.h"
#include "tests/support/child_process.h"
#include "tests/support/mem_io.h"
#include "tests/support/run_loop.h"
#include "tests/support/sockets.h"
#include "tests/support/tcp_extra.h"
#include "tests/support/test_clock.h"
#include "transport/http_client.h"

namespace tv {
namespace {

using test::mem_io_ctl;
using test::run_until;

// Tests the HTTP client from its parsers up to real servers. The parser tests feed text straight
// in. The request tests run over a memory connection whose readiness, data, errors and close are
// driven by hand, and the last ones use python3 and socat on loopback. A recording owner turns the
// callbacks into a string of letters, so a test can compare the whole course of a request. Whoever
// holds the request must release it once, and the connection goes with it.
TEST(http_parse, message_parts) {
    http_msg m;
    EXPECT_FALSE(parse_http_msg("", m));
    // The header line is complete but the empty line that ends the block is not there, so the
    // parser reports nothing yet.
    EXPECT_FALSE(parse_http_msg("HTTP/1.1 200 OK\r\nA: b\r\n", m)) << "no blank line yet";
    const std::string text = "HTTP/1.1 200 OK\r\nCONTENT-length:   5\r\nNoColon\r\n"
                             "X-Empty:\r\nLocation:\thttp://1.2.3.4/x\r\n\r\nhello\r\n\r\nmore";
    ASSERT_TRUE(parse_http_msg(text, m));
    EXPECT_EQ(m.status, "HTTP/1.1 200 OK");
    ASSERT_EQ(m.headers.size(), 4u);
    EXPECT_EQ(m.headers[0].first, "CONTENT-length");
    EXPECT_EQ(m.headers[0].second, "5") << "spaces after the colon are skipped";
    EXPECT_EQ(m.headers[1].first, "NoColon");
    EXPECT_EQ(m.headers[1].second, "");
    EXPECT_EQ(m.header("content-LENGTH").value_or("?"), "5") << "names match in any case";
    EXPECT_EQ(m.header("location").value_or("?"), "http://1.2.3.4/x");
    EXPECT_EQ(m.header("X-Empty").value_or("?"), "");
    // "Content" is only the beginning of a header's name, and a name has to match in full.
    EXPECT_FALSE(m.header("Content"));
    EXPECT_EQ(m.body, "hello\r\n\r\nmore") << "the body starts after the first blank line";
}

TEST(http_parse, status_codes) {
    // The code is the three digits after an HTTP version. Four digits, two digits, another
    // protocol name or no code at all give -1.
    struct row {
        const char* status;
        int code;
    } rows[] = {
        {"HTTP/1.1 200 OK", 200},
        {"HTTP/1.0 200", 200},
        {"http/1.1 404 Not Found", 404},
        {"HTTP/1.1 500 Internal Error 200", 500}, // a "200" elsewhere on the line is no success
        {"HTTP/1.1 2000 OK", -1},
        {"HTTP/1.1 20 OK", -1},
        {"ICY 200 OK", -1},
        {"HTTP/1.1", -1},
    };
    for (const auto& r : rows) {
        http_msg m;
        // A status line and an empty line are enough for a message without headers or body.
        const std::string text = std::string(r.status) + "\r\n\r\n";
        ASSERT_TRUE(parse_http_msg(text, m));
        EXPECT_EQ(m.status_code(), r.code) << r.status;
    }
}

TEST(http_parse, urls_and_addresses) {
    struct row {
        const char* text;
        bool url;
        const char *host, *port, *path;
        bool addr;
        uint32_t ip;
        uint16_t portno;
    } rows[] = {
        {"http://10.0.0.1:5000/desc.xml", true, "10.0.0.1", "5000", "/desc.xml", true, 0x0A000001,
         5000},
        {"http://10.0.0.1/a:b", true, "10.0.0.1", "", "/a:b", true, 0x0A000001, 80},
        {"HTTP://192.0.2.1:5555", true, "192.0.2.1", "5555", "", true, 0xC0000201, 5555},
        {"http://192.0.2.1:80abc/x", true, "192.0.2.1", "80abc", "/x", true, 0xC0000201, 80},
        {"http://gateway.local:80/x", true, "gateway.local", "80", "/x", false, 0, 0},
        {"http://192.0.2.1:70000/x", true, "192.0.2.1", "70000", "/x", false, 0, 0},
        {"http://192.0.2.1:0/x", true, "192.0.2.1", "0", "/x", false, 0, 0},
        {"http://192.0.2.1:/x", true, "192.0.2.1", "", "/x", true, 0xC0000201, 80},
        {"http://192.0.2.1:x/", true, "192.0.2.1", "x", "/", false, 0, 0},
        {"http://256.0.0.1/", true, "256.0.0.1", "", "/", false, 0, 0},
        {"http:///x", true, "", "", "/x", false, 0, 0},
        {"https://10.0.0.1/", false, "", "", "", false, 0, 0},
        {"ftp://10.0.0.1/", false, "", "", "", false, 0, 0},
    };
    for (const auto& r : rows) {
        http_url u;
        ASSERT_EQ(parse_http_url(r.text, u), r.url) << r.text;
        // The remaining columns mean nothing for text that is no http URL.
        if (!r.url)
            continue;
        EXPECT_EQ(u.host, r.host) << r.text;
        EXPECT_EQ(u.port, r.port) << r.text;
        EXPECT_EQ(u.path, r.path) << r.text;
        uint32_t ip = 0;
        uint16_t port = 0;
        ASSERT_EQ(parse_http_addr(u, ip, port), r.addr) << r.text;
        if (r.addr) {
            EXPECT_EQ(ip, r.ip) << r.text;
            EXPECT_EQ(port, r.portno) << r.text;
        }
    }
}

// What a request reported, in order: "p" a partial response, "c" a complete one, "f" a failure.
struct recording_owner : http_cb {
    std::string events;
    std::string body; // the body of the last response
    std::string status;
    // The owner holds the request until it releases it, and null means that has been done.
    http_request* req = nullptr;
    // When false, the request lives on after a complete response, and the owner then hears what
    // follows.
    bool release_on_complete = true;
    void on_response(const http_msg& m, bool complete) override {
        events += complete ? 'c' : 'p';
        // Copied before the release below, so the text does not depend on the message or on the
        // request behind it.
        body = std::string(m.body);
        status = std::string(m.status);
        // std::exchange clears req before the release runs, so the checks for a leftover request
        // in the tests cannot release it a second time.
        if (complete && release_on_complete)
            http_release(std::exchange(req, nullptr));
    }
    void on_failure() override {
        events += 'f';
        http_release(std::exchange(req, nullptr));
    }
};

// A request over a memory connection: the response arrives in pieces of `chunk` bytes, then the
// peer closes when `close` is set.
struct exchange_result {
    std::string events, body, sent;
    bool io_deleted = false;
};
// Plays one request from start to end: it hands over the connection, reports it ready so that the
// request is written, feeds the response and closes if asked. Callbacks run inside these calls, so
// the owner may have released the request before the last piece is in.
exchange_result run_exchange(const std::string& response, size_t chunk, bool close) {
    mem_io_ctl bottom;
    recording_owner owner;
    owner.req = http_start_over(bottom.take(), "GET / HTTP/1.1\r\n\r\n", &owner);
    bottom.ready();
    bottom.feed_chunked(response, chunk);
    // A request that has already ended took its connection with it, and then there is nothing left
    // to close.
    if (close && bottom.alive())
        bottom.peer_close();
    exchange_result r{owner.events, owner.body, bottom.st().written, false};
    if (owner.req)
        http_release(owner.req);
    // Read after the release, so it should be true whether the request ended by itself or was
    // ended here.
    r.io_deleted = bottom.st().deleted;
    return r;
}

TEST(http_request, where_a_response_ends) {
    // The filler alone is as long as the header bound, so the line as a whole goes past it without
    // the block ever ending.
    const std::string big_header = "HTTP/1.1 200 OK\r\nX: " + std::string(http_max_header, 'x');
    // Without a Content-Length an HTTP/1.0 body runs until the close, so here the size bound is
    // what has to stop it.
    const std::string big_body = "HTTP/1.0 200 OK\r\n\r\n" + std::string(http_max_response, 'b');
    struct row {
        const char* name;
        std::string response;
        size_t chunk;
        bool close;
        // A lone "p" means the request was still waiting when the exchange stopped. "pf" means a
        // partial response was reported before the failure.
        const char* events; // with the pieces of one byte, partial responses repeat: see below
        const char* body;
    } rows[] = {
        {"HTTP/1.0 without length ends with the connection", "HTTP/1.0 200 OK\r\n\r\nabc", 1000,
         true, "pc", "abc"},
        {"HTTP/1.0 without length, cut short by a reset", "HTTP/1.0 200 OK\r\n\r\nabc", 1000, false,
         "p", "abc"},
        {"HTTP/1.1 with Content-Length completes on the read that ends the body",
         "HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\nhello", 1000, false, "c", "hello"},
        {"HTTP/1.0 with Content-Length needs no close (keep-alive devices)",
         "HTTP/1.0 200 OK\r\nContent-Length: 3\r\nConnection: Keep-Alive\r\n\r\nxyz", 1000, false,
         "c", "xyz"},
        {"Content-Length 0 completes with the header block",
         "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 1000, false, "c", ""},
        {"chunked body refused",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 1000, true,
         "f", ""},
        {"HTTP/1.1 without length refused", "HTTP/1.1 200 OK\r\n\r\nabc", 1000, true, "f", ""},
        {"a Content-Length that is no number", "HTTP/1.1 200 OK\r\nContent-Length: 5x\r\n\r\n",
         1000, false, "f", ""},
        {"a negative Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", 1000, false,
         "f", ""},
        {"a Content-Length beyond the bound",
         "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n", 1000, false, "f", ""},
        {"closed before the end of the header block", "HTTP/1.1 200 OK\r\nContent-Le", 1000, true,
         "f", ""},
        {"closed before the announced body", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc",
         1000, true, "pf", "abc"},
        {"an oversized header block", big_header, 4096, false, "f", ""},
        {"an oversized body", big_body, 65536, false, "", ""}, // checked below
    };
    for (const auto& r : rows) {
        exchange_result got = run_exchange(r.response, r.chunk, r.close);
        // How many partial responses come first depends on the piece size and the bound, so only
        // the end is checked: a failure last, and no complete response before it.
        if (std::string(r.name) == "an oversized body") {
            ASSERT_FALSE(got.events.empty());
            EXPECT_EQ(got.events.back(), 'f') << r.name;
            EXPECT_EQ(got.events.find('c'), std::string::npos) << r.name;
        } else {
            EXPECT_EQ(got.events, r.events) << r.name;
            // A failure does not touch the recorded body, so the row closed too early still shows
            // the "abc" of its partial response.
            EXPECT_EQ(got.body, r.body) << r.name;
        }
        EXPECT_EQ(got.sent, "GET / HTTP/1.1\r\n\r\n") << r.name;
        EXPECT_TRUE(got.io_deleted) << r.name << ": the connection goes with the request";
    }
}

TEST(http_request, headers_split_across_reads) {
    const std::string response = "HTTP/1.1 200 OK\r\nServer: t\r\nContent-Length: 4\r\n\r\nbody";
    for (size_t chunk : {1, 2, 3, 7, 16, 41}) {
        exchange_result got = run_exchange(response, chunk, false);
        // Partial answers while the body is short, then one complete; never anything before the
        // header block is whole.
        ASSERT_FALSE(got.events.empty()) << chunk;
        EXPECT_EQ(got.events.back(), 'c') << chunk;
        // The first event that is not "p" must be the last one, so nothing follows the complete
        // response.
        EXPECT_EQ(got.events.find_first_not_of('p'), got.events.size() - 1) << chunk;
        // Rounds up the number of reads that 4 body bytes need. The bound allows one more, because
        // the header block may end in a read of its own: with pieces of 7 its 49 bytes end exactly
        // on a piece, which gives one partial response without a body and then the complete one.
        const size_t body_reads = (4 + chunk - 1) / chunk;
        EXPECT_LE(got.events.size(), body_reads + 1) << chunk;
        EXPECT_EQ(got.body, "body") << chunk;
    }
}

TEST(http_request, a_short_write_fails_and_the_request_is_sent_once) {
    mem_io_ctl bottom;
    recording_owner owner;
    owner.req = http_start_over(bottom.take(), "GET /a HTTP/1.0\r\n\r\n", &owner);
    // Set before the connection is ready, because the request is written at that moment. The
    // connection then takes 5 of the 19 bytes, and the client fails at once without trying to send
    // the rest.
    bottom.st().budget = 5;
    bottom.ready();
    EXPECT_EQ(owner.events, "f");
    EXPECT_TRUE(bottom.st().deleted);

    mem_io_ctl again;
    recording_owner o2;
    o2.req = http_start_over(again.take(), "GET /b HTTP/1.0\r\n\r\n", &o2);
    again.ready();
    // A second ready signal must not send the request again: the text written below holds it once.
    again.ready();
    EXPECT_EQ(again.st().written, "GET /b HTTP/1.0\r\n\r\n");
    http_release(o2.req);
}

TEST(http_request, an_owner_that_keeps_the_request_hears_of_the_close) {
    mem_io_ctl bottom;
    recording_owner owner;
    // Keeps the request after its complete response, so that the close is followed through to the
    // end.
    owner.release_on_complete = false;
    owner.req = http_start_over(bottom.take(), "GET / HTTP/1.0\r\n\r\n", &owner);
    bottom.ready();
    bottom.feed("HTTP/1.0 200 OK\r\n\r\nab");
    bottom.feed("cd");
    bottom.peer_close();
    // The two pieces give "p" each. The close completes the body, as there was no length, and then
    // also counts as a failure because the request was still there to hear it.
    EXPECT_EQ(owner.events, "ppcf");
    EXPECT_EQ(owner.body, "abcd");
    EXPECT_TRUE(bottom.st().deleted) << "the failure's release ends the request";
}

TEST(http_request, an_error_below_fails_once) {
    mem_io_ctl bottom;
    recording_owner owner;
    owner.req = http_start_over(bottom.take(), "GET / HTTP/1.0\r\n\r\n", &owner);
    // The error comes before the connection was ever ready, so it also covers a connect that
    // fails.
    bottom.error("hmm", 111);
    EXPECT_EQ(owner.events, "f");
    EXPECT_TRUE(bottom.st().deleted);
}

// The request times its connection itself: one not up within http_connect_ms fails, with the
// request and its io gone; one that came up in time is no longer timed.
TEST(http_request, a_connection_not_up_in_time_fails) {
    // Time moves only when the test advances this clock, so the limit can be checked to the
    // millisecond without waiting.
    test::test_clock clock;
    fdl_init();
    for (bool up : {false, true}) {
        SCOPED_TRACE(up ? "connected" : "never connected");
        mem_io_ctl bottom;
        recording_owner owner;
        owner.req = http_start_over(bottom.take(), "GET / HTTP/1.0\r\n\r\n", &owner);
        if (up)
            bottom.ready();
        // One millisecond short of the limit neither case may report anything. The next step lands
        // exactly on it.
        clock.advance(http_connect_ms - 1);
        fdl_wait(0, 0);
        EXPECT_EQ(owner.events, "");
        clock.advance(1);
        fdl_wait(0, 0);
        // The connected case stays silent past the connect limit: it is waiting for a response,
        // and that is not timed by this limit.
        EXPECT_EQ(owner.events, up ? "" : "f");
        EXPECT_EQ(bottom.st().deleted, !up);
        // Only the connected case still has its request here, as the other one released it on
        // failure.
        if (owner.req)
            http_release(owner.req);
    }
}

// Real servers on loopback.

struct served_file {
    test::temp_dir dir;
    std::string content;
};

// Runs the loop until the owner heard a complete response or a failure.
void wait_for_end(recording_owner& owner) {
    // A failed ASSERT leaves only this helper and not the test that called it, so callers still
    // check the events afterwards.
    ASSERT_TRUE(run_until([&] { return owner.events.find_first_of("cf") != std::string::npos; }));
}

TEST(http_real, python_http_server_answers_a_get) {
    const std::string python = test::find_program("python3");
    if (python.empty())
        GTEST_SKIP() << "python3 is not installed";
    test::temp_dir dir;
    std::string content;
    // Makes 28890 bytes with a number on each line, so lost, repeated or swapped pieces show in
    // the comparison.
    for (int i = 0; i < 3000; ++i)
        content += "line " + std::to_string(i) + "\n";
    dir.write("desc.xml", content);
    const uint16_t port = test::closed_tcp_port();
    child_process server;
    ASSERT_TRUE(server.start({python, "-m", "http.server", std::to_string(port), "--bind",
                              "127.0.0.1", "--directory", dir.path()}));
    // The server needs time to start, and a request sent before it listens would be refused.
    ASSERT_TRUE(test::wait_listening(port));

    struct row {
        const char* path;
        int code;
    } rows[] = {{"/desc.xml", 200}, {"/missing.xml", 404}};
    // A 404 is a complete response for the client, not a failure, so an owner has to look at the
    // status code itself.
    for (const auto& r : rows) {
        recording_owner owner;
        owner.req = http_start(
            0x7f000001, port, std::string("GET ") + r.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
            &owner);
        ASSERT_NE(owner.req, nullptr);
        wait_for_end(owner);
        ASSERT_EQ(owner.events.back(), 'c') << r.path;
        http_msg m;
        // The recorded status line with an empty line behind it is a message the parser accepts,
        // so the code is read by the same function owners use.
        const std::string head = owner.status + "\r\n\r\n";
        ASSERT_TRUE(parse_http_msg(head, m));
        EXPECT_EQ(m.status_code(), r.code) << owner.status;
        if (r.code == 200) {
            EXPECT_EQ(owner.body, content);
        }
    }
    // Killed first and then waited for, so no server process outlives the test. Its exit code is
    // not checked.
    server.kill();
    int code = 0;
    server.wait(5000, code);
}

TEST(http_real, nothing_listening_fails) {
    recording_owner owner;
    owner.req = http_start(0x7f000001, test::closed_tcp_port(), "GET / HTTP/1.0\r\n\r\n", &owner);
    // A refused connect may show at once, as a null request, or later, as a failure from the loop.
    // Both are accepted, and the events are compared only where there is something to see.
    if (owner.req)
        wait_for_end(owner);
    if (owner.req || !owner.events.empty()) {
        EXPECT_EQ(owner.events, "f");
    }
}

TEST(http_real, socat_canned_replies) {
    const std::string socat = test::find_program("socat");
    if (socat.empty())
        GTEST_SKIP() << "socat is not installed (scripts/deps installs it)";
    test::temp_dir dir;
    struct row {
        const char* name;
        // The second reply carries more than it announces: the 7 bytes of "<a></a>" are the body,
        // and "tail" must not appear in it.
        std::string reply;
        char end; // 'c' complete, 'f' failure
        std::string body;
    } rows[] = {
        {"HTTP/1.0 close-delimited", "HTTP/1.0 200 OK\r\nServer: canned\r\n\r\n<root>x</root>", 'c',
         "<root>x</root>"},
        {"HTTP/1.1 Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\n<a></a>tail", 'c',
         "<a></a>"},
        {"HTTP/1.1 chunked",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 'f', ""},
        {"no end of header", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n", 'f', ""},
        {"oversized header", "HTTP/1.0 200 OK\r\nX-Fill: " + std::string(40000, 'x') + "\r\n\r\n",
         'f', ""},
    };
    for (const auto& r : rows) {
        // Each row writes its reply under the same name, which works because the server of the row
        // before has been stopped by then.
        const std::string reply = dir.write("reply", r.reply);
        const uint16_t port = test::closed_tcp_port();
        child_process server;
        // Reads the request line, answers, and closes; one child per connection.
        ASSERT_TRUE(server.start(
            {socat, "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork",
             "SYSTEM:read line; cat " + reply}));
        ASSERT_TRUE(test::wait_listening(port)) << r.name;
        int code = 0;
        recording_owner owner;
        owner.req = http_start(0x7f000001, port, "GET / HTTP/1.1\r\n\r\n", &owner);
        ASSERT_NE(owner.req, nullptr);
        wait_for_end(owner);
        ASSERT_FALSE(owner.events.empty()) << r.name;
        // Only the last event is compared, since the number of partial responses depends on how
        // the network splits the reply.
        EXPECT_EQ(owner.events.back(), r.end) << r.name << " got " << owner.events;
        if (r.end == 'c') {
            EXPECT_EQ(owner.body, r.body) << r.name;
        }
        // Normally null by now. It is set only if the wait ran out before the request ended.
        if (owner.req)
            http_release(owner.req);
        server.kill();
        server.wait(5000, code);
    }
}

} // namespace
} // namespace tv
