// The HTTP CONNECT pipe: request and reply rules over a memory io, then real proxies on loopback.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <openssl/evp.h>

#include "foundation/process.h"
#include "tests/support/child_process.h"
#include "tests/support/mem_io.h"
#include "tests/support/run_loop.h"
#include "tests/support/sockets.h"
#include "tests/support/tcp_extra.h"
#include "transport/proxy_pipe.h"

namespace tv {
namespace {

using test::mem_io_ctl;
using test::recording_sink;
using test::run_until;

// The owner's answers, as the session gives them: the first call offers no authentication, later
// calls plain again if not yet tried, then Basic once if a user is configured, then give up.
struct test_proxy_cb : proxy_cb {
    // Has to be set before the pipe connects, as proxy_address() hands it out as it stands. Tests
    // that give the pipe a lower io can leave it 0.
    uint16_t proxy_port = 0;
    std::string dest_host = "127.0.0.1";
    uint16_t dest_port = 0;
    std::string user, password;
    // Goes up once for each connection the pipe makes itself: 1 for a tunnel without
    // authentication, 2 when a 407 led to a retry.
    int address_calls = 0;
    // The first entry is the question asked before the first request, so what a 407 offered is
    // found at index 1.
    std::vector<std::pair<int, int>> auth_calls; // (offered, tried)
    // Stays 0 until proxy_local() is called, which lets a test tell whether an address was
    // reported.
    uint16_t local_port = 0;

    void proxy_address(uint32_t& ip, uint16_t& port) override {
        ++address_calls;
        ip = 0x7F000001;
        port = proxy_port;
    }
    void proxy_dest(std::string& host, uint16_t& port) override {
        host = dest_host;
        port = dest_port;
    }
    // Both arguments are bit masks: 1 is no authentication, 2 Basic, 4 NTLM. With a user set, a
    // call with nothing tried gives 1; then (3, 1) passes over the plain branch, because bit 1 was
    // tried, and gives 2. Once bit 2 is tried as well the answer is 0, which ends the attempts.
    uint8_t proxy_auth(uint8_t offered, uint8_t tried) override {
        auth_calls.emplace_back(offered, tried);
        if (tried == 0)
            return 1;
        if ((offered & 1) && !(tried & 1))
            return 1;
        if ((offered & 2) && !(tried & 2) && !user.empty())
            return 2;
        return 0;
    }
    void proxy_basic(std::string& text) override {
        const std::string plain = user + ":" + password;
        // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock adds a
        // NUL that needs room too. "alice:s3cret" has 12 bytes, so the buffer gets 4 * 4 + 1 = 17.
        std::string out(4 * ((plain.size() + 2) / 3) + 1, '\0');
        const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(plain.data()),
                                      int(plain.size()));
        // The returned length leaves out the NUL (16 for the 17-byte buffer), so this cuts it off;
        // otherwise it would end up inside the header.
        out.resize(size_t(n));
        text = out;
    }
    // proxy_auth() never answers 4, so no real NTLM text is needed.
    void proxy_ntlm(std::string& text) override { text.clear(); }
    void proxy_local(uint32_t ip, uint16_t port) override {
        // A connection to a proxy on loopback must itself start from 127.0.0.1.
        EXPECT_EQ(ip, 0x7F000001u);
        local_port = port;
    }
};

struct reply_case {
    const char* name;
    std::string reply;
    const char* tag; // null: the tunnel comes up
    // Under proxy::bad_response a positive code is the HTTP status itself; -1 stands for a missing
    // status line, -2 for one that cannot be read and -3 for bytes behind the header of a 200. Not
    // looked at when tag is null.
    int32_t code;
};

// Every reply is also fed in two pieces cut at every position, so a header split anywhere
// (right after the status line's CR LF included) is handled once complete.
TEST(proxy_pipe, judges_replies_however_they_are_split) {
    const reply_case cases[] = {
        {"200", "HTTP/1.0 200 Connection established\r\nProxy-agent: x\r\n\r\n", nullptr, 0},
        {"200 lower case, no reason", "http/1.1 200\r\n\r\n", nullptr, 0},
        {"data after the 200 header", "HTTP/1.0 200 OK\r\n\r\nearly", "proxy::bad_response", -3},
        {"no status line", "\r\n", "proxy::bad_response", -1},
        {"four-digit status", "HTTP/1.0 2000 OK\r\n\r\n", "proxy::bad_response", -2},
        {"not http/1.", "HTTP/2 200 OK\r\n\r\n", "proxy::bad_response", -2},
        {"letters in the status", "HTTP/1.0 2x0 OK\r\n\r\n", "proxy::bad_response", -2},
        {"no space", "HTTP/1.0\r\n\r\n", "proxy::bad_response", -2},
        {"503", "HTTP/1.0 503 Service Unavailable\r\nX: y\r\n\r\n", "proxy::bad_response", 503},
        {"401", "HTTP/1.0 401 Unauthorized\r\n\r\n", "proxy::bad_response", 401},
        {"407 without a usable scheme", "HTTP/1.0 407 Auth\r\nProxy-Authenticate: Digest x\r\n\r\n",
         "proxy::bad_auth", 0},
    };
    for (const auto& c : cases) {
        // Cut 0 puts the whole reply in the second piece, and the last cut leaves one byte for it,
        // so the second piece is never empty.
        for (size_t cut = 0; cut < c.reply.size(); ++cut) {
            // Io, sink and owner are new for each cut, so the counts below belong to one reply
            // only.
            mem_io_ctl bottom;
            recording_sink sink;
            test_proxy_cb cb;
            cb.dest_port = 443;
            proxy_pipe* p = proxy_pipe_new(&cb, bottom.take());
            p->open(&sink);
            if (std::string(c.name).rfind("407", 0) == 0)
                cb.auth_calls.clear();
            bottom.ready();
            // The request must be out before the reply is fed, or the pipe would be judging bytes
            // in the wrong state.
            ASSERT_EQ(p->state(), uint32_t(proxy_connect_sent));
            bottom.feed(c.reply.substr(0, cut));
            bottom.feed(c.reply.substr(cut));
            // The offset just behind the blank line. For the reply that is only CR LF, find()
            // gives npos and the sum wraps round to 3, which does no harm: the value is used for
            // the -3 row alone.
            const size_t header_end = c.reply.find("\r\n\r\n") + 4;
            // For "HTTP/1.0 200 OK" and its blank line header_end is 19. Cut 19 delivers exactly
            // the header, so the tunnel is up before "early" arrives. Cut 18 completes the header
            // in the same read as the payload, and cut 20 already carries its first letter, so
            // both give -3.
            if (c.code == -3 && cut == header_end) {
                // The payload came in a later read, after the tunnel was up: it is tunnel data.
                EXPECT_EQ(p->state(), uint32_t(proxy_tunnel_up)) << c.name << " cut " << cut;
                EXPECT_TRUE(sink.errors.empty());
                EXPECT_EQ(sink.joined(), c.reply.substr(header_end));
            } else if (!c.tag) {
                EXPECT_EQ(p->state(), uint32_t(proxy_tunnel_up)) << c.name << " cut " << cut;
                EXPECT_EQ(sink.ready, 1) << c.name;
                EXPECT_TRUE(sink.errors.empty()) << c.name << " cut " << cut;
            } else {
                // Exactly one error, also when the first piece has already failed and the second
                // still arrives, as with cut 20 of the -3 row.
                ASSERT_EQ(sink.errors.size(), 1u) << c.name << " cut " << cut;
                EXPECT_EQ(sink.errors[0].first, c.tag) << c.name;
                EXPECT_EQ(sink.errors[0].second, c.code) << c.name;
                EXPECT_EQ(sink.ready, 0) << c.name;
            }
            p->close();
        }
    }
}

// What a 407 offers, as the owner is asked about it. The retry then goes to a closed port.
TEST(proxy_pipe, a_407_offers_the_schemes_it_names) {
    struct row {
        const char* headers;
        // The mask expected from the headers: bit 1 is there in each row, Basic adds 2 and NTLM
        // adds 4, so both together give 7. Naming Basic twice still gives 3, while Digest and a
        // header whose name merely ends in Proxy-Authenticate add nothing.
        int offered;
    } rows[] = {
        {"Proxy-Authenticate: Basic realm=\"x\"\r\n", 3},
        {"proxy-authenticate: BASIC realm=\"x\"\r\n", 3},
        {"Proxy-Authenticate: NTLM\r\nProxy-Authenticate: Basic realm=\"x\"\r\n", 7},
        {"Proxy-Authenticate: Basic realm=\"a\"\r\nProxy-Authenticate: Basic realm=\"b\"\r\n", 3},
        {"Proxy-Authenticate: Digest realm=\"x\"\r\n", 1},
        {"X-Proxy-Authenticate: Basic\r\n", 1},
    };
    for (const auto& r : rows) {
        mem_io_ctl bottom;
        recording_sink sink;
        test_proxy_cb cb;
        cb.proxy_port = test::closed_tcp_port();
        proxy_pipe* p = proxy_pipe_new(&cb, bottom.take());
        p->open(&sink);
        bottom.ready();
        bottom.feed(std::string("HTTP/1.0 407 Proxy Authentication Required\r\n") + r.headers +
                    "\r\n");
        // One question before the request and one after the 407. No user is set, so the second
        // answer is 0 and no third question follows.
        ASSERT_EQ(cb.auth_calls.size(), 2u) << r.headers;
        EXPECT_EQ(cb.auth_calls[1], std::make_pair(r.offered, 1)) << r.headers;
        p->close();
    }
}

TEST(proxy_pipe, sends_the_connect_request_and_then_passes_bytes_through) {
    mem_io_ctl bottom;
    recording_sink sink;
    test_proxy_cb cb;
    cb.dest_host = "server.example";
    cb.dest_port = 8443;
    proxy_pipe* p = proxy_pipe_new(&cb, bottom.take());
    p->open(&sink);
    // A return of 0 means nothing was taken: the caller keeps the bytes and has to offer them
    // again once the sink is told the tunnel is ready.
    EXPECT_EQ(p->write("too early"), 0u) << "nothing goes out before the tunnel is up";
    bottom.ready();
    // Comparing the whole output also shows that the refused "too early" was not queued in front
    // of the request.
    EXPECT_EQ(bottom.drain(),
              "CONNECT server.example:8443 HTTP/1.0\r\nHost: server.example:8443\r\n"
              "Proxy-Connection: Keep-Alive\r\n\r\n");
    EXPECT_EQ(p->write("still early"), 0u);
    EXPECT_EQ(sink.ready, 0);
    bottom.feed("HTTP/1.0 200 OK\r\n\r\n");
    EXPECT_EQ(sink.ready, 1);
    EXPECT_EQ(p->write("hello"), 5u);
    // "hello" on its own: the first drain() took the request away, and "still early" was not kept
    // for later.
    EXPECT_EQ(bottom.drain(), "hello");
    bottom.feed("world");
    EXPECT_EQ(sink.joined(), "world");
    EXPECT_EQ(cb.local_port, 0) << "no local address for a lower io the owner gave";
    p->close();
    // The pipe owns the lower io it was given, so closing the pipe must get rid of that io too.
    EXPECT_TRUE(bottom.st().deleted);
}

TEST(proxy_pipe, refuses_a_destination_that_would_inject_headers) {
    // The name is copied into the request line and the Host header. CR LF would start a header of
    // its own, a space would split the request line into more fields, and an empty name leaves no
    // destination.
    for (const char* host : {"evil\r\nX-Injected: 1", "two words", ""}) {
        mem_io_ctl bottom;
        recording_sink sink;
        test_proxy_cb cb;
        cb.dest_host = host;
        proxy_pipe* p = proxy_pipe_new(&cb, bottom.take());
        p->open(&sink);
        bottom.ready();
        // The refusal comes before the first byte, so the proxy does not see half a request.
        EXPECT_EQ(bottom.st().written, "");
        ASSERT_EQ(sink.errors.size(), 1u);
        EXPECT_EQ(sink.errors[0], std::make_pair(std::string("proxy_pipe::write"), 0));
        p->close();
    }
}

TEST(proxy_pipe, an_oversized_reply_header_is_refused) {
    mem_io_ctl bottom;
    recording_sink sink;
    test_proxy_cb cb;
    proxy_pipe* p = proxy_pipe_new(&cb, bottom.take());
    p->open(&sink);
    bottom.ready();
    bottom.feed("HTTP/1.0 200 OK\r\n");
    // Each filler line is 10 + 100 + 2 = 112 bytes, so the loop sends at most 22400 of them and
    // stops at the first error. No blank line is ever sent, which leaves size as the one reason to
    // refuse.
    for (int i = 0; i < 200 && sink.errors.empty(); ++i)
        bottom.feed("X-Filler: " + std::string(100, 'f') + "\r\n");
    ASSERT_EQ(sink.errors.size(), 1u);
    // The same code as for an unreadable status line, although this status line was a good 200.
    EXPECT_EQ(sink.errors[0], std::make_pair(std::string("proxy::bad_response"), -2));
    p->close();
}

// A private folder for one proxy's configuration and logs, removed afterwards.
struct temp_dir {
    test::temp_dir made; // a name of its own even when several test programs start at once
    // Must stay below made: members are initialised in the order of their declaration, and this
    // one reads made.path().
    std::filesystem::path path{made.path()};
    temp_dir() {
        // The proxies drop privileges when started as root and must still write their logs here.
        std::filesystem::permissions(path, std::filesystem::perms::all);
    }
    // Gives back the full path, ready for a command line or another configuration file. Others may
    // read the file because a proxy that has dropped root is no longer its owner.
    std::string file(const std::string& name, const std::string& text) const {
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before a proxy can be started on it.
        std::ofstream(path / name) << text;
        std::filesystem::permissions(path / name, std::filesystem::perms::owner_read |
                                                      std::filesystem::perms::owner_write |
                                                      std::filesystem::perms::group_read |
                                                      std::filesystem::perms::others_read);
        return (path / name).string();
    }
};

// A real proxy and a destination listener on loopback; the test plays the destination server.
struct real_proxy_fixture : ::testing::Test {
    temp_dir dir;
    child_process proxy;
    uint16_t dest_port = 0;
    unique_fd dest_listener;
    unique_fd dest;
    test_proxy_cb cb;
    recording_sink sink;
    // Null while no pipe is open. TearDown closes whatever is left here, so a test that closes the
    // pipe itself has to set it back to null.
    io* pipe = nullptr;

    void SetUp() override {
        // The port is filled in by the call. It has to be known before a proxy is configured,
        // because the configurations allow CONNECT to this port only.
        dest_listener = test::tcp_listener(dest_port);
        ASSERT_TRUE(dest_listener);
        cb.dest_port = dest_port;
    }
    // The pipe goes first, as it works with cb and sink. The proxy is then killed and waited for,
    // up to 5 seconds, before its shared memory is removed, so that no living process still uses
    // it.
    void TearDown() override {
        if (pipe)
            pipe->close();
        proxy.kill();
        int code = 0;
        proxy.wait(5000, code);
        // A killed squid leaves its shared memory behind, named after its service name.
        test::remove_shm_files("tvtest" + std::to_string(cb.proxy_port) + "-");
    }
    // The proxy's own log in the folder, shown when it does not come up.
    std::string log_name;
    // A failed ASSERT leaves only this function, not the test that called it, so tests have to
    // look at HasFatalFailure() afterwards. log_name has to be set before the call to show up in
    // the message.
    void start(const std::vector<std::string>& argv) {
        ASSERT_TRUE(proxy.start(argv));
        int code = 0;
        ASSERT_TRUE(test::wait_listening(cb.proxy_port, proxy, code))
            << argv[0] << " did not start listening: it ended with " << code
            << (log_name.empty() ? std::string() : ", its log says:\n" + dir.made.read(log_name));
    }
    // Opens a pipe and runs the loop until it is up or failed.
    void open_pipe() {
        // Without a lower io the pipe connects by itself to the address cb gives, and can do so
        // again for a retry.
        pipe = proxy_pipe_new(&cb, nullptr);
        pipe->open(&sink);
        ASSERT_TRUE(
            run_until([&] { return sink.ready > 0 || !sink.errors.empty() || sink.closes > 0; }));
    }
    // Bytes go both ways through the tunnel to the destination.
    void expect_tunnel_carries_bytes() {
        // The proxy's connection waits in the listener's backlog, so it does not matter that the
        // tunnel was reported up before it is accepted here.
        ASSERT_TRUE(run_until([&] { return bool(dest = test::accept_one(dest_listener.get())); }));
        ASSERT_EQ(pipe->write("client hello"), 12u);
        // Collected over several rounds, because TCP may hand over the 12 bytes in pieces.
        std::string got;
        ASSERT_TRUE(
            run_until([&] { return (got += test::read_some(dest.get())) == "client hello"; }));
        ASSERT_TRUE(test::send_all(dest.get(), "server hello"));
        ASSERT_TRUE(run_until([&] { return sink.joined() == "server hello"; }));
        EXPECT_NE(cb.local_port, 0) << "the local address of the pipe's own connection is reported";
    }
};

struct tinyproxy_test : real_proxy_fixture {
    // GTEST_SKIP and ASSERT return from this helper alone, which is why each test checks
    // IsSkipped() and HasFatalFailure() before it goes on.
    void start_tinyproxy(const std::string& auth_line) {
        const std::string prog = test::find_program("tinyproxy");
        if (prog.empty())
            GTEST_SKIP() << "tinyproxy is not installed (scripts/deps installs it)";
        cb.proxy_port = test::closed_tcp_port();
        const std::string conf =
            dir.file("tinyproxy.conf", "Port " + std::to_string(cb.proxy_port) +
                                           "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\n"
                                           "LogLevel Info\nAllow 127.0.0.1\nConnectPort " +
                                           std::to_string(dest_port) + "\n" + auth_line + "\n");
        // With -d tinyproxy stays in the foreground, so the child that TearDown kills is the proxy
        // itself and not a parent that has already gone.
        start({prog, "-d", "-c", conf});
    }
};

TEST_F(tinyproxy_test, opens_a_tunnel) {
    start_tinyproxy("");
    if (IsSkipped() || HasFatalFailure())
        return;
    open_pipe();
    // The streamed text is evaluated only when the assertion fails, so errors[0] is not touched
    // while the list is empty.
    ASSERT_TRUE(sink.errors.empty()) << sink.errors[0].first << " " << sink.errors[0].second;
    expect_tunnel_carries_bytes();
    EXPECT_EQ(cb.address_calls, 1);
}

TEST_F(tinyproxy_test, answers_407_with_basic_over_a_new_connection) {
    start_tinyproxy("BasicAuth alice s3cret");
    if (IsSkipped() || HasFatalFailure())
        return;
    cb.user = "alice";
    cb.password = "s3cret";
    open_pipe();
    ASSERT_TRUE(sink.errors.empty()) << sink.errors[0].first << " " << sink.errors[0].second;
    expect_tunnel_carries_bytes();
    EXPECT_EQ(cb.address_calls, 2) << "the retry goes over a second connection";
    ASSERT_EQ(cb.auth_calls.size(), 2u);
    EXPECT_EQ(cb.auth_calls[1], std::make_pair(3, 1)) << "offered none + Basic, tried none";
}

// tinyproxy answers wrong credentials with 401, not 407.
TEST_F(tinyproxy_test, a_wrong_password_is_a_bad_response_401) {
    start_tinyproxy("BasicAuth alice s3cret");
    if (IsSkipped() || HasFatalFailure())
        return;
    cb.user = "alice";
    cb.password = "wrong";
    open_pipe();
    // The first request carries no credentials and gets a 407; the retry with Basic gets the 401,
    // which is reported as it is and not answered with another attempt.
    ASSERT_EQ(sink.errors.size(), 1u);
    EXPECT_EQ(sink.errors[0], std::make_pair(std::string("proxy::bad_response"), 401));
}

struct squid_test : real_proxy_fixture {
    void start_squid() {
        const std::string prog = test::find_program("squid");
        if (prog.empty())
            GTEST_SKIP() << "squid is not installed (scripts/deps installs it)";
        // A fixed path: where squid keeps its helpers elsewhere, these tests are skipped.
        const std::string helper = "/usr/lib/squid/basic_ncsa_auth";
        if (!std::filesystem::exists(helper))
            GTEST_SKIP() << "squid's basic_ncsa_auth helper is missing";
        // alice:s3cret in the Apache MD5 form basic_ncsa_auth reads.
        const std::string passwd =
            dir.file("passwd", "alice:$apr1$vSRTb5f/$ZZ07bs5kqKj31awPWchl00\n");
        cb.proxy_port = test::closed_tcp_port();
        const std::string d = dir.path.string();
        // squid takes the first http_access line that matches, so the allow has to stand before
        // "deny all". On that line authed comes last: credentials are asked for only once the
        // method and the port fit. The log goes to the test's folder, and no pid file or access
        // log is written.
        const std::string conf = dir.file(
            "squid.conf", "http_port 127.0.0.1:" + std::to_string(cb.proxy_port) +
                              "\npid_filename none\ncache_log " + d +
                              "/cache.log\naccess_log none\n"
                              "cache deny all\ncache_mem 8 MB\ncoredump_dir " +
                              d +
                              "\nshutdown_lifetime 0 seconds\n"
                              "auth_param basic program " +
                              helper + " " + passwd +
                              "\nauth_param basic realm tervane-test\n"
                              "acl authed proxy_auth REQUIRED\nacl CONNECT method CONNECT\n"
                              "acl dest port " +
                              std::to_string(dest_port) +
                              "\nhttp_access allow CONNECT dest authed\nhttp_access deny all\n");
        // Set before start(), which puts this log into its failure message.
        log_name = "cache.log";
        // A service name of its own keeps this instance apart from any other squid.
        start({prog, "-N", "-n", "tvtest" + std::to_string(cb.proxy_port), "-f", conf});
    }
};

TEST_F(squid_test, opens_a_tunnel_after_basic_authentication) {
    start_squid();
    if (IsSkipped() || HasFatalFailure())
        return;
    cb.user = "alice";
    cb.password = "s3cret";
    open_pipe();
    ASSERT_TRUE(sink.errors.empty()) << sink.errors[0].first << " " << sink.errors[0].second;
    expect_tunnel_carries_bytes();
}

// squid answers wrong credentials with a second 407; Basic was tried, so the owner gives up.
TEST_F(squid_test, a_second_407_is_bad_auth) {
    start_squid();
    if (IsSkipped() || HasFatalFailure())
        return;
    cb.user = "alice";
    cb.password = "wrong";
    open_pipe();
    ASSERT_EQ(sink.errors.size(), 1u);
    EXPECT_EQ(sink.errors[0], std::make_pair(std::string("proxy::bad_auth"), 0));
    // The first connection went without credentials and the second with Basic; the second 407 must
    // not cause a third.
    EXPECT_EQ(cb.address_calls, 2);
}

// A canned server that reads the request line and answers with fixed bytes.
struct canned_test : real_proxy_fixture {};

TEST_F(canned_test, malformed_replies_give_their_codes) {
    const std::string prog = test::find_program("socat");
    if (prog.empty())
        GTEST_SKIP() << "socat is not installed (scripts/deps installs it)";
    struct row {
        const char* reply;
        const char* tag;
        int32_t code;
    } rows[] = {
        {"\r\n\r\n", "proxy::bad_response", -1},
        {"HTTP/1.0 2000 OK\r\n\r\n", "proxy::bad_response", -2},
        {"HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n", "proxy::bad_response",
         503},
        {"HTTP/1.0 200 Connection established\r\n\r\nSSH-2.0-early", "proxy::bad_response", -3},
    };
    for (const auto& r : rows) {
        // Written again for each row under the same name; opening the stream empties the old file
        // first.
        const std::string reply_file = dir.file("reply", r.reply);
        child_process server;
        cb.proxy_port = test::closed_tcp_port();
        // The shell reads the request line before it sends the file, so the reply cannot overtake
        // the request. With fork socat goes on listening after it has taken a connection.
        ASSERT_TRUE(server.start(
            {prog, "TCP-LISTEN:" + std::to_string(cb.proxy_port) + ",bind=127.0.0.1,reuseaddr,fork",
             "SYSTEM:read line; cat " + reply_file}));
        int code = 0;
        ASSERT_TRUE(test::wait_listening(cb.proxy_port, server, code)) << "socat ended with " << code;
        // Errors left from the row before would end the wait below at once and be taken for this
        // row's result.
        sink = recording_sink();
        pipe = proxy_pipe_new(&cb, nullptr);
        pipe->open(&sink);
        ASSERT_TRUE(
            run_until([&] { return !sink.errors.empty() || sink.ready > 0 || sink.closes > 0; }));
        ASSERT_EQ(sink.errors.size(), 1u) << r.reply;
        EXPECT_EQ(sink.errors[0].first, r.tag) << r.reply;
        EXPECT_EQ(sink.errors[0].second, r.code) << r.reply;
        pipe->close();
        // Keeps TearDown from closing the pipe a second time. If an assertion ends the test
        // earlier, the pointer is still set and TearDown does the closing.
        pipe = nullptr;
        server.kill();
        server.wait(5000, code);
    }
}

} // namespace
} // namespace tv
